// The per-frame logic: the messages of background tasks, the tray and the tray panel applied in
// arrival order, then the status summary, the tray panel and the next timed frame.
#include "desktop/src/gui/app.hpp"
#include "blobs/src/ticket.hpp"

#include <cctype>
#include <string_view>

namespace kivo::gui {

namespace {

// A second toggle this soon after the panel closed is the click that closed it (the panel loses
// focus to the tray icon first), so it must not open the panel again.
constexpr auto PANEL_REOPEN_GUARD = std::chrono::milliseconds(300);
constexpr auto BUSY_REPAINT = std::chrono::seconds(1);

// The sign-in page comes from the service's answer; only a web address goes to the opener, which
// would otherwise open local files, other programs' schemes or read a leading "-" as an option.
bool is_web_address(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  return starts("https://") || starts("http://");
}

template <class... F> struct Overloaded : F... {
  using F::operator()...;
};
template <class... F> Overloaded(F...) -> Overloaded<F...>;

}  // namespace

void App::logic(Shell& shell) {
  notify_enabled = hidden || !shell.focused();
  const Instant now = std::chrono::steady_clock::now();
  while (auto message = rx.try_recv()) handle(std::move(*message), now);
  status = summarize(*this, now, std::chrono::system_clock::now());
  if (tray) tray->update(status.title, status.detail, static_cast<uint8_t>(status.menu));
  if (panel_anchor) tray_panel();
  if (busy) repainter->request_after(BUSY_REPAINT);
}

void App::handle(Update update, Instant now) {
  std::visit(Overloaded{
                 [&](update::Event& m) { on_event(m.event, now); },
                 [&](update::Finished& m) { on_finished(std::move(m), now); },
                 [&](update::Action& m) { on_action(m.action, now); },
                 [&](update::AccountLoaded& m) {
                   // A failed fetch keeps the last known account.
                   if (!m.result) return;
                   signed_in = m.result->has_value();
                   account = std::move(*m.result);
                 },
                 [&](update::SignInCode& m) {
                   if (open_url && is_web_address(m.page)) open_url(m.page);
                   // A code for a sign-in that was cancelled meanwhile is dropped.
                   if (signing_in) signing_in->code_and_page.emplace(std::move(m.code), std::move(m.page));
                 },
                 [&](update::SignedIn& m) {
                   signing_in.reset();
                   request_pending = false;
                   if (m.result) {
                     signed_in = true;
                     code_sent = false;
                     sign_in_code.clear();
                     refresh_account();
                   } else {
                     notice = "Couldn't sign in: " + m.result.error();
                   }
                 },
                 [&](update::CodeSent& m) {
                   request_pending = false;
                   if (m.result) {
                     code_sent = true;
                     sign_in_code.clear();
                   } else {
                     notice = m.result.error();
                   }
                 },
                 [&](update::Deleted& m) {
                   deleting = false;
                   if (m.result) {
                     signed_in = false;
                     account.reset();
                     notice = "Your account is deleted.";
                   } else {
                     notice = "Couldn't delete your account: " + m.result.error();
                   }
                 },
             },
             update);
}

void App::on_action(const TrayAction& action, Instant now) {
  std::visit(Overloaded{
                 [&](const tray_action::Show&) { show(); },
                 [&](const tray_action::SignIn&) { show(); },
                 [&](const tray_action::Copy&) {
                   if (const auto* sharing = std::get_if<phase::Sharing>(&phase)) copy(sharing->ticket);
                 },
                 [&](const tray_action::Stop&) {
                   if (!stop) return;
                   oneshot::Sender<std::monostate> sender = std::move(*stop);
                   stop.reset();
                   (void)sender.send(std::monostate{});
                   stopping = true;
                 },
                 [&](const tray_action::Retry&) {
                   retry_now.notify_waiters();
                   if (auto* retrying = std::get_if<phase::Retrying>(&phase)) retrying->retry_at = now;
                 },
                 [&](const tray_action::SendFiles&) {
                   show();
                   pick_and_send(false);
                 },
                 [&](const tray_action::SendFolder&) {
                   show();
                   pick_and_send(true);
                 },
                 [&](const tray_action::ReceiveClipboard&) {
                   show();
                   const std::optional<std::string> text = clipboard_text();
                   if (text && blobs::BlobTicket::parse(*text)) {
                     ticket_text = *text;
                     receive();
                   } else {
                     tab = RECEIVE;
                     notice = "There's no ticket on the clipboard. Copy the whole ticket and try again.";
                   }
                 },
                 [&](const tray_action::TogglePanel& toggle) {
                   const bool just_closed = panel_closed && now - *panel_closed < PANEL_REOPEN_GUARD;
                   if (panel_anchor || just_closed) panel_anchor.reset();
                   else panel_anchor = toggle.anchor;
                   panel_focus = PanelFocus::unset;
                 },
                 [&](const tray_action::Quit&) {
                   quitting = true;
                   context.close();
                 },
             },
             action);
}

}  // namespace kivo::gui
