#include "base/time_format.hpp"

#include <fmt/format.h>

namespace kivo {

std::string format_utc_millis(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor, not duration_cast: before the epoch the day and millisecond must round down.
  auto ms = floor<milliseconds>(time);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss<milliseconds> hms{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

}  // namespace kivo
