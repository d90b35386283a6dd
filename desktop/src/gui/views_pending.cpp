// The parts of the application that the account tasks, the idle and transfer views and the tray
// panel bring. Until each arrives, its entry point here keeps the frame whole: the views draw
// nothing, and the allow-list check knows only whether a list is needed and given.
#include "desktop/src/gui/app.hpp"

namespace kivo::gui {

void App::refresh_account() {}

bool App::who_is_ready() {
  if (!only_listed) return true;
  if (allow_list.empty()) notice = "Add at least one email, or choose Anyone with the ticket.";
  else notice.reset();
  return !notice;
}

void App::tray_panel() {}

void App::sign_in_view(ImVec2) {}
void App::sign_in_waiting(const std::optional<std::pair<std::string, std::string>>&) {}
void App::sign_in_waiting_bottom() {}
void App::account_view() {}
void App::send_idle() {}
void App::receive_idle() {}
void App::hashing_view() {}
void App::sharing_view() {}
void App::receiving_view() {}
void App::done_view() {}
void App::failed_view() {}

}  // namespace kivo::gui
