#pragma once
// The one screenshot of every run: the main window's raw pixels in /tmp. The picture may show a
// ticket or e-mail addresses, so the file is created new and private, never through a link.
#include "desktop/src/gui/texture.hpp"

#include <cstdint>
#include <filesystem>

namespace kivo::gui {

// The frame count at which the screenshot is taken.
inline constexpr uint64_t SCREENSHOT_FRAME = 20;

// "/tmp/kivo-shot-{width}x{height}.rgba".
std::filesystem::path screenshot_path(int width, int height);

// Writes the image's RGBA bytes to `path`, a new file of mode 0600. When anything exists there
// already (a file, a link of any kind, even a dangling one), nothing is written, followed or
// replaced. A failed write removes the partial file. Returns whether the file was written.
bool write_screenshot(const std::filesystem::path& path, const Image& image);

}  // namespace kivo::gui
