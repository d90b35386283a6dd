// The tray panel arrives with the tray; until then its entry point draws nothing.
#include "desktop/src/gui/app.hpp"

namespace kivo::gui {

void App::tray_panel() {}

}  // namespace kivo::gui
