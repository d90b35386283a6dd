#pragma once
// Which view the central panel shows, from the tab, the kind of the last transfer and its phase.
#include "desktop/src/gui/phase.hpp"

namespace kivo::gui {

enum class View { send_idle, receive_idle, account, hashing, sharing, receiving, done, failed };

// A transfer shows on the tab of its kind (Send for a share, Receive for a receive); every other
// tab shows its idle form, and the Account tab always the account view.
View choose_view(int tab, bool receiving, const Phase& phase);

}  // namespace kivo::gui
