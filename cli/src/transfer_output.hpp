#pragma once
// What `kivo send` and `kivo receive` show while they run: the event handlers that turn the
// library's events into lines and bar updates, and the texts the commands print at their end.
// Status and result lines of the share go to `out` (standard output); the receive side's path
// and retry lines go above its bar (standard error). Every text another computer chose (the
// saved path's names, a peer's close reason inside a retry line) is escaped before printing.
//
// The handlers may be called from several runtime threads at once: the bar serialises its own
// writes, and the lines for `out` are written whole under a lock of the handler.
#include "base/error_chain.hpp"
#include "cli/src/progress_bar.hpp"
#include "transfer/src/lib/events.hpp"

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::cli {

// Templates of the two bars.
inline constexpr std::string_view hashing_template = "hashing {bytes}/{total_bytes} {wide_bar}";
inline constexpr std::string_view download_template = "{bytes}/{total_bytes} {wide_bar} {binary_bytes_per_sec} eta {eta}";

// The allow-list of `kivo send`: the "--to" values joined with "," and read as addresses,
// lower-cased, in order; empty for none. Fails with "\"bob\" isn't an email address" on the
// first piece that is no address.
Outcome<std::vector<std::string>> allow_list(const std::vector<std::string>& to);

// The text printed once the share can be received: the count and size, the ticket to run on the
// other device, and who may download.
std::string ready_text(const transfer::event::Ready& ready, const std::vector<std::string>& allow_list);

// The share's event handler: the hashing bar follows the hashing events and is cleared when the
// share is ready; the ready text and the receivers' connect, disconnect and path lines go to
// `out`, which must outlive the handler.
transfer::EventCallback share_event_handler(std::shared_ptr<ProgressBar> bar,
                                            std::shared_ptr<const std::vector<std::string>> allow_list,
                                            std::ostream& out);

// Before the send command returns the share's failure: when the failure is the used-up monthly
// allowance, the hint to go Pro with the account page, above the bar so that clearing the bar
// leaves it standing.
void share_failure_hint(ProgressBar& bar, const Error& error, std::string_view account_page);

// The receive's retry line for a scheduled attempt (without its line end).
std::string retry_line(const transfer::event::Retry& retry);

// The receive's event handler: the download bar follows the progress events; path and retry
// lines go above the bar, and a retry restarts the bar's rate and time left.
transfer::EventCallback receive_event_handler(std::shared_ptr<ProgressBar> bar);

// A path for the terminal: bytes that are not UTF-8 become U+FFFD, characters that would act
// on the terminal are escaped.
std::string shown_path(const std::filesystem::path& path);

// The end of a receive that saved `saved`: the bar is cleared, then "done, saved {path}" goes
// to `out`.
void print_saved(ProgressBar& bar, const std::filesystem::path& saved, std::ostream& out);

}  // namespace kivo::cli
