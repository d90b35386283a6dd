#include "desktop/src/gui/look/fonts.hpp"

#include <array>
#include <cmath>
#include <filesystem>
#include <map>

namespace kivo::gui::look {

namespace {

constexpr const char* PROPORTIONAL_FILE = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* MONOSPACE_FILE = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// Every size a view asks for: the text styles, the widgets' fixed sizes and the headings.
constexpr std::array PROPORTIONAL_SIZES{12.0f, 13.5f, 14.0f, 16.0f, 18.0f, 20.0f};
constexpr std::array MONOSPACE_SIZES{10.5f, 11.5f, 12.5f, 13.0f, 16.0f, 26.0f, 28.0f, 52.0f};

// Latin with its extensions, Greek and Cyrillic for file names, and the punctuation of the texts
// (the ellipsis, the dashes, the curly quotes, the multiplication sign).
constexpr ImWchar GLYPHS[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x1E00, 0x1EFF,
                              0x2010, 0x205E, 0x20AC, 0x20AC, 0x2190, 0x21FF, 0x2212, 0x2212, 0};

struct Baked {
  std::array<ImFont*, PROPORTIONAL_SIZES.size()> proportional{};
  std::array<ImFont*, MONOSPACE_SIZES.size()> monospace{};
};

// One set per font atlas (each window's context has its own), looked up by the current one.
std::map<const ImFontAtlas*, Baked>& tables() {
  static std::map<const ImFontAtlas*, Baked> all;
  return all;
}

Baked& baked() { return tables()[ImGui::GetIO().Fonts]; }

template <size_t N>
void add_family(const char* file, const std::array<float, N>& sizes, std::array<ImFont*, N>& out) {
  ImGuiIO& io = ImGui::GetIO();
  const bool present = std::filesystem::exists(file);
  for (size_t i = 0; i < N; ++i) {
    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 1;
    if (present) {
      out[i] = io.Fonts->AddFontFromFileTTF(file, sizes[i], &config, GLYPHS);
    } else {
      config.SizePixels = sizes[i];
      out[i] = io.Fonts->AddFontDefault(&config);
    }
  }
}

template <size_t N>
ImFont* nearest(const std::array<float, N>& sizes, const std::array<ImFont*, N>& fonts, float size) {
  size_t best = 0;
  for (size_t i = 1; i < N; ++i) {
    const float d_best = std::fabs(sizes[best] - size);
    const float d = std::fabs(sizes[i] - size);
    if (d < d_best || (d == d_best && sizes[i] > sizes[best])) best = i;
  }
  return fonts[best];
}

}  // namespace

void load_fonts() {
  ImGuiIO& io = ImGui::GetIO();
  Baked* table = &baked();
  *table = Baked{};
  add_family(PROPORTIONAL_FILE, PROPORTIONAL_SIZES, table->proportional);
  add_family(MONOSPACE_FILE, MONOSPACE_SIZES, table->monospace);
  io.FontDefault = font(Family::proportional, BODY);
}

ImFont* font(Family family, float size) {
  Baked& table = baked();
  ImFont* found = family == Family::proportional ? nearest(PROPORTIONAL_SIZES, table.proportional, size)
                                                 : nearest(MONOSPACE_SIZES, table.monospace, size);
  return found ? found : ImGui::GetFont();
}

FontScope::FontScope(Family family, float size) : font_(font(family, size)), old_scale_(font_->Scale) {
  font_->Scale = size / font_->FontSize;
  ImGui::PushFont(font_);
}

FontScope::~FontScope() {
  // Restored before the pop, so that an outer scope of the same font gets its own size back.
  font_->Scale = old_scale_;
  ImGui::PopFont();
}

}  // namespace kivo::gui::look
