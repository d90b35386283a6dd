// The copy routine of imports and exports: clone or piece-wise copy, the progress offsets, a
// short source, a requester gone, and a clone that cannot be made leaving nothing behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "blobs/src/store/fs/util/reflink_copy.hpp"
#include "tests/blobs/import_fixture.hpp"

namespace kivo::blobs::test {
namespace {

using store::fs::CopyResult;
using store::fs::File;

struct Copied {
  io::Result<CopyResult> result;
  std::vector<uint64_t> offsets;
};

Copied copy(const fs::path& from, const fs::path& to, uint64_t size, bool fail_progress = false) {
  Copied out{CopyResult::Copied, {}};
  store::fs::CopyProgress progress = [&](uint64_t offset) -> io::Result<void> {
    out.offsets.push_back(offset);
    if (fail_progress) return io::fail(io::ErrorKind::BrokenPipe);
    return {};
  };
  out.result = block_on(store::fs::reflink_or_copy_with_progress(from, to, size, progress));
  return out;
}

TEST(ReflinkOrCopy, CopiesExactlyTheSizeInPieces) {
  StoreDir store;
  TestBlob blob(3 * 1048576 + 524288);
  fs::path from = store.write_file("from", blob.data);
  fs::path to = store.dir / "to";
  auto got = copy(from, to, blob.size());
  ASSERT_TRUE(got.result) << got.result.error().report();
  EXPECT_EQ(read_file(to), blob.data.to_vector());
  if (*got.result == CopyResult::Copied) {
    EXPECT_EQ(got.offsets, (std::vector<uint64_t>{0, 1048576, 2097152, 3145728}));
  } else {
    EXPECT_TRUE(got.offsets.empty());
  }

  // A file that grew after its size was taken: the copy stops at the size (a clone takes all).
  fs::path to2 = store.dir / "to2";
  auto shorter = copy(from, to2, 1048577);
  ASSERT_TRUE(shorter.result);
  if (*shorter.result == CopyResult::Copied) {
    EXPECT_EQ(read_file(to2), blob.data.slice(0, 1048577).to_vector());
    EXPECT_EQ(shorter.offsets, (std::vector<uint64_t>{0, 1048576}));
  }
}

TEST(ReflinkOrCopy, Failures) {
  StoreDir store;
  TestBlob blob(2 * 1048576);
  fs::path from = store.write_file("from", blob.data);

  auto missing = copy(store.dir / "missing", store.dir / "to-missing", 10);
  ASSERT_FALSE(missing.result);
  EXPECT_EQ(missing.result.error().kind(), io::ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(store.dir / "to-missing"));

  auto requester_gone = copy(from, store.dir / "to-gone", blob.size(), true);
  if (requester_gone.result) {
    EXPECT_EQ(*requester_gone.result, CopyResult::Reflinked);
  } else {
    EXPECT_EQ(requester_gone.result.error().kind(), io::ErrorKind::BrokenPipe);
    EXPECT_EQ(requester_gone.offsets, std::vector<uint64_t>{0});
  }

  // A source shorter than the size: the partly written target stays.
  auto short_source = copy(from, store.dir / "to-short", blob.size() + 1);
  if (!short_source.result) {
    EXPECT_EQ(short_source.result.error().kind(), io::ErrorKind::UnexpectedEof);
    EXPECT_EQ(fs::file_size(store.dir / "to-short"), 2u * 1048576);
  }
}

TEST(ReflinkOrCopy, ImpossibleCloneLeavesNothingAndExistingTargetsAreKept) {
  StoreDir store;
  fs::path from = store.write_file("from", Bytes::copy_from("some bytes"));
  ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
  auto source = File::open_read(from);
  ASSERT_TRUE(source);
  // Across file systems no clone is possible: nothing is left at the target.
  if (fs::is_directory("/dev/shm")) {
    kivo::test::TempDir shm_dir{"/dev/shm/kivo-copy"};
    fs::path across = shm_dir.path() / "target";
    EXPECT_FALSE(store::fs::reflink(*source, across));
    EXPECT_FALSE(fs::exists(across));
  }
  // An existing target is never cloned over.
  fs::path existing = store.write_file("existing", Bytes::copy_from("keep"));
  EXPECT_FALSE(store::fs::reflink(*source, existing));
  EXPECT_EQ(read_file(existing), Bytes::copy_from("keep").to_vector());
  // The piece-wise copy does overwrite it.
  auto got = copy(from, existing, 10);
  ASSERT_TRUE(got.result);
  EXPECT_EQ(read_file(existing), Bytes::copy_from("some bytes").to_vector());
  // A clone where the file system makes one gets the source's permission bits.
  fs::path clone = store.dir / "clone";
  if (store::fs::reflink(*source, clone)) {
    struct stat st;
    ASSERT_EQ(::stat(clone.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  } else {
    EXPECT_FALSE(fs::exists(clone));
  }
}

}  // namespace
}  // namespace kivo::blobs::test
