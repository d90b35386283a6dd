#pragma once
// A fresh folder below the system's temporary folder, removed with everything in it at the end
// of the test.
#include <filesystem>
#include <string_view>

namespace kivo::test {

class TempDir {
public:
  explicit TempDir(std::string_view prefix = "kivo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

}  // namespace kivo::test
