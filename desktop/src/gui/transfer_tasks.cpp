// Starting the program's transfers: a share of files and folders, a receive of the ticket in the
// ticket box, and the picker in front of a share. Each transfer runs as one task on the runtime
// and reaches the application only through the message channel.
#include "desktop/src/gui/app.hpp"
#include "desktop/src/gui/text.hpp"

#include <ctime>
#include <exception>

namespace kivo::gui {

namespace {

namespace fs = std::filesystem;

// Progress comes often; a frame a little later shows several reports at once.
constexpr auto PROGRESS_REPAINT = std::chrono::milliseconds(100);

asio::awaitable<void> until_fired(oneshot::Receiver<std::monostate> fired) {
  // A value or a dropped sender: either way the transfer stops.
  std::expected<std::monostate, oneshot::RecvError> got = co_await fired.recv();
  (void)got;
}

asio::awaitable<Outcome<std::optional<fs::path>>> share_outcome(asio::awaitable<Outcome<void>> share) {
  Outcome<void> result = co_await std::move(share);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::optional<fs::path>();
}

asio::awaitable<Outcome<std::optional<fs::path>>> receive_outcome(asio::awaitable<Outcome<fs::path>> receive) {
  Outcome<fs::path> result = co_await std::move(receive);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::optional<fs::path>(std::move(*result));
}

// Awaits the transfer and sends its one `Update::Finished`, whatever way it ends.
asio::awaitable<void> run_transfer(asio::awaitable<Outcome<std::optional<fs::path>>> work, mpsc::Sender<Update> tx,
                                   std::shared_ptr<Repainter> repainter) {
  update::Finished finished;
  try {
    Outcome<std::optional<fs::path>> outcome = co_await std::move(work);
    if (outcome) finished.outcome = std::move(*outcome);
    else finished.outcome = std::unexpected(outcome.error().report());
  } catch (const std::exception& e) {
    finished.outcome = std::unexpected(std::string(e.what()));
  }
  (void)tx.try_send(Update(std::move(finished)));
  repainter->request();
}

}  // namespace

std::string share_name(const std::vector<fs::path>& paths, std::chrono::system_clock::time_point now) {
  if (paths.size() == 1) return folder_name(paths.front());
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  const size_t n = std::strftime(text, sizeof text, "Kivo Transfer %Y-%m-%d %H.%M.%S", &local);
  return std::string(text, n);
}

oneshot::Sender<std::monostate> App::start(MakeTransfer make) {
  auto [stop_tx, stop_rx] = oneshot::channel<std::monostate>();
  transfer::EventCallback callback = [tx = tx, repainter = repainter](transfer::Event event) mutable {
    const bool frequent = std::holds_alternative<transfer::event::Hashing>(event) ||
                          std::holds_alternative<transfer::event::Progress>(event);
    // Sending fails only while the program ends.
    (void)tx.try_send(Update(update::Event{std::move(event)}));
    if (frequent) repainter->request_after(PROGRESS_REPAINT);
    else repainter->request();
  };
  asio::awaitable<Outcome<std::optional<fs::path>>> work = make(std::move(callback), until_fired(std::move(stop_rx)));
  // The handle is let go: the task ends by itself.
  runtime.spawn(run_transfer(std::move(work), tx, repainter));
  return std::move(stop_tx);
}

void App::send(std::vector<fs::path> paths) {
  if (busy || paths.empty()) return;
  if (!signed_in) {
    tab = SEND;
    notice = "Sign in first to send files.";
    return;
  }
  if (!who_is_ready()) {
    tab = SEND;
    return;
  }
  std::string name = share_name(paths, std::chrono::system_clock::now());
  std::optional<std::string> top_folder = paths.size() >= 2 ? std::optional<std::string>(name) : std::nullopt;
  sharing.emplace(paths, std::move(name));
  std::vector<std::string> to = only_listed ? allow_list : std::vector<std::string>();
  stop = start([send = calls.send, paths = std::move(paths), top_folder = std::move(top_folder),
                to = std::move(to)](transfer::EventCallback callback, transfer::StopSignal stop_signal) {
    return share_outcome(send(paths, top_folder, to, std::move(callback), std::move(stop_signal)));
  });
  busy = true;
  stopping = false;
  tab = SEND;
  receiving = false;
  phase = phase::Hashing{0, 0};
  started = std::chrono::steady_clock::now();
  progress.reset();
  route = Route::none_yet;
  progress_base.reset();
  notice.reset();
  copied_at.reset();
  samples.clear();
}

void App::receive() {
  if (busy) return;
  if (!signed_in) {
    notice = "Sign in first to receive files.";
    return;
  }
  auto ticket = blobs::BlobTicket::parse(trim(ticket_text));
  if (!ticket) {
    tab = RECEIVE;
    notice = "That isn't a whole ticket. Copy all of it and try again.";
    return;
  }
  stop = start([receive = calls.receive, ticket = std::move(*ticket), dest = save_dir, relay = relay,
                retry_now = retry_now](transfer::EventCallback callback, transfer::StopSignal stop_signal) {
    return receive_outcome(receive(ticket, dest, relay, retry_now, std::move(callback), std::move(stop_signal)));
  });
  busy = true;
  stopping = false;
  tab = RECEIVE;
  receiving = true;
  phase = phase::Connecting{};
  started = std::chrono::steady_clock::now();
  progress.reset();
  route = Route::none_yet;
  progress_base.reset();
  notice.reset();
  copied_at.reset();
  samples.clear();
}

void App::pick_and_send(bool folder) {
  if (!who_is_ready()) return;
  if (!pick) return;
  std::optional<std::vector<fs::path>> chosen = pick(folder);
  if (!chosen || chosen->empty()) return;
  send(std::move(*chosen));
}

}  // namespace kivo::gui
