#include "desktop/src/gui/app.hpp"

#include "base/async/sleep.hpp"
#include "desktop/src/gui/look/style.hpp"
#include "desktop/src/gui/notification.hpp"
#include "desktop/src/gui/look/widgets.hpp"
#include "desktop/src/gui/picker.hpp"
#include "desktop/src/gui/text.hpp"
#include "desktop/src/gui/texture.hpp"

#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace kivo::assets {
extern const std::span<const unsigned char> google_png;
extern const std::span<const unsigned char> apple_png;
}  // namespace kivo::assets

namespace kivo::gui {

namespace {

constexpr const char* SAVE_DIR_KEY = "save_dir";
constexpr const char* RELAY_KEY = "relay";
// How long the end of the program waits for the next message of a stopping transfer.
constexpr auto EXIT_WAIT = std::chrono::seconds(5);

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Receives and discards messages until the transfer's end, a pause of EXIT_WAIT or the end of
// the channel.
asio::awaitable<void> drain_until_finished(mpsc::Receiver<Update>& rx) {
  for (;;) {
    asio::awaitable<std::optional<Update>> receive = rx.recv();
    auto next = co_await timeout(EXIT_WAIT, std::move(receive));
    if (!next || !*next) co_return;
    if (std::holds_alternative<update::Finished>(**next)) co_return;
  }
}

}  // namespace

void Poster::operator()(Update update) const {
  // The channel has no practical bound, so only a closed channel refuses; that happens only
  // while the program ends, and the message no longer matters.
  (void)tx_.try_send(std::move(update));
  repainter_->request();
}

std::filesystem::path choose_save_dir(const std::optional<std::string>& stored, const std::optional<std::string>& home) {
  if (stored && is_folder(*stored)) return *stored;
  if (!home) return {};
  const std::filesystem::path downloads = std::filesystem::path(*home) / "Downloads";
  if (is_folder(downloads)) return downloads;
  return *home;
}

bool stored_relay(const std::optional<std::string>& stored) { return stored && *stored == "true"; }

App::App(Shell& shell, mpsc::Sender<Update> tx_in, mpsc::Receiver<Update> rx_in, Runtime runtime_in)
    : context(shell), repainter(shell.repainter()), runtime(std::move(runtime_in)), tx(std::move(tx_in)),
      rx(std::move(rx_in)), post(tx, repainter), pick(native_pick), pick_save_dir(native_pick_save_dir),
      open_url(open_in_browser),
      notifier([this](std::string summary, std::string body) { notify_in_background(runtime, std::move(summary), std::move(body)); }) {}

std::unique_ptr<App> App::create(Shell& shell, Storage* storage) {
  // 1. The look, and how its animated widgets ask for frames.
  look::style();
  std::weak_ptr<Repainter> weak = shell.repainter();
  look::set_repaint_after([weak](std::chrono::duration<double> delay) {
    if (auto r = weak.lock()) r->request_after(std::chrono::duration_cast<Repainter::Clock::duration>(delay));
  });
  // 2. The message channel; its bound is never reached, so posting never waits.
  auto [tx, rx] = mpsc::channel<Update>(std::numeric_limits<size_t>::max() / 2);
  // 3. The tray, which brings its own icon and menu; its actions are posted like any message.
  Poster tray_post(tx, shell.repainter());
  auto tray = Tray::create([tray_post](TrayAction action) { tray_post(update::Action{std::move(action)}); });
  // 4. The stored save folder, kept only when it still is a folder.
  std::optional<std::string> stored_save_dir = storage ? storage->get(SAVE_DIR_KEY) : std::nullopt;
  if (stored_save_dir && !is_folder(*stored_save_dir)) stored_save_dir.reset();
  // 5. The runtime for transfers, account requests and notifications.
  auto runtime = Runtime::create();
  if (!runtime) throw std::runtime_error("Failed building the Runtime: " + runtime.error().report());
  auto app = std::make_unique<App>(shell, std::move(tx), std::move(rx), std::move(*runtime));
  app->tray = std::move(tray);
  // 6. The clipboard goes through the main window, which exists by now.
  app->clipboard.emplace(shell);
  // 7. `retry_now` is a member. 8. The relay switch.
  app->relay->store(stored_relay(storage ? storage->get(RELAY_KEY) : std::nullopt));
  // 9. The save folder.
  app->save_dir = choose_save_dir(stored_save_dir, env("HOME"));
  // 10. `started`.
  app->started = std::chrono::steady_clock::now();
  // 11. Signed in when a token is saved; the token itself stays on disk.
  app->signed_in = transfer::account::token().has_value();
  // 12. The sign-in providers' logos.
  app->logos[0] = texture(shell, "google", assets::google_png);
  app->logos[1] = texture(shell, "apple", assets::apple_png);
  // 14. The account, when signed in.
  if (app->signed_in) app->refresh_account();
  return app;
}

void App::save(Storage& storage) {
  storage.set(SAVE_DIR_KEY, save_dir.string());
  storage.set(RELAY_KEY, relay->load() ? "true" : "false");
}

void App::on_exit() {
  if (!busy) return;
  if (stop) {
    auto sender = std::move(*stop);
    stop.reset();
    (void)sender.send(std::monostate{});
    stopping = true;
  }
  runtime.block_on(drain_until_finished(rx));
}

void App::show() {
  context.set_visible(true);
  context.restore();
  context.focus();
  hidden = false;
}

void App::copy(const std::string& text) {
  if (clipboard) clipboard->set_text(text);
  else ImGui::SetClipboardText(text.c_str());
  copied_at = std::chrono::steady_clock::now();
}

std::optional<std::string> App::clipboard_text() {
  if (!clipboard) return std::nullopt;
  std::optional<std::string> text = clipboard->text();
  if (!text) return std::nullopt;
  return trim(*text);
}

}  // namespace kivo::gui
