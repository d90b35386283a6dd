#pragma once
#include <filesystem>

namespace kivo::gui {

// Opens the folder holding `path` in the desktop's file manager ("xdg-open" on its parent, or
// on `path` itself when it has no parent). Returns at once; a helper thread waits for the
// program, so no exited child is left unreaped. Every failure is ignored. GUI thread.
void reveal(const std::filesystem::path& path);

}  // namespace kivo::gui
