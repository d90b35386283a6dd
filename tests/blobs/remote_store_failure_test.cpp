// A download into a store that cannot write (its data folder full or read-only) fails with the
// store's error and its OS cause; it never ends as Done with nothing stored. The data folder is
// a small tmpfs mounted for the test; where mounting is not allowed the test is skipped.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/blobs/remote_fixture.hpp"

namespace kivo::blobs {
namespace {

using test::collect;
using test::FetchRig;

// A tmpfs on `dir` for the life of the value.
class Mount {
public:
  Mount(const std::filesystem::path& dir, unsigned long flags, const char* options) : dir_(dir) {
    std::filesystem::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, options) != 0) error_ = std::strerror(errno);
  }
  ~Mount() {
    if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }

private:
  std::filesystem::path dir_;
  std::string error_;
};

struct FailureCase {
  std::string name;
  unsigned long flags;
  const char* options;
  std::string os_text;
  bool collection = false;  // many small files instead of one large blob
};

TEST(RemoteStoreFailure, FullOrReadOnlyDataFolderFailsTheGetWithTheOsCause) {
  const std::vector<FailureCase> cases = {
      {"full", 0, "size=1m", "No space left on device"},
      {"read-only", MS_RDONLY, "size=1m", "Read-only file system"},
      // Small blobs whose imports overlap: the failing one's reply still decides the get.
      {"full, many files", 0, "size=1m", "No space left on device", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::test::TempDir dir;
    const auto root = dir.path() / "store";
    Mount mount(root / "data", c.flags, c.options);
    if (!mount.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.error();
    FetchRig rig(std::nullopt, root);
    HashAndFormat content;
    if (c.collection) {
      std::vector<Hash> files;
      for (uint64_t i = 0; i < 48; ++i) files.push_back(rig.provider().add(test::seeded(64 << 10, 30 + i)));
      HashSeq seq = HashSeq::from_iter(files);
      content = HashAndFormat::hash_seq(
          rig.provider().add(std::vector<uint8_t>(seq.bytes().begin(), seq.bytes().end()), BlobFormat::HashSeq));
    } else {
      content = HashAndFormat::raw(rig.provider().add(test::seeded(8 << 20, 11)));
    }

    auto items = rig.run(collect(rig.remote().fetch(rig.connect(), content)));
    ASSERT_FALSE(items.empty());
    const auto* failed = items.back().error();
    ASSERT_NE(failed, nullptr) << "the get ended as Done";
    EXPECT_EQ(failed->error.kind(), get::GetErrorKind::LocalFailure) << failed->error.report();
    EXPECT_NE(failed->error.report().find(c.os_text), std::string::npos) << failed->error.report();
    EXPECT_FALSE(rig.local_info(content).is_complete());
  }
}

}  // namespace
}  // namespace kivo::blobs
