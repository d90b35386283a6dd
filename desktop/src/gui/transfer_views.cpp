// The views of a running or ended transfer: hashing, sharing, receiving, done and failed, with
// the headline, statistics and route cells they share.
#include "desktop/src/gui/app.hpp"
#include "desktop/src/gui/clock.hpp"
#include "desktop/src/gui/layout.hpp"
#include "desktop/src/gui/reveal.hpp"
#include "desktop/src/gui/text.hpp"
#include "desktop/src/gui/view_parts.hpp"
#include "desktop/src/gui/view_texts.hpp"
#include "transfer/src/lib/explain.hpp"
#include "transfer/src/lib/settings.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

namespace kivo::gui {

namespace {

namespace account = transfer::account;

constexpr auto COPIED_FOR = std::chrono::seconds(2);
// The "Copied" label must change back without any input, so the view asks for another frame at
// this interval while the label shows.
constexpr auto COPIED_REPAINT = std::chrono::milliseconds(500);
constexpr const char* DASH = "\u2013";

// A total of zero is divided as 1, so 0 of 0 gives an empty meter instead of NaN. The division
// runs in double because a float cannot hold large byte counts exactly.
float fraction(uint64_t done, uint64_t total) {
  return static_cast<float>(static_cast<double>(done) / static_cast<double>(total == 0 ? 1 : total));
}

// Returns a reference, so the empty name has to be static. The other reference points into
// `sharing` and must not be kept past the next `send`, which replaces it.
const std::string& display_name(const std::optional<std::pair<std::vector<std::filesystem::path>, std::string>>& sharing) {
  static const std::string none;
  return sharing ? sharing->second : none;
}

void sharing_status(std::string_view text, ImU32 colour) {
  look::label("Sharing \u00b7");
  ImGui::SameLine();
  look::status_line(text, colour);
}

// A value in the monospace style at the right end of the current row.
void right_aligned(const std::string& text, ImU32 colour) {
  const look::StyledText styled{text, look::Family::monospace, look::MONO, 0.0f};
  const float width = look::measure(styled).x;
  ImGui::SameLine();
  const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  // In a narrow window the value would start left of what the row already holds; the larger
  // position prevents the overlap.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - width));
  look::styled_label(styled, colour, /*wrap=*/false);
}

}  // namespace

// Only asks the transfer to end. `busy` and the phase stay as they are until `on_finished` handles
// the result, and `stopping` meanwhile drives the buttons and keeps an error from raising a
// notification.
void App::stop_transfer() {
  if (!stop) return;
  oneshot::Sender<std::monostate> sender = std::move(*stop);
  // Emptied before sending, so a second call returns at the top and the signal goes out once.
  stop.reset();
  (void)sender.send(std::monostate{});
  stopping = true;
}

std::array<std::string, 3> App::stats(bool paused) const {
  return stats_texts(progress, speed(), paused, std::chrono::system_clock::now());
}

look::StatCell App::route_cell() const {
  switch (route) {
    case Route::relayed: return {"RELAY", "Route", look::ACCENT};
    case Route::direct: return {"DIRECT", "Route", look::SUCCESS};
    case Route::none_yet: break;
  }
  // Reached while no Path event has come since the transfer started.
  return {DASH, "Route", look::MUTED};
}

// The order of the tests matters. `everything` comes first, so the result stays on screen after
// the receiver has left and the count is back at 0. The route is looked at only with a receiver
// present, because a disconnect does not reset it.
void App::sharing_head(bool everything, uint64_t receivers) {
  if (everything) sharing_status("Receiver has everything", look::SUCCESS);
  else if (receivers == 0) look::status_line("Sharing", look::MUTED);
  else if (route == Route::relayed) sharing_status("Receiver connected through the relay", look::ACCENT);
  else if (route == Route::none_yet) sharing_status("Receiver connected", look::TEXT);
  else sharing_status("Receiver connected directly", look::SUCCESS);
}

void App::hashing_view() {
  const auto* hashing = std::get_if<phase::Hashing>(&phase);
  // Outside the Hashing phase both figures are 0, which draws an empty meter.
  const uint64_t done = hashing ? hashing->done : 0;
  const uint64_t total = hashing ? hashing->total : 0;
  look::status_line("Preparing", look::MUTED);
  title(display_name(sharing));
  look::meter(look::ACCENT, fraction(done, total));
  // `send` starts the phase with 0 of 0, which must not pass for finished; hence the separate test
  // for a zero total. Once done reaches a real total, the second text stays until the Ready event
  // changes the phase.
  if (total == 0 || done < total)
    meta(fmt::format("Checking files\u2026 {} of {}", transfer::byte_amount(done), transfer::byte_amount(total)));
  else
    meta("Getting the ticket ready\u2026");
  hint("Each file is read once to fingerprint it, so big folders take a moment.");
  footer([this] {
    if (waiting(stopping, [] { return look::danger("Stop"); })) stop_transfer();
  });
}

void App::sharing_view() {
  const auto* shared = std::get_if<phase::Sharing>(&phase);
  if (!shared) return;
  // A copy, so the lambdas below do not depend on `phase` keeping its value while they run.
  const phase::Sharing s = *shared;
  pinned(
      [this, &s] {
        sharing_head(s.everything, s.receivers);
        title(display_name(sharing));
        meta(fmt::format("{} \u00b7 {}", file_count_text(s.files), transfer::byte_amount(s.bytes)));

        // The ticket box: the copy button at the right, the ticket cut to the rest of the row.
        {
          constexpr float MARGIN = 8.0f;
          // True for two seconds after the copy; starting a transfer clears `copied_at`.
          const bool copied = copied_at && std::chrono::steady_clock::now() - *copied_at < COPIED_FOR;
          const char* button_text = copied ? "Copied" : "Copy";
          ImDrawList* draw = ImGui::GetWindowDrawList();
          const ImVec2 start = ImGui::GetCursorScreenPos();
          const float width = ImGui::GetContentRegionAvail().x;
          const look::StyledText button_label = look::mono(button_text, look::BUTTON);
          // Measured from the label shown now, so the box follows the change from "Copy" to
          // "Copied". Each side gets 14 pixels.
          const float button_width = look::measure(button_label).x + 2 * 14.0f;
          const float row_height = ImGui::GetFrameHeight() + 8.0f;
          // The height of the box is known only once the button has been placed, yet its
          // background must lie beneath. Button and ticket are drawn into channel 1, the
          // background later into channel 0, and the merge puts channel 0 first.
          draw->ChannelsSplit(2);
          draw->ChannelsSetCurrent(1);
          const float button_x = start.x + width - MARGIN - button_width;
          ImGui::SetCursorScreenPos({button_x, start.y + MARGIN});
          const look::Response r = look::primary(button_text);
          if (r.clicked) copy(s.ticket);
          // The taller of row and button, plus both margins: a 30-pixel button in a 28-pixel row
          // gives 30 + 16 = 46.
          const float height = std::max(row_height, r.max.y - r.min.y) + 2 * MARGIN;
          // The ticket gets the space from the left margin to 8 pixels before the button. With
          // start.x 0, width 400 and a 60-pixel button, button_x is 332 and the ticket may take
          // 332 - 8 - 8 = 316. The lower limit of 0 covers a window too narrow for both.
          const look::StyledText ticket = look::ellipsized({s.ticket, look::Family::monospace, look::MONO, 0.0f},
                                                           std::max(0.0f, button_x - 8.0f - (start.x + MARGIN)));
          const ImVec2 ticket_size = look::measure(ticket);
          // Centred in the height and rounded to a whole pixel, which keeps the glyphs sharp.
          look::paint(draw, {start.x + MARGIN, std::round(start.y + height / 2.0f - ticket_size.y / 2.0f)}, ticket,
                      look::TEXT);
          draw->ChannelsSetCurrent(0);
          draw->AddRectFilled(start, {start.x + width, start.y + height}, ImGui::GetColorU32(look::SURFACE), 4.0f);
          // The half-pixel inset puts the one-pixel line on pixel centres, so it is not smeared
          // over two rows.
          draw->AddRect({start.x + 0.5f, start.y + 0.5f}, {start.x + width - 0.5f, start.y + height - 0.5f},
                        ImGui::GetColorU32(look::LINE), 4.0f, 0, 1.0f);
          draw->ChannelsMerge();
          // Goes back to the corner and reserves the whole box as one item. Otherwise the layout
          // would continue right below the button and the next text would run into the bottom
          // margin.
          ImGui::SetCursorScreenPos(start);
          ImGui::Dummy({width, height});
          if (copied) repainter->request_after(COPIED_REPAINT);
        }

        if (only_listed) {
          std::string list;
          for (const std::string& address : allow_list) list += (list.empty() ? "" : ", ") + address;
          hint("Only " + list + " can download, signed in to Kivo Transfer.");
        } else {
          hint("Anyone with this ticket can download while you share. Send it privately.");
        }
        // Tested before the receiver count, so a finished share does not return to "Waiting for
        // the receiver" when the receiver disconnects.
        if (s.everything) {
          hint("You can stop sharing now.");
          return;
        }
        if (s.receivers == 0) {
          // Sets 140 pixels aside for the two lines and puts half of the rest above them: 460
          // pixels free give (460 - 140) / 2 = 160. With less than 140 free there is no gap.
          parts::space(parts::round_to_32nd(std::max(0.0f, ImGui::GetContentRegionAvail().y - 140.0f) / 2.0f));
          const look::StyledText waiting_label = look::mono("Waiting for the receiver", 11.5f);
          parts::centre(look::measure(waiting_label).x);
          look::label("Waiting for the receiver");
          parts::small("They paste the ticket in Kivo Transfer and click Receive.", look::MUTED, true);
          return;
        }
        // Empty until the first Progress event of this share.
        if (progress) {
          const auto [done, total, files] = *progress;
          const std::optional<double> rate = speed();
          look::speed_trace(trace(samples, std::chrono::steady_clock::now()));
          look::label("Rate");
          // No rate shows as a dash. A negative rate is raised to 0 first, because converting a
          // negative double to an unsigned integer is undefined.
          right_aligned(rate ? transfer::byte_amount(static_cast<uint64_t>(std::max(0.0, *rate))) + "/s" : DASH, look::TEXT);
          look::meter(look::ACCENT, fraction(done, total));
          meta(sharing_progress_text(done, total, rate, std::chrono::system_clock::now()));
          if (!rate) hint("Working out the time left\u2026");
        } else if (route == Route::relayed) {
          hint("Files move once a direct connection works, unless the receiver allows the relay.");
        }
      },
      [this] {
        if (waiting(stopping, [] { return look::danger("Stop sharing"); })) stop_transfer();
        hint("You can close this window. Sharing keeps going in the tray.");
      });
}

void App::receiving_view() {
  const auto* retrying = std::get_if<phase::Retrying>(&phase);
  const bool paused = retrying != nullptr;
  // The deadline has passed but no event has changed the phase yet, so an attempt should be under
  // way and "Retry now" shows as waiting. During a stop this stays false, leaving the waiting
  // state to the Stop button.
  const bool retry_due = retrying && !stopping && retrying->retry_at <= std::chrono::steady_clock::now();
  pinned(
      [this, retrying, paused] {
        if (std::holds_alternative<phase::Connecting>(phase)) look::status_line("Connecting", look::MUTED);
        else if (paused) look::status_line("Reconnecting", look::ACCENT);
        else look::status_line("Receiving", look::MUTED);
        if (retrying) {
          // The countdown starts in lower case but opens a sentence here: "Retrying in 3 s", then
          // "Reconnecting…" once the time is up.
          const std::string when = capitalize(countdown(retrying->retry_at));
          // The relay switch appears only when no direct connection could be made; after a plain
          // connection loss the banner just explains the retry.
          if (retrying->no_direct) {
            banner(fmt::format("No direct connection. {} (attempt {})", when, retrying->attempt),
                   "Your networks didn't let the two computers connect directly. Use the relay to download anyway.");
            relay_switch();
          } else {
            banner(fmt::format("Connection lost. {} (attempt {})", when, retrying->attempt),
                   "The download picks up where it stopped. It gives up after 10 minutes without data.");
          }
        }
        const std::string destination = "into " + folder_name(save_dir);
        // Progress outlives a Retry event, so the figures stay visible during a pause; the other
        // branch serves only the time before the first report.
        if (progress) {
          const auto [done, total, files] = *progress;
          title(fmt::format("{} \u00b7 {}", file_count_text(files), transfer::byte_amount(total)));
          meta(destination);
          look::big_percent(percent_text(done, total), look::ACCENT, 52.0f);
          right_aligned(fmt::format("{} of {}", transfer::byte_amount(done), transfer::byte_amount(total)), look::MUTED);
          look::meter(look::ACCENT, fraction(done, total));
          // Left out while paused, since the Retry event has emptied the samples.
          if (!paused) look::speed_trace(trace(samples, std::chrono::steady_clock::now()));
          const std::array<std::string, 3> figures = stats(paused);
          look::stats_grid({look::StatCell{figures[0], "Rate", look::TEXT}, look::StatCell{figures[1], "Left", look::TEXT},
                            look::StatCell{figures[2], "Done at", look::TEXT}, route_cell()});
          if (route == Route::relayed) hint("Through the relay, much slower");
        } else {
          title("Connecting to the sender\u2026");
          meta(destination);
          look::sweep();
          // `relay` is the same atomic flag that `receive` handed to the running transfer, so both
          // sides read one value.
          if (route == Route::relayed && !relay->load())
            hint("Reached the sender through the relay. Trying for a direct connection\u2026");
        }
      },
      [this, paused, retry_due] {
        if (paused) {
          if (waiting(retry_due, [] { return look::primary("Retry now"); })) {
            retry_now.notify_waiters();
            // The phase changes only with the next event. Moving the deadline to now makes the
            // next frame show "Reconnecting…" and put the button in its waiting state. The phase
            // is looked up again because `retrying` is a pointer to const.
            if (auto* again = std::get_if<phase::Retrying>(&phase)) again->retry_at = std::chrono::steady_clock::now();
          }
          ImGui::SameLine();
          if (waiting(stopping, [] { return look::secondary("Stop"); })) stop_transfer();
        } else {
          if (waiting(stopping, [] { return look::secondary("Stop"); })) stop_transfer();
          hint("Stopping keeps what you have. Receive the same ticket later to continue.");
        }
      });
}

void App::done_view() {
  const auto* done = std::get_if<phase::Done>(&phase);
  if (!done) return;
  // A copy, because "Receive another" replaces `phase` and so destroys the object `done` points
  // to.
  const phase::Done finished = *done;
  const DoneTexts texts = done_texts(progress, progress_base, finished.took);
  pinned(
      [this, &texts, &finished] {
        look::status_line("Received", look::SUCCESS);
        title(texts.title);
        look::big_percent("100", look::TEXT, 52.0f);
        look::meter(look::ACCENT, 1.0f);
        // Without these figures the grid is left out, route cell included.
        if (texts.size_time_average) {
          const auto& [size, time, average] = *texts.size_time_average;
          look::stats_grid({look::StatCell{size, "Size", look::TEXT}, look::StatCell{time, "Time", look::TEXT},
                            look::StatCell{average, "Average", look::TEXT}, route_cell()});
        }
        hint("Saved to " + short_path(finished.folder));
      },
      [this, &finished] {
        if (look::primary("Open folder").clicked) reveal(finished.folder);
        ImGui::SameLine();
        if (look::secondary("Receive another").clicked) {
          phase = phase::Idle{};
          // Empties the ticket box, so the finished ticket is not received again by mistake.
          ticket_text.clear();
        }
      });
}

void App::failed_view() {
  const auto* failed = std::get_if<phase::Failed>(&phase);
  if (!failed) return;
  // Copied for the same reason as in `done_view`: "Try again" and "Back" replace the phase that
  // owns the text, while the lambdas still refer to it.
  const std::string error = failed->error;
  const transfer::Explanation explained = transfer::explain(error);
  pinned(
      [this, &error, &explained] {
        look::status_line("Stopped", look::DANGER);
        look::styled_label({std::string(explained.title), look::Family::proportional, 20.0f, 0.0f}, look::TEXT,
                           /*wrap=*/true);
        if (!explained.hint.empty()) hint(explained.hint);
        // Recognised by the wording of the error. A change of the relay setting counts for the
        // next attempt, as `receive` passes the flag along again.
        if (error.find("no direct connection") != std::string::npos) relay_switch();
        if (const std::optional<std::string> kept = kept_text(receiving, progress, save_dir)) hint(*kept);
        parts::space(6.0f);
        if (ImGui::CollapsingHeader("Details")) {
          look::FontScope font(look::Family::proportional, look::SMALL);
          // The error goes in as an argument, not as the format, because it may contain percent
          // signs.
          ImGui::TextWrapped("%s", error.c_str());
        }
      },
      [this, &error] {
        // Trying again would meet the same limit, so another button takes the place of "Try
        // again".
        if (error.find("monthly limit reached") != std::string::npos) {
          // The button is drawn in any case; with `open_url` unset a click does nothing.
          if (look::primary("Go Pro").clicked && open_url) open_url(account::account_url());
        } else if (look::primary("Try again").clicked) {
          // `receiving` still tells which kind of transfer ran last. `receive` parses the ticket
          // box anew, so it takes whatever text is there now.
          if (receiving) {
            receive();
          } else if (sharing) {
            // Copied rather than moved out: `send` may return early, for instance when signed out,
            // and the next try needs the list again. A share of several paths gets a new name from
            // the current time.
            std::vector<std::filesystem::path> paths = sharing->first;
            send(std::move(paths));
          } else {
            phase = phase::Idle{};
          }
        }
        ImGui::SameLine();
        if (look::secondary("Copy details").clicked) copy(error);
        ImGui::SameLine();
        if (look::secondary("Back").clicked) phase = phase::Idle{};
      });
}

}  // namespace kivo::gui
