#pragma once
// Pictures built into the program, decoded and handed to the toolkit.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kivo::gui {

class Shell;

// An RGBA image, 8 bits a channel, straight alpha, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// Decodes a PNG; throws std::runtime_error naming `name` when it is not one. The pictures are
// part of the build, so a failure is a defect of the build, not of the user's input.
Image decode_png(const std::string& name, std::span<const unsigned char> png);

// Decodes the PNG and registers it with the toolkit as a texture (linear filtering, clamped
// edges, no mipmaps). Returns the toolkit's handle. GUI thread.
void* texture(Shell& shell, const std::string& name, std::span<const unsigned char> png);

}  // namespace kivo::gui
