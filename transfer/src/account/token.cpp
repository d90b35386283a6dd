#include "transfer/src/account/token.hpp"

#include "transfer/src/lib/settings.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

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

}  // namespace

std::optional<fs::path> token_file() {
  std::optional<fs::path> config;
  if (auto xdg = setting("XDG_CONFIG_HOME"))
    config = fs::path(*xdg);
  else if (auto home = home_folder())
    config = *home / ".config";
  if (!config) return std::nullopt;
  return *config / "KivoTransfer" / "token";
}

std::optional<std::string> token() {
  auto path = token_file();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = trim(content.str());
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
  return written;
}

}  // namespace kivo::transfer::account
