/*
 * Decodes an embedded PNG into a pixel buffer that the Image owns and passes it to the shell for
 * upload.
 */
#include "desktop/src/gui/texture.hpp"

#include "desktop/src/gui/shell.hpp"

#include <stb/stb_image.h>

#include <stdexcept>

namespace kivo::gui {

Image decode_png(const std::string& name, std::span<const unsigned char> png) {
  int width = 0, height = 0, channels = 0;
  // Asking for 4 channels gives RGBA whatever the file holds; `channels` only reports the file's
  // own count.
  unsigned char* pixels =
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 4);
  if (!pixels) throw std::runtime_error("the built-in image \"" + name + "\" is not a PNG: " + stbi_failure_reason());
  Image image{width, height, std::vector<uint8_t>(pixels, pixels + static_cast<size_t>(width) * height * 4)};
  stbi_image_free(pixels);
  return image;
}

void* texture(Shell& shell, const std::string& name, std::span<const unsigned char> png) {
  return shell.upload_texture(decode_png(name, png));
}

}  // namespace kivo::gui
