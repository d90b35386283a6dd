#pragma once
// `App`: the one record holding all of the desktop program's state. Only the GUI thread touches
// it; background tasks, the tray and the tray panel reach it by posting an `Update` (`Poster`),
// which `App::logic` applies at the start of the next frame.
#include "base/async/mpsc.hpp"
#include "base/async/notify.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "desktop/src/gui/look/widgets.hpp"
#include "desktop/src/gui/phase.hpp"
#include "desktop/src/gui/rate.hpp"
#include "desktop/src/gui/shell.hpp"
#include "desktop/src/gui/status.hpp"
#include "desktop/src/gui/transfer_calls.hpp"
#include "desktop/src/gui/tray/tray.hpp"
#include "desktop/src/gui/update.hpp"
#include "transfer/src/account/account.hpp"

#include <imgui.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::gui {

// The window's fixed options.
inline constexpr const char* APP_ID = "KivoTransfer";
inline constexpr const char* TITLE = "Kivo Transfer";

// Sends one `Update` and asks for a frame at once. Copies may be used from any thread; a post
// after the application has gone is dropped.
class Poster {
public:
  Poster(mpsc::Sender<Update> tx, std::shared_ptr<Repainter> repainter)
      : tx_(std::move(tx)), repainter_(std::move(repainter)) {}
  void operator()(Update update) const;

private:
  mutable mpsc::Sender<Update> tx_;  // sending needs no exclusive access
  std::shared_ptr<Repainter> repainter_;
};

// The system clipboard. Reading and writing go through the main window.
class Clipboard {
public:
  explicit Clipboard(Shell& shell) : shell_(&shell) {}
  std::optional<std::string> text() const { return shell_->clipboard_text(); }
  void set_text(const std::string& text) { shell_->set_clipboard_text(text); }

private:
  Shell* shell_;
};

// A running device sign-in: the code to show and the page to reopen, once they are known.
struct SigningIn {
  std::optional<std::pair<std::string, std::string>> code_and_page;
  // The sign-in task, aborted by a cancel.
  JoinHandle<void> task;
};

// Makes the page of an identity provider from the device sign-in's user code.
using SignInPage = std::string (*)(std::string_view user_code);

enum class Route { none_yet, direct, relayed };
enum class Confirm { unset, sign_out, delete_account };
enum class PanelFocus { unset, requested, focused };

enum Tab : int { SEND = 0, RECEIVE = 1, ACCOUNT = 2 };

class App final : public ShellApp {
public:
  using Instant = std::chrono::steady_clock::time_point;

  // Builds the application: the look, the message channel, the stored settings, the runtime, the
  // clipboard, the sign-in state and the logos. Throws std::runtime_error when the runtime cannot
  // start; the program then ends with that message.
  static std::unique_ptr<App> create(Shell& shell, Storage* storage);

  App(Shell& shell, mpsc::Sender<Update> tx, mpsc::Receiver<Update> rx, Runtime runtime);

  // --- ShellApp ---
  void logic(Shell& shell) override;
  void ui(Shell& shell) override;
  // Stores "save_dir" and "relay".
  void save(Storage& storage) override;
  // Stops a running transfer and waits for its end: at most 5 seconds after the last message.
  void on_exit() override;
  std::array<float, 4> clear_colour() const override { return {8 / 255.0f, 8 / 255.0f, 8 / 255.0f, 180 / 255.0f}; }

  // Brings the main window back: visible, not minimised, focused.
  void show();
  // Puts `text` on the clipboard (the toolkit's own copy when there is no clipboard).
  void copy(const std::string& text);
  // The clipboard's text without surrounding white space (possibly empty); none without a
  // clipboard or text on it.
  std::optional<std::string> clipboard_text();

  // The tab row.
  void tabs();

  // Applies one message, as `logic` does for each message it drains; `now` is the frame's instant.
  void handle(Update update, Instant now);
  void on_action(const TrayAction& action, Instant now);
  void on_event(const transfer::Event& event, Instant now);
  void on_finished(update::Finished finished, Instant now);

  // Transfers. At most one runs at a time; while one runs these do nothing.
  void send(std::vector<std::filesystem::path> paths);
  void receive();
  void pick_and_send(bool folder);
  // Makes the transfer's future from the event callback and the stop signal.
  using MakeTransfer = std::function<asio::awaitable<Outcome<std::optional<std::filesystem::path>>>(
      transfer::EventCallback, transfer::StopSignal)>;
  // Runs the transfer as one task on the runtime: its events become `Update::Event`s and its
  // end exactly one `Update::Finished`. Returns the stop signal's sending half.
  oneshot::Sender<std::monostate> start(MakeTransfer make);

  // A desktop notification, shown only while the window is away or unfocused; never waits and
  // never fails.
  void notify(const std::string& summary, std::string body);

  // The transfer rate over the recent samples, in bytes per second; none while unknown.
  std::optional<double> speed() const;

  // Whether a share may start with the current allow-list choice; sets or clears the notice.
  bool who_is_ready();
  // Moves the addresses typed in `email_text` into `allow_list`, skipping ones already there;
  // with `final` false a last piece still being typed stays in the entry.
  void add_emails(bool final);
  // Appends each address that `allow_list` does not hold yet.
  void keep_addresses(std::vector<std::string> addresses);

  // Account actions. Each starts one task that reports back only through an `Update`.
  void sign_in(SignInPage page);
  void cancel_sign_in();
  void send_code();
  void sign_in_with_code();
  void refresh_account();
  void delete_account();
  void sign_out();
  // Draws the tray panel at `panel_anchor`.
  void tray_panel();

  // The views of the central panel.
  void sign_in_view(ImVec2 button_size);
  void sign_in_waiting(const std::optional<std::pair<std::string, std::string>>& code_and_page);
  void sign_in_waiting_bottom();
  void account_view();
  void send_idle();
  void receive_idle();
  void hashing_view();
  void sharing_view();
  void receiving_view();
  void done_view();
  void failed_view();

  // Pieces the views share.
  void who_can_download();
  void relay_switch();
  void sharing_head(bool everything, uint64_t receivers);
  // The rate, time-left and finish-time texts of the statistics grid.
  std::array<std::string, 3> stats(bool paused) const;
  // The statistics cell of the route.
  look::StatCell route_cell() const;
  // Fires the stop signal once and marks the transfer as stopping.
  void stop_transfer();

  // --- Shared machinery ---
  Shell& context;
  std::shared_ptr<Repainter> repainter;
  Runtime runtime;
  mpsc::Sender<Update> tx;
  mpsc::Receiver<Update> rx;
  Poster post;
  std::optional<Clipboard> clipboard;
  std::optional<oneshot::Sender<std::monostate>> stop;
  Notify retry_now;
  std::shared_ptr<std::atomic<bool>> relay = std::make_shared<std::atomic<bool>>(false);
  // The library's two transfers; tests put their own in.
  TransferCalls calls = library_calls();
  // The native file or folder picker: the chosen paths, none when cancelled. GUI thread, modal.
  std::function<std::optional<std::vector<std::filesystem::path>>(bool folder)> pick;
  // The native folder chooser for the save folder, opening in `start`; none when cancelled.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& start)> pick_save_dir;
  // Opens a web page in the browser.
  std::function<void(const std::string& url)> open_url;
  // Hands an allowed notification on; by default to a blocking task that shows it.
  std::function<void(std::string summary, std::string body)> notifier;
  // What the tray shows, worked out at the end of every frame.
  StatusSummary status;
  // The tray icon and its menu; none where the desktop has no tray.
  std::optional<Tray> tray;

  // --- Transfer state ---
  Phase phase = phase::Idle{};
  bool busy = false;
  bool stopping = false;
  bool receiving = false;
  std::optional<std::pair<std::vector<std::filesystem::path>, std::string>> sharing;
  std::optional<std::array<uint64_t, 3>> progress;  // done, total, files
  std::optional<uint64_t> progress_base;
  Samples samples;
  Instant started = std::chrono::steady_clock::now();
  Route route = Route::none_yet;
  std::optional<Instant> copied_at;

  // --- Account state ---
  bool signed_in = false;
  std::optional<transfer::account::Account> account;
  std::optional<SigningIn> signing_in;
  bool code_sent = false;
  bool code_requested = false;
  bool request_pending = false;
  bool deleting = false;
  Confirm delete_confirm = Confirm::unset;
  std::array<void*, 2> logos{};  // "google", "apple"

  // --- View and window state ---
  int tab = SEND;
  std::string ticket_text;
  std::filesystem::path save_dir;
  std::vector<std::string> allow_list;
  std::string email_text;
  bool only_listed = false;
  std::string sign_in_email;
  std::string sign_in_code;
  std::optional<std::string> notice;
  bool hidden = false;
  bool notify_enabled = false;
  bool quitting = false;
  std::optional<Anchor> panel_anchor;
  std::optional<Instant> panel_closed;
  PanelFocus panel_focus = PanelFocus::unset;
  float panel_height = 200.0f;
  float footer_height = 60.0f;
};

// The save folder at start: the stored one when it is an existing folder, else "Downloads" in
// the home folder when that exists, else the home folder (empty without one).
std::filesystem::path choose_save_dir(const std::optional<std::string>& stored, const std::optional<std::string>& home);

// The name a share goes by: the item's own name for one item, else "Kivo Transfer" with the
// local date and time of `now`, like "Kivo Transfer 2026-03-01 14.05.09".
std::string share_name(const std::vector<std::filesystem::path>& paths, std::chrono::system_clock::time_point now);

// Only exactly "true" switches the relay on.
bool stored_relay(const std::optional<std::string>& stored);

}  // namespace kivo::gui
