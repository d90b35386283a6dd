#pragma once
#include <filesystem>
#include <string>

namespace kivo::gui {

// Opens the folder holding `path` in the desktop's file manager ("xdg-open" on its parent, or
// on `path` itself when it has no parent). Returns at once; a helper thread waits for the
// program, so no exited child is left unreaped. Every failure is ignored. GUI thread.
void reveal(const std::filesystem::path& path);

// Starts "xdg-open" on `target` (a folder or a web address the caller has checked) without
// waiting for it; a helper thread reaps it. Every failure is ignored.
void xdg_open(std::string target);

}  // namespace kivo::gui
