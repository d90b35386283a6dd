#pragma once
// The window shell: what the application sees of the native window and the toolkit. One `Shell`
// per program; the GLFW implementation is `run_native`, tests use a fake. Everything here is for
// the GUI thread except `Repainter`, which any thread may use.
#include "desktop/src/gui/storage.hpp"
#include "desktop/src/gui/texture.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kivo::gui {

// Asks the shell to draw another frame, now or later. Safe from any thread; cheap to call often.
class Repainter {
public:
  using Clock = std::chrono::steady_clock;

  // `wake` interrupts the shell's wait for events (glfwPostEmptyEvent); any thread calls it.
  explicit Repainter(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

  void request();
  void request_after(Clock::duration delay);

  // For the shell: whether a frame is due at `now` (clears what it consumed) and when the next
  // timed request falls due.
  bool take_due(Clock::time_point now);
  std::optional<Clock::time_point> next_deadline() const;

private:
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  bool now_ = false;
  std::optional<Clock::time_point> deadline_;  // the earliest pending timed request
};

class Shell {
public:
  virtual ~Shell() = default;

  // Frames completed since start, counting every window of the program.
  virtual uint64_t frame_count() const = 0;

  // This frame's input of the main window.
  virtual bool close_requested() const = 0;
  // Paths dropped on the main window since the last frame, in the order reported; taken once.
  virtual std::vector<std::filesystem::path> take_dropped_files() = 0;
  // Whether files are being dragged over the main window.
  virtual bool hovering_files() const = 0;
  // Whether the main window has the keyboard focus.
  virtual bool focused() const = 0;

  // Commands to the main window, carried out after the frame.
  virtual void cancel_close() = 0;
  virtual void close() = 0;
  virtual void minimise() = 0;
  virtual void set_visible(bool visible) = 0;
  virtual void restore() = 0;
  virtual void focus() = 0;
  // Captures the main window after this frame is drawn and calls `done` with the pixels (RGBA,
  // rows top to bottom) on the GUI thread. Nothing is called when the capture fails.
  virtual void screenshot(std::function<void(const Image&)> done) = 0;

  virtual std::shared_ptr<Repainter> repainter() = 0;

  // The system clipboard; none when it holds no text or cannot be read.
  virtual std::optional<std::string> clipboard_text() = 0;
  virtual void set_clipboard_text(const std::string& text) = 0;

  // Registers an image with the toolkit; returns its texture handle.
  virtual void* upload_texture(const Image& image) = 0;
};

// What the shell calls on the application.
class ShellApp {
public:
  virtual ~ShellApp() = default;
  // Once per frame, before `ui`.
  virtual void logic(Shell& shell) = 0;
  // Draws the main window's content.
  virtual void ui(Shell& shell) = 0;
  // Stores the settings; called every `auto_save_interval` and when the program ends.
  virtual void save(Storage& storage) = 0;
  // Called once after the loop has ended and the last save is done.
  virtual void on_exit() = 0;

  virtual std::chrono::seconds auto_save_interval() const { return std::chrono::seconds(30); }
  // Straight RGBA in 0..1, under everything the application draws.
  virtual std::array<float, 4> clear_colour() const { return {0, 0, 0, 1}; }
  // Whether the toolkit's own memory (window and widget state) is kept between runs.
  virtual bool persist_toolkit_memory() const { return true; }
};

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::span<const unsigned char> icon_png;
  // The window class on X11 and the name of the storage folder (lower-cased).
  std::string app_id;
};

// Builds the application once the window and the toolkit are up. The storage is missing when
// there is no data folder.
using AppFactory = std::function<std::unique_ptr<ShellApp>(Shell& shell, Storage* storage)>;

// Opens the main window, runs the application until the window closes, saves a last time, calls
// `on_exit` and tears everything down. Fails with a text when there is no display or no OpenGL 3;
// an exception from the factory or a frame ends the loop and becomes the error.
std::expected<void, std::string> run_native(const WindowOptions& options, const AppFactory& create);

}  // namespace kivo::gui
