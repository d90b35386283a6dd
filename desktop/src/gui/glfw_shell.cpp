// The window shell on GLFW and OpenGL 3 with Dear ImGui's backends. The GLFW callbacks are
// installed here rather than by the ImGui backend, so that each window can make its own ImGui
// context current before forwarding, and so that every event also schedules frames.
#include "desktop/src/gui/shell.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

namespace kivo::gui {

namespace {

// ImGui settles layout and hover states one frame after the input that changed them, so each
// event is followed by a few frames before the shell sleeps again.
constexpr int FRAMES_AFTER_INPUT = 3;
constexpr const char* TOOLKIT_MEMORY_KEY = "imgui";

// Holds the latest GLFW error text, because GLFW reports errors through a callback while
// run_native needs the words after a call has failed.
std::string& last_glfw_error() {
  static std::string text;
  return text;
}

void on_glfw_error(int, const char* description) { last_glfw_error() = description ? description : "unknown error"; }

// The shell for one GLFW window. Callbacks record input and set the number of frames owed, `wait`
// decides whether to draw, and `draw` runs the app. What the app asks of the window during a frame
// is queued and carried out once that frame has been presented.
class NativeShell final : public Shell {
public:
  // The repainter's wake-up posts an empty event, which GLFW allows from any thread; it ends a
  // sleep in `wait` so that a new deadline is looked at.
  NativeShell(GLFWwindow* window, ImGuiContext* context)
      : window_(window), context_(context),
        repainter_(std::make_shared<Repainter>([] { glfwPostEmptyEvent(); })) {}

  // Deleting textures needs the OpenGL context, so the shell must be destroyed before the window
  // is.
  ~NativeShell() override {
    for (GLuint id : textures_) glDeleteTextures(1, &id);
  }

  uint64_t frame_count() const override { return frames_; }
  bool close_requested() const override { return close_requested_; }
  // Hands the list over and leaves an empty one, so each drop is reported once.
  std::vector<std::filesystem::path> take_dropped_files() override { return std::exchange(dropped_, {}); }
  bool hovering_files() const override { return false; }  // GLFW 3.3 reports drops, not drags
  bool focused() const override { return glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0; }

  void cancel_close() override { commands_.push_back(Command::cancel_close); }
  void close() override { commands_.push_back(Command::close); }
  void minimise() override { commands_.push_back(Command::minimise); }
  void set_visible(bool visible) override { commands_.push_back(visible ? Command::show : Command::hide); }
  void restore() override { commands_.push_back(Command::restore); }
  void focus() override { commands_.push_back(Command::focus); }
  // The callback runs in `draw` after the frame is rendered. It is discarded without being called
  // when the framebuffer has no area or the pixels cannot be read.
  void screenshot(std::function<void(const Image&)> done) override { screenshots_.push_back(std::move(done)); }

  std::shared_ptr<Repainter> repainter() override { return repainter_; }

  std::optional<std::string> clipboard_text() override {
    const char* text = glfwGetClipboardString(window_);
    if (!text) return std::nullopt;
    return std::string(text);
  }
  void set_clipboard_text(const std::string& text) override { glfwSetClipboardString(window_, text.c_str()); }

  // Expects tightly packed RGBA, four bytes per pixel. The result is the OpenGL texture name
  // widened to a pointer, not an address to dereference; the shell keeps ownership and deletes the
  // texture in its destructor.
  void* upload_texture(const Image& image) override {
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, 0x812F /* GL_CLAMP_TO_EDGE */);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, 0x812F);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.rgba.data());
    textures_.push_back(id);
    return reinterpret_cast<void*>(static_cast<intptr_t>(id));
  }

  // --- the loop's side ---

  void input_arrived() { frames_wanted_ = FRAMES_AFTER_INPUT; }

  // GLFW takes plain function pointers, so the lambdas capture nothing and find the shell through
  // the window's user pointer. That pointer is set first, and the shell must stay at the same
  // address while events can arrive.
  void install_callbacks() {
    glfwSetWindowUserPointer(window_, this);
    glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int focused) {
      self(w).forward([&] { ImGui_ImplGlfw_WindowFocusCallback(w, focused); });
    });
    glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int entered) {
      self(w).forward([&] { ImGui_ImplGlfw_CursorEnterCallback(w, entered); });
    });
    // ImGui 1.86 reads the pointer position itself each frame; the event only wakes the loop.
    glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double, double) { self(w).input_arrived(); });
    glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int button, int action, int mods) {
      self(w).forward([&] { ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods); });
    });
    glfwSetScrollCallback(window_, [](GLFWwindow* w, double x, double y) {
      self(w).forward([&] { ImGui_ImplGlfw_ScrollCallback(w, x, y); });
    });
    glfwSetKeyCallback(window_, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
      self(w).forward([&] { ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods); });
    });
    glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int c) {
      self(w).forward([&] { ImGui_ImplGlfw_CharCallback(w, c); });
    });
    glfwSetDropCallback(window_, [](GLFWwindow* w, int count, const char** paths) {
      NativeShell& shell = self(w);
      // GLFW's path array lives only until the callback returns, so each path is copied.
      for (int i = 0; i < count; ++i) shell.dropped_.emplace_back(paths[i]);
      shell.input_arrived();
    });
    glfwSetWindowCloseCallback(window_, [](GLFWwindow* w) {
      // GLFW has already set the window's close flag here. The frames now owed make the loop draw
      // before it tests that flag again, which gives the app one frame in which to call
      // `cancel_close`.
      self(w).close_requested_ = true;
      self(w).input_arrived();
    });
    glfwSetWindowRefreshCallback(window_, [](GLFWwindow* w) { self(w).input_arrived(); });
    glfwSetFramebufferSizeCallback(window_, [](GLFWwindow* w, int, int) { self(w).input_arrived(); });
    glfwSetWindowIconifyCallback(window_, [](GLFWwindow* w, int) { self(w).input_arrived(); });
  }

  // Waits for input or a due repaint; returns whether a frame should be drawn now.
  bool wait(std::chrono::steady_clock::time_point next_save) {
    using Clock = std::chrono::steady_clock;
    // With frames still owed the loop must not sleep, so events are only polled. Otherwise it
    // sleeps until the earlier of the next save and the next repaint: with a save 20 s away and a
    // repaint due in 250 ms, it waits 250 ms at most.
    if (frames_wanted_ > 0) {
      glfwPollEvents();
    } else {
      Clock::time_point until = next_save;
      if (auto deadline = repainter_->next_deadline()) until = std::min(until, *deadline);
      const double seconds = std::chrono::duration<double>(until - Clock::now()).count();
      // A moment already past gives zero or a negative number, which is no valid timeout, so that
      // case polls.
      if (seconds > 0) glfwWaitEventsTimeout(seconds);
      else glfwPollEvents();
    }
    const bool due = repainter_->take_due(Clock::now());
    // One event sets the count to 3, so three calls in a row return true, taking it to 2, 1 and 0,
    // before the loop may sleep again.
    if (frames_wanted_ > 0) {
      --frames_wanted_;
      return true;
    }
    return due;
  }

  void draw(ShellApp& app) {
    ImGui::SetCurrentContext(context_);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    // `logic` runs before `ui` in the same ImGui frame, so the views draw state that already
    // includes the messages just applied.
    app.logic(*this);
    app.ui(*this);
    // A widget being dragged or typed into keeps the frames coming.
    if (ImGui::IsAnyItemActive()) frames_wanted_ = std::max(frames_wanted_, 1);
    ImGui::Render();

    int width = 0, height = 0;
    glfwGetFramebufferSize(window_, &width, &height);
    glViewport(0, 0, width, height);
    const auto clear = app.clear_colour();
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // Must come before the swap, after which the back buffer's contents are undefined.
    if (!screenshots_.empty()) capture(width, height);
    glfwSwapBuffers(window_);

    ++frames_;
    // Cleared only after the app has run, so a close request is visible to it during that frame
    // and not in later ones.
    close_requested_ = false;
    apply_commands();
  }

private:
  enum class Command { cancel_close, close, minimise, show, hide, restore, focus };

  static NativeShell& self(GLFWwindow* window) {
    return *static_cast<NativeShell*>(glfwGetWindowUserPointer(window));
  }

  // ImGui's backend callbacks act on the current context, so this window's context is made current
  // for the call and the previous one restored. If none was current, this window's stays.
  template <class F> void forward(F&& f) {
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(context_);
    f();
    ImGui::SetCurrentContext(previous ? previous : context_);
    input_arrived();
  }

  void capture(int width, int height) {
    auto callbacks = std::exchange(screenshots_, {});
    if (width <= 0 || height <= 0) return;
    // The width is widened to size_t first so that the product is not computed in int; 800 by 600
    // gives 1,920,000 bytes.
    Image image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
    if (glGetError() != GL_NO_ERROR) return;
    // OpenGL counts rows from the bottom.
    const size_t row = static_cast<size_t>(width) * 4;
    std::vector<uint8_t> swap(row);
    // Swaps row y with row height - 1 - y up to the middle. With 5 rows, 0 trades with 4 and 1
    // with 3, while row 2 stays in place.
    for (int y = 0; y < height / 2; ++y) {
      uint8_t* top = image.rgba.data() + row * y;
      uint8_t* bottom = image.rgba.data() + row * (height - 1 - y);
      std::memcpy(swap.data(), top, row);
      std::memcpy(top, bottom, row);
      std::memcpy(bottom, swap.data(), row);
    }
    for (auto& done : callbacks) done(image);
  }

  void apply_commands() {
    // The queue is emptied before it is worked through, and commands run in the order they were
    // asked for: if one frame asks for both `cancel_close` and `close`, the later one wins.
    for (Command command : std::exchange(commands_, {})) {
      switch (command) {
        case Command::cancel_close: glfwSetWindowShouldClose(window_, GLFW_FALSE); break;
        // Only sets the flag that the main loop tests, so the loop ends after the current frame
        // and the final save still runs.
        case Command::close: glfwSetWindowShouldClose(window_, GLFW_TRUE); break;
        case Command::minimise: glfwIconifyWindow(window_); break;
        case Command::show: glfwShowWindow(window_); break;
        case Command::hide: glfwHideWindow(window_); break;
        case Command::restore: glfwRestoreWindow(window_); break;
        case Command::focus: glfwFocusWindow(window_); break;
      }
    }
  }

  // The window and the ImGui context are borrowed; run_native creates and destroys them.
  GLFWwindow* window_;
  ImGuiContext* context_;
  std::shared_ptr<Repainter> repainter_;
  uint64_t frames_ = 0;
  int frames_wanted_ = FRAMES_AFTER_INPUT;  // the first frames lay the window out
  bool close_requested_ = false;            // since the last frame
  std::vector<std::filesystem::path> dropped_;
  std::vector<Command> commands_;
  std::vector<std::function<void(const Image&)>> screenshots_;
  std::vector<GLuint> textures_;
};

// An empty `png` leaves the default icon. GLFW copies the pixels during the call, so the decoded
// image may go out of scope afterwards.
void set_icon(GLFWwindow* window, std::span<const unsigned char> png) {
  if (png.empty()) return;
  Image icon = decode_png("icon", png);
  GLFWimage image{icon.width, icon.height, icon.rgba.data()};
  glfwSetWindowIcon(window, 1, &image);
}

}  // namespace

// Runs the whole life of the window: sets up GLFW, OpenGL and ImGui, creates the app, loops until
// the close flag is set, then saves and tears everything down in reverse. An exception from the
// app or its factory becomes the returned error text, and the teardown still takes place.
std::expected<void, std::string> run_native(const WindowOptions& options, const AppFactory& create) {
  glfwSetErrorCallback(on_glfw_error);
  if (!glfwInit()) return std::unexpected("cannot open the window: " + last_glfw_error());

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
  // Shown only once its size limits and icon are set, so that the window manager sees them at once.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (!window) {
    std::string error = "cannot open the window: " + last_glfw_error();
    glfwTerminate();
    return std::unexpected(error);
  }
  glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  // The context must be current before the swap interval is set and before ImGui's OpenGL backend
  // starts. An interval of 1 ties each swap to the display's refresh, which paces the loop while
  // frames are owed.
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);

  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;  // the toolkit's memory goes into the storage instead
  // The shell installs its own callbacks, so the backend must not add any.
  ImGui_ImplGlfw_InitForOpenGL(window, /*install_callbacks=*/false);
  ImGui_ImplOpenGL3_Init("#version 130");

  // Without a data folder this stays empty: the app is given a null storage and `save` does
  // nothing.
  std::optional<Storage> storage;
  if (auto folder = data_dir(options.app_id)) storage = Storage::open(*folder);

  std::expected<void, std::string> result;
  {
    // The inner scope destroys the shell, and with it the textures, while the OpenGL context still
    // exists.
    NativeShell shell(window, context);
    shell.install_callbacks();
    std::unique_ptr<ShellApp> app;
    try {
      set_icon(window, options.icon_png);
      app = create(shell, storage ? &*storage : nullptr);
      glfwShowWindow(window);
      if (storage && app->persist_toolkit_memory())
        if (auto memory = storage->get(TOOLKIT_MEMORY_KEY)) ImGui::LoadIniSettingsFromMemory(memory->data(), memory->size());

      // The app's values and the toolkit's layout are both written to the storage before the one
      // flush.
      const auto save = [&] {
        if (!storage) return;
        app->save(*storage);
        if (app->persist_toolkit_memory()) storage->set(TOOLKIT_MEMORY_KEY, ImGui::SaveIniSettingsToMemory());
        storage->flush();
      };
      auto next_save = std::chrono::steady_clock::now() + app->auto_save_interval();
      while (!glfwWindowShouldClose(window)) {
        const bool draw = shell.wait(next_save);
        // Checked on every wake-up, whether or not a frame is due, so an idle window saves too.
        // The next interval counts from the end of the save.
        if (std::chrono::steady_clock::now() >= next_save) {
          save();
          next_save = std::chrono::steady_clock::now() + app->auto_save_interval();
        }
        if (draw) shell.draw(*app);
      }
      // Settings are stored before `on_exit`, which may wait several seconds for a running
      // transfer to end.
      save();
      app->on_exit();
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
    // The app goes first because it keeps a reference to the shell.
    app.reset();
  }

  // The backends shut down before the ImGui context they belong to, and the OpenGL one while the
  // window's context is still alive.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(context);
  glfwDestroyWindow(window);
  glfwTerminate();
  return result;
}

}  // namespace kivo::gui
