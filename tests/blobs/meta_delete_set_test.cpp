// Deferred deletion of blob files on a real data folder: files go only after a commit, in order,
// and never when a worker has protected them.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <sstream>

#include "blobs/src/store/fs/delete_set.hpp"
#include "blobs/src/util/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace kivo::blobs;
using namespace kivo::blobs::store::fs;
using P = TreeFilePart;

Hash hash_of(uint8_t first) {
  std::array<uint8_t, 32> b{};
  b[0] = first;
  return Hash(b);
}

class DeleteSetTest : public ::testing::Test {
protected:
  DeleteSetTest() {
    paths_ = std::make_shared<PathOptions>(Options::make(dir_.path()).path);
    std::filesystem::create_directories(paths_->data_dir);
    std::tie(del_, protect_) = delete_set::pair(paths_);
    // Capture the blob side's log.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_pattern("%l %v");
    auto& logger = kivo::blobs::log();
    logger.sinks().push_back(sink_);
    saved_level_ = logger.level();
    logger.set_level(spdlog::level::debug);
  }
  ~DeleteSetTest() override {
    auto& logger = kivo::blobs::log();
    std::erase(logger.sinks(), sink_);
    logger.set_level(saved_level_);
  }

  void make_files(const Hash& h) {
    for (P part : {P::Outboard, P::Data, P::Sizes, P::Bitfield}) std::ofstream(part_path(*paths_, h, part)) << "x";
  }
  bool exists(const Hash& h, P part) const { return std::filesystem::exists(part_path(*paths_, h, part)); }
  std::vector<P> present(const Hash& h) const {
    std::vector<P> out;
    for (P part : {P::Outboard, P::Data, P::Sizes, P::Bitfield})
      if (exists(h, part)) out.push_back(part);
    return out;
  }

  kivo::test::TempDir dir_;
  std::shared_ptr<PathOptions> paths_;
  std::optional<DeleteHandle> del_;
  std::optional<ProtectHandle> protect_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum saved_level_;
};

TEST_F(DeleteSetTest, CommitDeletesInHashThenPartOrderOnce) {
  Hash low = hash_of(0x00), high = hash_of(0xff);
  make_files(low);
  make_files(high);
  {
    auto tx = del_->begin_write();
    tx.del(high, {P::Bitfield, P::Data});
    tx.del(low, {P::Sizes, P::Outboard, P::Data, P::Bitfield});
    tx.del(high, {P::Data});
    EXPECT_EQ(present(low).size(), 4u);  // nothing before the commit
    tx.commit();
  }
  EXPECT_EQ(present(low), std::vector<P>{});
  EXPECT_EQ(present(high), (std::vector<P>{P::Outboard, P::Sizes}));
  EXPECT_EQ(log_.str(), "debug deleting Outboard for " + low.to_hex() + "\n" +   //
                            "debug deleting Data for " + low.to_hex() + "\n" +   //
                            "debug deleting Sizes for " + low.to_hex() + "\n" +  //
                            "debug deleting Bitfield for " + low.to_hex() + "\n" +
                            "debug deleting Data for " + high.to_hex() + "\n" +  //
                            "debug deleting Bitfield for " + high.to_hex() + "\n");
}

TEST_F(DeleteSetTest, MissingFilesAreSkippedQuietlyAndOtherFailuresWarned) {
  Hash h = hash_of(1);
  // A non-empty folder where the data file should be cannot be removed.
  std::filesystem::create_directories(paths_->data_path(h) / "inside");
  auto tx = del_->begin_write();
  tx.del(h, {P::Outboard, P::Data});
  tx.commit();
  std::string text = log_.str();
  EXPECT_NE(text.find("debug deleting Outboard for "), std::string::npos);
  EXPECT_EQ(text.find("warning failed to delete Outboard"), std::string::npos);
  EXPECT_NE(text.find("warning failed to delete Data " + paths_->data_path(h).string() + ": "), std::string::npos)
      << text;
}

TEST_F(DeleteSetTest, ReleasedTransactionDeletesNothingAndEmptiesTheQueue) {
  Hash h = hash_of(2);
  make_files(h);
  {
    auto tx = del_->begin_write();
    tx.del(h, {P::Outboard, P::Data, P::Sizes, P::Bitfield});
  }  // the database commit failed: released without commit
  EXPECT_EQ(present(h).size(), 4u);
  auto next = del_->begin_write();
  next.commit();
  EXPECT_EQ(present(h).size(), 4u);
}

TEST_F(DeleteSetTest, ProtectWithdrawsOnlyItsParts) {
  Hash h = hash_of(3), other = hash_of(4);
  make_files(h);
  make_files(other);
  auto tx = del_->begin_write();
  tx.del(h, {P::Outboard, P::Data, P::Sizes, P::Bitfield});
  protect_->protect(h, {P::Data, P::Outboard});
  protect_->protect(other, {P::Data, P::Outboard});  // never queued: no effect on the queue
  tx.commit();
  EXPECT_EQ(present(h), (std::vector<P>{P::Outboard, P::Data}));
  EXPECT_EQ(present(other).size(), 4u);
}

// A worker protects a hash and rewrites its files; a deletion of those files that a command sent
// earlier queues afterwards, in the same batch or the next one, must not unlink the new files.
TEST_F(DeleteSetTest, ProtectedFilesSurviveLaterQueuingInThisAndTheNextBatch) {
  Hash h = hash_of(5);
  make_files(h);
  {
    auto tx = del_->begin_write();
    protect_->protect(h, {P::Data, P::Outboard});
    tx.del(h, {P::Outboard, P::Data, P::Sizes, P::Bitfield});
    tx.commit();
  }
  EXPECT_EQ(present(h), (std::vector<P>{P::Outboard, P::Data}));
  {
    auto tx = del_->begin_write();
    tx.del(h, {P::Data});
    tx.commit();
  }
  EXPECT_TRUE(exists(h, P::Data));
  // The protection lapses after that: a deletion two batches later goes through.
  {
    auto tx = del_->begin_write();
    tx.del(h, {P::Data});
    tx.commit();
  }
  EXPECT_FALSE(exists(h, P::Data));
  // A protection taken between batches covers the next two batches.
  protect_->protect(h, {P::Outboard});
  for (int i = 0; i < 2; ++i) {
    auto tx = del_->begin_write();
    tx.del(h, {P::Outboard});
    tx.commit();
    EXPECT_TRUE(exists(h, P::Outboard)) << i;
  }
}

}  // namespace
