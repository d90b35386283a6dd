#include "desktop/src/gui/screenshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kivo::gui {

std::filesystem::path screenshot_path(int width, int height) {
  return "/tmp/kivo-shot-" + std::to_string(width) + "x" + std::to_string(height) + ".rgba";
}

bool write_screenshot(const std::filesystem::path& path, const Image& image) {
  // O_EXCL with O_CREAT fails on any existing entry, links included, without following them.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const uint8_t* data = image.rgba.data();
  size_t left = image.rgba.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());  // ours: created above, and /tmp's sticky bit keeps it ours
  return ok;
}

}  // namespace kivo::gui
