#include "transfer/src/lib/send_folder.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::transfer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "kivo-send-";

// One share per process owns the folder of that process's id.
std::atomic<bool> folder_taken{false};

fs::path temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

// A real folder (not a link) owned by this user.
bool ours(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

void remove_tree(const fs::path& path) {
  std::error_code ec;
  // remove_all removes a link itself, never what it points to, at every level.
  fs::remove_all(path, ec);
}

}  // namespace

fs::path SendFolder::path_for(pid_t pid) { return temp_dir() / (std::string(kPrefix) + std::to_string(pid)); }

size_t SendFolder::sweep_stale(const fs::path& temp) {
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    std::string_view digits = std::string_view(name).substr(kPrefix.size());
    pid_t pid = 0;
    auto [end_of_number, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (err != std::errc() || end_of_number != digits.data() + digits.size() || pid <= 0) continue;
    if (pid == ::getpid() || !ours(it->path()) || !process_gone(pid)) continue;
    remove_tree(it->path());
    ++removed;
  }
  return removed;
}

Outcome<SendFolder> SendFolder::create() {
  if (folder_taken.exchange(true)) return fail("another share is running in this program");
  struct Release {
    bool keep = false;
    ~Release() {
      if (!keep) folder_taken = false;
    }
  } release;

  const fs::path temp = temp_dir();
  sweep_stale(temp);
  const fs::path path = path_for(::getpid());
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    if (err != EEXIST)
      return std::unexpected(Error(io::Error::from_errno(err)).context("cannot create the temporary folder " + path.string()));
    // Left by an earlier process with our id (ids are reused) or by a share of ours that was
    // killed. A link or someone else's entry is never followed or reused.
    if (!ours(path)) return fail(path.string() + " exists and is not a folder of ours; remove it and try again");
    remove_tree(path);
    if (::mkdir(path.c_str(), 0700) != 0)
      return std::unexpected(
          Error(io::Error::from_errno(errno)).context("cannot create the temporary folder " + path.string()));
  }
  // The umask may only take bits away; make sure nothing but the owner may enter.
  if (::chmod(path.c_str(), 0700) != 0 || !ours(path)) {
    remove_tree(path);
    return fail(path.string() + " exists and is not a folder of ours; remove it and try again");
  }
  release.keep = true;
  return SendFolder(path);
}

void SendFolder::remove() {
  if (!path_) return;
  remove_tree(*path_);
  path_.reset();
  folder_taken = false;
}

}  // namespace kivo::transfer
