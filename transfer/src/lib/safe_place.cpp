#include "transfer/src/lib/safe_place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::transfer {

namespace {

// A file descriptor closed with the object.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

std::unexpected<io::Error> os_failure(std::string_view what, const std::filesystem::path& path) {
  return std::unexpected(io::Error::from_errno(errno, std::string(what) + " " + path.string()));
}

// The names of `target` after the components of `dest`; none when `target` does not start with
// them or a name after them is not a plain one.
std::optional<std::vector<std::string>> names_below(const std::filesystem::path& dest,
                                                    const std::filesystem::path& target) {
  auto d = dest.begin();
  auto t = target.begin();
  for (; d != dest.end(); ++d) {
    if (d->empty()) continue;  // a trailing separator
    if (t == target.end() || *t != *d) return std::nullopt;
    ++t;
  }
  std::vector<std::string> names;
  for (; t != target.end(); ++t) {
    std::string name = t->string();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.push_back(std::move(name));
  }
  if (names.empty()) return std::nullopt;
  return names;
}

int open_retrying(int dir, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether a failed rename or link leaves a copy as the way to put the file in place: another file
// system, or one without hard links.
bool needs_copy(int err) { return err == EXDEV || err == EPERM || err == EOPNOTSUPP || err == EMLINK; }

// Copies all of `from` into the new file `leaf` of `dir`; removes the partial file on failure.
io::Result<void> copy_new(const std::filesystem::path& from, int dir, const std::string& leaf,
                          const std::filesystem::path& target) {
  Fd in(open_retrying(AT_FDCWD, from.c_str(), O_RDONLY));
  if (in.get() < 0) return os_failure("open", from);
  Fd out(open_retrying(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW));
  if (out.get() < 0) return os_failure("open", target);
  auto fail = [&](std::string_view what, const std::filesystem::path& path) {
    auto error = os_failure(what, path);
    ::unlinkat(dir, leaf.c_str(), 0);  // our own file of a moment ago
    return error;
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", from);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("write", target);
      done += w;
    }
  }
  return {};
}

}  // namespace

io::Result<void> place_new(const std::filesystem::path& dest, const std::filesystem::path& target,
                           const std::filesystem::path& staged) {
  auto names = names_below(dest, target);
  if (!names) return io::fail(io::ErrorKind::InvalidInput, target.string() + " is not below " + dest.string());
  Fd dir(open_retrying(AT_FDCWD, dest.c_str(), O_RDONLY | O_DIRECTORY));
  if (dir.get() < 0) return os_failure("open", dest);
  std::filesystem::path at = dest;
  for (size_t i = 0; i + 1 < names->size(); ++i) {
    const std::string& name = (*names)[i];
    at /= name;
    if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return os_failure("create directory", at);
    // Whatever has the name now, made by us or not: only a real folder is entered.
    Fd next(open_retrying(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    if (next.get() < 0) return os_failure("open", at);
    dir = std::move(next);
  }
  const std::string& leaf = names->back();
  const std::string moving = "rename " + staged.string() + " to";
  if (::renameat2(AT_FDCWD, staged.c_str(), dir.get(), leaf.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // The file system cannot refuse to replace in a rename; a hard link can.
    if (::linkat(AT_FDCWD, staged.c_str(), dir.get(), leaf.c_str(), 0) == 0) {
      if (::unlink(staged.c_str()) == 0) return {};
      auto error = os_failure("remove", staged);
      ::unlinkat(dir.get(), leaf.c_str(), 0);  // our own link of a moment ago
      return error;
    }
    err = errno;
  }
  if (!needs_copy(err)) {
    errno = err;
    return os_failure(moving, target);
  }
  auto copied = copy_new(staged, dir.get(), leaf, target);
  if (!copied) return copied;
  ::unlink(staged.c_str());  // the copy is in place; a leftover in the hidden store goes with it
  return {};
}

}  // namespace kivo::transfer
