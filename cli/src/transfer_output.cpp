/*
 * Turns the transfer library's events into bar updates and text lines for the two command-line
 * transfers. The share handler feeds hashing totals to the bar, finishes the bar once the ticket
 * is ready, and writes its lines to the output stream under one lock; the receive handler sends
 * its lines through the bar instead, which keeps them above it. Allow-list names, retry errors and
 * saved paths are escaped before they are shown, and paths are first repaired to valid UTF-8.
 */
#include "cli/src/transfer_output.hpp"

#include "transfer/src/lib/explain.hpp"
#include "transfer/src/lib/printable.hpp"
#include "transfer/src/lib/settings.hpp"

#include <fmt/format.h>

#include <mutex>

namespace kivo::cli {

namespace tev = transfer::event;

Outcome<std::vector<std::string>> allow_list(const std::vector<std::string>& to) {
  // One value may itself hold several entries: {"a,b", "c"} becomes "a,b,c", so commas inside a
  // value and separate values are read alike.
  std::string joined;
  for (size_t i = 0; i < to.size(); ++i) {
    if (i > 0) joined += ',';
    joined += to[i];
  }
  return transfer::emails(joined);
}

std::string ready_text(const tev::Ready& ready, const std::vector<std::string>& allow_list) {
  // "files" stays plural for every count; the ticket line's two spaces let it be copied whole.
  std::string text = fmt::format("sharing {} files, {}\non the other device run:\n\n  kivo receive {}\n\n", ready.files,
                                 transfer::byte_amount(ready.bytes), ready.ticket.to_string());
  // An empty list means that whoever holds the ticket may download, so the text warns about that
  // instead of naming people.
  if (allow_list.empty()) {
    text += "anyone with this ticket can download; send it privately. ctrl-c to stop.\n";
  } else {
    std::string names;
    for (size_t i = 0; i < allow_list.size(); ++i) {
      if (i > 0) names += ", ";
      names += transfer::printable(allow_list[i]);
    }
    text += fmt::format("only {} can download, signed in with Kivo Transfer. ctrl-c to stop.\n", names);
  }
  return text;
}

namespace {

std::string_view path_line(const tev::Path& path) {
  return path.direct ? "connected directly" : "connected through the relay";
}

// Lines for one stream, each written whole and flushed, from any thread.
class LockedOut {
public:
  explicit LockedOut(std::ostream& out) : out_(out) {}
  void write(std::string_view text) {
    std::lock_guard lock(mutex_);
    // The flush is under the lock too, so a line shows at once even when the stream is buffered.
    out_ << text << std::flush;
  }

private:
  std::mutex mutex_;
  std::ostream& out_;
};

}  // namespace

transfer::EventCallback share_event_handler(std::shared_ptr<ProgressBar> bar,
                                            std::shared_ptr<const std::vector<std::string>> allow_list,
                                            std::ostream& out) {
  // A mutex can be neither copied nor moved, so the lambda holds it through a shared pointer;
  // copies of the handler then share one lock.
  auto locked = std::make_shared<LockedOut>(out);
  return [bar = std::move(bar), allow_list = std::move(allow_list), locked](transfer::Event event) {
    if (auto* hashing = std::get_if<tev::Hashing>(&event)) {
      // Length before position, since a new length shows only with the next position; the other
      // way round would pair new progress with the old total.
      bar->set_length(hashing->total);
      bar->set_position(hashing->done);
    } else if (auto* ready = std::get_if<tev::Ready>(&event)) {
      // The ticket texts stand alone: the bar goes first and is not used again.
      bar->finish_and_clear();
      locked->write(ready_text(*ready, *allow_list));
    } else if (std::holds_alternative<tev::Connected>(event)) {
      locked->write("receiver connected\n");
    } else if (std::holds_alternative<tev::Disconnected>(event)) {
      locked->write("receiver disconnected\n");
    } else if (auto* path = std::get_if<tev::Path>(&event)) {
      locked->write(fmt::format("{}\n", path_line(*path)));
    }
  };
}

void share_failure_hint(ProgressBar& bar, const Error& error, std::string_view account_page) {
  // The match is on the report's wording, so rewording that error would silently drop the hint.
  // Other failures print nothing here.
  if (error.report().find("monthly limit reached") == std::string::npos) return;
  bar.println(fmt::format("go Pro for unlimited transfers: {}", account_page));
}

std::string retry_line(const tev::Retry& retry) {
  const auto seconds = retry.delay.count();
  // Without a direct connection the advice replaces the error text, which is then not shown.
  if (retry.no_direct)
    return fmt::format("no direct connection to the sender; retry {} in {}s, or run with --relay to go through the relay",
                       retry.attempt, seconds);
  // The error may carry the reason the sender's side gave for closing the connection.
  return fmt::format("connection lost ({}); retry {} in {}s", transfer::printable(retry.error), retry.attempt, seconds);
}

transfer::EventCallback receive_event_handler(std::shared_ptr<ProgressBar> bar) {
  return [bar = std::move(bar)](transfer::Event event) {
    if (auto* progress = std::get_if<tev::Progress>(&event)) {
      bar->set_length(progress->total);
      bar->set_position(progress->done);
    } else if (auto* path = std::get_if<tev::Path>(&event)) {
      // No line end is added, unlike in the share's lines, because println() brings its own.
      bar->println(path_line(*path));
    } else if (auto* retry = std::get_if<tev::Retry>(&event)) {
      bar->println(retry_line(*retry));
      // The pause before the next attempt is no part of the transfer's rate.
      bar->reset_eta();
    }
  };
}

namespace {

// The length of the well-formed UTF-8 character at the start of `text`, 0 when there is none.
size_t utf8_length(std::string_view text) {
  // Needs a non-empty `text`. The cast matters where char is signed: a byte such as 0xE2 would be
  // negative and pass for ASCII.
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return 1;
  size_t length;
  uint32_t code, min;
  // The lead byte's high bits give the length and its low bits start the code; `min` is the
  // smallest code that needs that length. A stray continuation byte matches no branch.
  if ((b0 & 0xE0) == 0xC0) length = 2, code = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) length = 3, code = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) length = 4, code = b0 & 0x07, min = 0x10000;
  else return 0;
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = (code << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 AF would decode to 0x2F, below 0x80), codes past the Unicode range
  // and surrogates.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string shown_path(const std::filesystem::path& path) {
  std::string_view raw = path.native();
  std::string text;
  while (!raw.empty()) {
    size_t n = utf8_length(raw);
    if (n == 0) {
      text += "\xEF\xBF\xBD";
      // Only one byte is dropped, so a valid character right after a bad byte survives. A cut-off
      // E2 82 at the end becomes two replacement characters.
      raw.remove_prefix(1);
    } else {
      text.append(raw.substr(0, n));
      raw.remove_prefix(n);
    }
  }
  return transfer::printable(text);
}

void print_saved(ProgressBar& bar, const std::filesystem::path& saved, std::ostream& out) {
  bar.finish_and_clear();
  out << fmt::format("done, saved {}\n", shown_path(saved)) << std::flush;
}

}  // namespace kivo::cli
