/*
 * Decides where each received entry goes and whether that place is still vacant. plan_targets
 * works on names alone, keeping the files planned so far and the folders they imply, so a conflict
 * inside the collection shows up without reading the disk. check_target then walks the disk for
 * one planned path, and relies on that path lying below the destination.
 */
#include "transfer/src/lib/export_targets.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <unordered_set>

#include "transfer/src/lib/printable.hpp"
#include "transfer/src/lib/safe_join.hpp"

namespace kivo::transfer {

Outcome<std::vector<ExportTarget>> plan_targets(const std::filesystem::path& dest,
                                                const blobs::format::Collection& collection) {
  std::vector<ExportTarget> targets;
  targets.reserve(collection.size());
  // Names are compared as the sender wrote them: `safe_join` has refused every form ("a//b",
  // "a/./b", "a/") that could name one path in two ways.
  std::unordered_set<std::string_view> files;
  // Both sets hold views, not copies, so the names must stay alive and unmoved until the loop
  // ends.
  std::unordered_set<std::string_view> folders;
  for (const auto& [name, hash] : collection) {
    auto target = safe_join(dest, name);
    if (!target) return std::unexpected(std::move(target.error()));
    const std::string_view view(name);
    if (files.contains(view)) return fail(fmt::format("unsafe path from sender: {} appears twice", quote_name(name)));
    // Catches "a" arriving after "a/b"; the opposite order is caught in the walk below.
    if (folders.contains(view))
      return fail(fmt::format("unsafe path from sender: {} is both a file and a folder", quote_name(name)));
    // For "a/b/c" this visits "a", then "a/b"; the full name is left out because it is the file.
    for (size_t slash = view.find('/'); slash != std::string_view::npos; slash = view.find('/', slash + 1)) {
      const std::string_view folder = view.substr(0, slash);
      if (files.contains(folder))
        return fail(fmt::format("unsafe path from sender: {} is both a file and a folder", quote_name(folder)));
      folders.insert(folder);
    }
    files.insert(view);
    targets.push_back(ExportTarget{std::move(*target), hash});
  }
  return targets;
}

Outcome<void> check_target(const std::filesystem::path& dest, const std::filesystem::path& target) {
  const std::filesystem::path relative = target.lexically_relative(dest);
  std::filesystem::path at = dest;
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    at /= *it;
    const bool last = std::next(it) == relative.end();
    struct stat st;
    // lstat describes a link itself, so a dangling one counts as present.
    if (::lstat(at.c_str(), &st) != 0) return {};
    if (!last && S_ISDIR(st.st_mode)) continue;
    if (!last && S_ISLNK(st.st_mode))
      return fail(fmt::format("{} already exists as a symbolic link; not saving through it", printable(at.string())));
    // A folder gets here only as the last name.
    return fail(fmt::format("{} already exists; not overwriting", printable(at.string())));
  }
  return {};
}

}  // namespace kivo::transfer
