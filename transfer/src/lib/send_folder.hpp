#pragma once
// The private folder of a share's temporary blob store: "kivo-send-<pid>" in the system's
// temporary folder, a real folder of ours with mode 0700. It is never entered through a symbolic
// link, and it is removed (without following links) when the share ends, whichever way. Folders
// that earlier shares of ours left behind when their process was killed are swept first.
#include <filesystem>
#include <optional>
#include <sys/types.h>

#include "base/error_chain.hpp"

namespace kivo::transfer {

class SendFolder {
public:
  // "<temporary folder>/kivo-send-<pid>".
  static std::filesystem::path path_for(pid_t pid);

  // Sweeps stale folders, then creates this process's folder. Fails with "cannot create the
  // temporary folder <path>" (the system error as cause); with "<path> exists and is not a
  // folder of ours; remove it and try again" when the name is taken by a link, a file or a folder
  // of another user; with "another share is running in this program" while one is.
  static Outcome<SendFolder> create();

  SendFolder(SendFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.reset(); }
  SendFolder& operator=(SendFolder&&) = delete;
  ~SendFolder() { remove(); }

  const std::filesystem::path& path() const { return *path_; }
  // Removes the folder and everything in it, following no link; a failure is ignored.
  // Idempotent.
  void remove();

  // Removes every "kivo-send-<pid>" folder of ours in `temp` whose process is gone; entries of
  // other users, links and files are left alone. Returns how many were removed.
  static size_t sweep_stale(const std::filesystem::path& temp);

private:
  explicit SendFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::filesystem::path> path_;
};

}  // namespace kivo::transfer
