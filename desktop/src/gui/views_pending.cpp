// The parts of the application that the per-frame logic, the transfer and account tasks and the
// views bring. Until each arrives, its entry point here keeps the frame whole: messages are
// drained so that the channel does not grow, and the views draw nothing.
#include "desktop/src/gui/app.hpp"

namespace kivo::gui {

void App::logic(Shell& shell) {
  notify_enabled = hidden || !shell.focused();
  while (rx.try_recv()) {
  }
  if (busy) repainter->request_after(std::chrono::seconds(1));
}

void App::send(std::vector<std::filesystem::path>) {}
void App::refresh_account() {}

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
