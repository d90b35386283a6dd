#pragma once
// A window shell without a window, for driving `App` frame by frame: it records the commands the
// application gives and lets a test set the frame's input. Frames run in a real ImGui context
// (fonts built, nothing rendered).
#include "desktop/src/gui/shell.hpp"

#include <imgui.h>

#include <string>
#include <utility>
#include <vector>

namespace kivo::test {

class FakeShell final : public gui::Shell {
public:
  uint64_t frames = 0;
  bool close_request = false;
  bool has_focus = true;
  std::vector<std::filesystem::path> dropped;
  std::vector<std::string> commands;  // in the order given
  std::vector<std::function<void(const gui::Image&)>> screenshots;
  std::optional<std::string> clipboard;
  std::shared_ptr<gui::Repainter> repaint = std::make_shared<gui::Repainter>();

  uint64_t frame_count() const override { return frames; }
  bool close_requested() const override { return close_request; }
  std::vector<std::filesystem::path> take_dropped_files() override { return std::exchange(dropped, {}); }
  bool hovering_files() const override { return false; }
  bool focused() const override { return has_focus; }
  void cancel_close() override { commands.push_back("cancel_close"); }
  void close() override { commands.push_back("close"); }
  void minimise() override { commands.push_back("minimise"); }
  void set_visible(bool visible) override { commands.push_back(visible ? "show" : "hide"); }
  void restore() override { commands.push_back("restore"); }
  void focus() override { commands.push_back("focus"); }
  void screenshot(std::function<void(const gui::Image&)> done) override { screenshots.push_back(std::move(done)); }
  std::shared_ptr<gui::Repainter> repainter() override { return repaint; }
  std::optional<std::string> clipboard_text() override { return clipboard; }
  void set_clipboard_text(const std::string& text) override { clipboard = text; }
  void* upload_texture(const gui::Image&) override { return reinterpret_cast<void*>(++textures); }

  intptr_t textures = 0;
};

// An ImGui context of a 480 x 600 window for the test's lifetime.
class ImGuiFixture {
public:
  ImGuiFixture() : context_(ImGui::CreateContext()) {
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().DisplaySize = {480, 600};
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
  }
  ~ImGuiFixture() { ImGui::DestroyContext(context_); }

  // Call after the fonts were added (the application's look adds them).
  void build_fonts() {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }

  // One frame of `draw` with the pointer at `mouse` and the primary button `down`.
  template <class F> void frame(F&& draw, ImVec2 mouse = {-1, -1}, bool down = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    ImGui::NewFrame();
    draw();
    ImGui::Render();
  }

private:
  ImGuiContext* context_;
};

}  // namespace kivo::test
