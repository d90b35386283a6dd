#include "transfer/src/account/token.hpp"

#include "transfer/src/lib/settings.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::transfer::account {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_folder() {
  if (auto home = setting("HOME")) return fs::path(*home);
  // Without HOME, the password database knows the home folder.
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

Error system_error(int err) { return Error(io::Error::from_errno(err)); }

// Creates the folder and any missing parents; those it creates are private to the owner.
Outcome<void> create_private_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_error(errno));
  return {};
}

Outcome<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string trim(std::string text) {
  const char* space = " \t\r\n\v\f";
  const size_t start = text.find_first_not_of(space);
  if (start == std::string::npos) return {};
  const size_t end = text.find_last_not_of(space);
  return text.substr(start, end - start + 1);
}

// Larger than any token the service issues by far; a bigger file is not a token.
constexpr size_t max_token_file_size = 64 * 1024;

// The settings folder must be the owner's own: a link could send the token elsewhere, and a folder
// others may write lets them swap the file. A loose folder of ours is made private again; a link
// or someone else's folder is refused.
Outcome<void> make_folder_private(const fs::path& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(system_error(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(system_error(ELOOP));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(system_error(ENOTDIR));
  if (st.st_uid != ::geteuid()) return std::unexpected(system_error(EPERM));
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), st.st_mode & 0700) != 0)
    return std::unexpected(system_error(errno));
  return {};
}

// Makes the rename of the token file durable: the folder's entry is on disk, not only the data.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<fs::path> token_file() {
  std::optional<fs::path> config;
  // A relative XDG_CONFIG_HOME is invalid and ignored (the XDG rule); it would put the token
  // below whatever folder the program happens to run in.
  if (auto xdg = setting("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute())
    config = fs::path(*xdg);
  else if (auto home = home_folder())
    config = *home / ".config";
  if (!config) return std::nullopt;
  return *config / "KivoTransfer" / "token";
}

std::optional<std::string> token() {
  auto path = token_file();
  if (!path) return std::nullopt;
  // Not through a link, and a regular file of a token's size only: a token file that links to
  // a device or a huge file must not make the program read without end. O_NONBLOCK keeps a FIFO
  // from blocking the open.
  const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string content;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max_token_file_size;
  while (ok) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    content.append(buf, static_cast<size_t>(n));
    ok = content.size() <= max_token_file_size;  // the file grew since fstat
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  std::string text = trim(std::move(content));
  if (text.empty()) return std::nullopt;
  return text;
}

Outcome<void> save(const std::optional<std::string>& new_token) {
  auto path = token_file();
  if (!path) return fail("no settings folder to keep the sign-in in");

  if (!new_token) {
    if (::unlink(path->c_str()) != 0 && errno != ENOENT)
      return std::unexpected(system_error(errno).context("cannot sign out"));
    return {};
  }

  const fs::path folder = path->parent_path();
  if (auto made = create_private_folders(folder); !made) return made;
  if (auto private_folder = make_folder_private(folder); !private_folder)
    return std::unexpected(private_folder.error().context(fmt::format("cannot write {}", path->string())));

  // mkstemp creates the file 0600; the rename then replaces any older file whatever its mode.
  std::string temp = (folder / ".token-XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(system_error(errno).context(fmt::format("cannot write {}", path->string())));
  ::fchmod(fd, 0600);
  auto written = write_all(fd, *new_token);
  if (written && ::fsync(fd) != 0) written = std::unexpected(system_error(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(system_error(errno));
  if (written && ::rename(temp.c_str(), path->c_str()) != 0) written = std::unexpected(system_error(errno));
  if (!written) ::unlink(temp.c_str());
  else sync_folder(folder);
  return written;
}

}  // namespace kivo::transfer::account
