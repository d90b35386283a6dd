/*
 * Maps the open tab and the transfer's phase to one view, by first replacing the phase with Idle
 * on a tab the transfer doesn't belong to.
 */
#include "desktop/src/gui/view_choice.hpp"

#include "desktop/src/gui/app.hpp"

namespace kivo::gui {

View choose_view(int tab, bool receiving, const Phase& phase) {
  const int transfer_tab = receiving ? RECEIVE : SEND;
  // While a receive runs, the Send tab gets Idle here and so ends at send_idle.
  const Phase shown = tab == transfer_tab ? phase : Phase{phase::Idle{}};
  return std::visit(
      [&](const auto& p) -> View {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, phase::Idle>) {
          return tab == SEND ? View::send_idle : tab == RECEIVE ? View::receive_idle : View::account;
        } else if constexpr (std::is_same_v<P, phase::Hashing>) {
          return View::hashing;
        } else if constexpr (std::is_same_v<P, phase::Sharing>) {
          return View::sharing;
        } else if constexpr (std::is_same_v<P, phase::Connecting> || std::is_same_v<P, phase::Receiving> ||
                             std::is_same_v<P, phase::Retrying>) {
          return View::receiving;
        } else if constexpr (std::is_same_v<P, phase::Done>) {
          return View::done;
        } else {
          // Catches each phase not named above, so a newly added one compiles and shows as failed.
          return View::failed;
        }
      },
      shown);
}

}  // namespace kivo::gui
