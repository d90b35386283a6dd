// `kivo_gui`: the desktop program. Sets the clock format's locale, switches on the connection log
// when asked, and runs the window shell with the application until the window closes.
#include "desktop/src/gui/app.hpp"
#include "desktop/src/gui/shell.hpp"
#include "transfer/src/lib/settings.hpp"

#include <clocale>
#include <iostream>
#include <string_view>

namespace kivo::assets {
extern const std::span<const unsigned char> icon_png;
}

namespace kivo::gui {

int main(int argc, char** argv) {
  // Clock times follow the user's locale; nothing else does.
  std::setlocale(LC_TIME, "");
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-v" || arg == "--verbose") {
      transfer::verbose();
      break;
    }
  }
  const WindowOptions options{
      .title = TITLE,
      .width = 480,
      .height = 600,
      .min_width = 420,
      .min_height = 540,
      .icon_png = assets::icon_png,
      .app_id = APP_ID,
  };
  auto result = run_native(options, [](Shell& shell, Storage* storage) -> std::unique_ptr<ShellApp> {
    return App::create(shell, storage);
  });
  if (!result) {
    std::cerr << "Error: " << result.error() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace kivo::gui

int main(int argc, char** argv) { return kivo::gui::main(argc, argv); }
