#pragma once
// Machine-readable UTC time stamps, as used in automatic tag names.
#include <chrono>
#include <string>

namespace kivo {

// The time in UTC as "%Y-%m-%dT%H:%M:%S%.3fZ", e.g. "2026-12-17T19:25:27.123Z": four-digit year,
// two-digit month, day, hours, minutes and seconds, milliseconds as three digits (truncated, not
// rounded, so a time never prints as a later second). Times before 1970 print correctly too.
std::string format_utc_millis(std::chrono::system_clock::time_point time);

}  // namespace kivo
