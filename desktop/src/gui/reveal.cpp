#include "desktop/src/gui/reveal.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

extern char** environ;

namespace kivo::gui {

void xdg_open(std::string target) {
  // xdg-open may wait for the program it starts, so the wait for it is no business of the GUI
  // thread. posix_spawn instead of fork: safe in a program with many threads.
  std::thread([target = std::move(target)]() mutable {
    std::string program = "xdg-open";
    char* argv[] = {program.data(), target.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void reveal(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  xdg_open(parent.empty() ? path.native() : parent.native());
}

}  // namespace kivo::gui
