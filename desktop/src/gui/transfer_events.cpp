// What the running transfer's events and its end do to the application: the phase, the
// progress figures and rate samples the views read, and the notifications at the end.
#include "desktop/src/gui/app.hpp"
#include "desktop/src/gui/text.hpp"
#include "transfer/src/lib/explain.hpp"

#include <fmt/format.h>

namespace kivo::gui {

namespace {

// Samples older than this are of no use to the rate or the speed trace.
constexpr auto SAMPLE_SPAN = std::chrono::seconds(61);
// Any error that says the session ended on the service's side.
constexpr std::string_view SIGNED_OUT_MARK = "sign in to send";

// Joins the call operators of several lambdas in one object, so std::visit picks the lambda by
// event type; an event type without a lambda fails to compile.
template <class... F> struct Overloaded : F... {
  using F::operator()...;
};
template <class... F> Overloaded(F...) -> Overloaded<F...>;

}  // namespace

void App::on_event(const transfer::Event& event, Instant now) {
  std::visit(Overloaded{
                 [&](const transfer::event::Hashing& e) { phase = phase::Hashing{e.done, e.total}; },
                 [&](const transfer::event::Ready& e) {
                   // Receivers are counted only from here on, because the Connected handler needs
                   // the Sharing phase.
                   phase = phase::Sharing{.ticket = e.ticket.to_string(), .files = e.files, .bytes = e.bytes};
                   refresh_account();
                 },
                 [&](const transfer::event::Connected&) {
                   if (auto* sharing = std::get_if<phase::Sharing>(&phase)) ++sharing->receivers;
                 },
                 [&](const transfer::event::Disconnected&) {
                   // The check on the count keeps a disconnect without a counted connect from
                   // taking it below zero.
                   if (auto* sharing = std::get_if<phase::Sharing>(&phase); sharing && sharing->receivers > 0)
                     --sharing->receivers;
                 },
                 [&](const transfer::event::Path& e) { route = e.direct ? Route::direct : Route::relayed; },
                 [&](const transfer::event::Progress& e) {
                   // Added before the old samples are dropped, so the newest one always stays.
                   samples.emplace_back(now, e.done);
                   while (!samples.empty() && now - samples.front().first > SAMPLE_SPAN) samples.pop_front();
                   // Keeps the first figure of the transfer; `done_view` passes it to `done_texts`
                   // beside the last one.
                   if (!progress_base) progress_base = e.done;
                   progress = {e.done, e.total, e.files};
                   // Arriving data is what ends Connecting and Retrying.
                   if (std::holds_alternative<phase::Connecting>(phase) || std::holds_alternative<phase::Retrying>(phase)) {
                     phase = phase::Receiving{};
                   } else if (auto* sharing = std::get_if<phase::Sharing>(&phase);
                              sharing && e.done >= e.total && !sharing->everything) {
                     // Set once per share, so later reports do not repeat the notification.
                     sharing->everything = true;
                     notify("Transfer complete",
                            fmt::format("The receiver has all {}. You can stop sharing.", file_count_text(sharing->files)));
                   }
                 },
                 [&](const transfer::event::Retry& e) {
                   // Samples from before the break must not mix with those after it. `progress`
                   // stays, so the receiving view keeps its figures.
                   samples.clear();
                   phase = phase::Retrying{.retry_at = now + e.delay, .attempt = e.attempt, .no_direct = e.no_direct};
                 },
             },
             event);
}

// Clears `busy` first, because `send` and `receive` refuse to start while it is set, then chooses
// the phase from the outcome.
void App::on_finished(update::Finished finished, Instant now) {
  busy = false;
  stop.reset();
  if (!finished.outcome) {
    std::string& error = finished.outcome.error();
    // Checked before `stopping`, so a lost session signs the user out even when a stop was under
    // way.
    if (error.find(SIGNED_OUT_MARK) != std::string::npos) {
      signed_in = false;
      account.reset();
      notice = "You were signed out. Sign in again to keep using Kivo Transfer.";
      phase = phase::Idle{};
      return;
    }
    // An error after the user's own stop still leads to Failed, but without a notification.
    if (!stopping) {
      const transfer::Explanation explanation = transfer::explain(error);
      notify(std::string(explanation.title), std::string(explanation.hint));
    }
    // Moved last, after the search and `explain` have read the text.
    phase = phase::Failed{std::move(error)};
    return;
  }
  const std::optional<std::filesystem::path>& folder = *finished.outcome;
  // A share that ended without an error carries no folder; a receive carries the saved path.
  if (!folder) {
    notice = "Stopped sharing. That ticket no longer works.";
    phase = phase::Idle{};
    return;
  }
  // Slot 2 holds the file count; without any progress report it counts as 0.
  const uint64_t files = progress ? (*progress)[2] : 0;
  notify("Download complete", fmt::format("{} saved to {}", file_count_text(files), short_path(*folder)));
  phase = phase::Done{.folder = *folder, .took = now - started};
}

}  // namespace kivo::gui
