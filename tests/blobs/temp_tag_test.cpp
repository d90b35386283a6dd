/*
 * Exercises the in-memory counts that protect blob content while temp tags for it exist. A
 * TempTags table hands out numbered scopes; creating a tag adds one count for its hash and format
 * in a scope, and destroying the tag takes that count off, unless the tag was leaked or its scope
 * has gone. The tests read the result through the list of one scope or of the whole table. The
 * fixture also listens to the blob logger, because a warning there is how a surplus release shows
 * up.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "blobs/src/util/log.hpp"
#include "blobs/src/util/temp_tag.hpp"

namespace {

using namespace kivo::blobs;

using List = std::vector<HashAndFormat>;

// For comparisons that should not depend on the order in which the table visits its scopes.
List sorted(List v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Captures what the blob side logs while a test runs.
class TempTagTest : public testing::Test {
protected:
  // The logger outlives the test, so the sink and level set here have to be undone in TearDown.
  // Trace level is needed because creating and dropping a tag are logged at trace.
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    // Level, then message, so that a test can match a whole line such as "warning Decrementing
    // non-existent temp tag".
    sink_->set_pattern("%l %v");
    log().sinks().push_back(sink_);
    old_level_ = log().level();
    log().set_level(spdlog::level::trace);
  }
  void TearDown() override {
    auto& sinks = log().sinks();
    // Removes only this fixture's sink and leaves the logger's others in place.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    log().set_level(old_level_);
  }
  // Oldest line first, so back() is the latest. The line end is cut off to let tests compare whole
  // strings.
  std::vector<std::string> logged() {
    auto lines = sink_->last_formatted();
    for (auto& line : lines)
      if (line.ends_with('\n')) line.pop_back();
    return lines;
  }

  const Hash h1_ = Hash::make("one");
  const Hash h2_ = Hash::make("two");
  // The _mt variant takes a lock, which matters when TagsDropOnAnyThread logs from several threads
  // at once.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_{};
};

TEST_F(TempTagTest, ScopesAreNumberedFromOne) {
  TempTags tags;
  EXPECT_EQ(tags.create_scope().first, Scope{1});
  EXPECT_EQ(tags.create_scope().first, Scope{2});
  // Ending a scope does not free its number: the next one is 3, not 2 again.
  tags.end_scope(Scope{2});
  EXPECT_EQ(tags.create_scope().first, Scope{3});
}

TEST_F(TempTagTest, CountsPerHashAndFormat) {
  TempTags tags;
  auto [id, scope] = tags.create_scope();
  // The optional lets the test end a tag's life at a chosen point with reset().
  std::optional<TempTag> raw = tags.create(id, HashAndFormat::raw(h1_));
  std::optional<TempTag> seq = tags.create(id, HashAndFormat::hash_seq(h1_));
  EXPECT_EQ(scope->list(), (List{HashAndFormat::raw(h1_), HashAndFormat::hash_seq(h1_)}));
  raw.reset();
  EXPECT_EQ(scope->list(), (List{HashAndFormat::hash_seq(h1_)}));
  seq.reset();
  EXPECT_TRUE(scope->list().empty());
  EXPECT_EQ(scope->debug_string(), "TempTagScope(TempCounterMap({}))");

  // Three tags of one content: protected until the third goes.
  std::vector<TempTag> three;
  for (int i = 0; i < 3; ++i) three.push_back(tags.create(Scope::global(), HashAndFormat::raw(h2_)));
  // The content is listed once whatever its count, here at 3, 2 and 1, and disappears at 0.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(tags.list(), (List{HashAndFormat::raw(h2_)})) << i;
    three.pop_back();
  }
  EXPECT_TRUE(tags.list().empty());

  auto logs = logged();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "trace Creating temp tag " + HashAndFormat::raw(h1_).debug_string()),
            logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "trace Dropping temp tag " + HashAndFormat::raw(h1_).debug_string()),
            logs.end());
}

TEST_F(TempTagTest, ListCoversEveryScopeInTheTable) {
  TempTags tags;
  auto [a, sa] = tags.create_scope();
  auto [b, sb] = tags.create_scope();
  auto t1 = tags.create(a, HashAndFormat::raw(h1_));
  auto t2 = tags.create(b, HashAndFormat::hash_seq(h2_));
  auto t3 = tags.create(Scope::global(), HashAndFormat::raw(h2_));
  EXPECT_EQ(sorted(tags.list()),
            sorted({HashAndFormat::raw(h1_), HashAndFormat::hash_seq(h2_), HashAndFormat::raw(h2_)}));
}

TEST_F(TempTagTest, EndOfScopeForgetsItsCounts) {
  TempTags tags;
  auto [id, scope] = tags.create_scope();
  std::optional<TempTag> tag = tags.create(id, HashAndFormat::raw(h1_));
  // A batch still holding the scope keeps it counting, but the table no longer lists it.
  tags.end_scope(id);
  EXPECT_TRUE(tags.list().empty());
  EXPECT_TRUE(scope->contains(HashAndFormat::raw(h1_)));
  std::weak_ptr<TempTagScope> weak = scope;
  // This was the last owner: the table let go in end_scope, and the tag that is still alive does
  // not keep the scope alive.
  scope.reset();
  EXPECT_TRUE(weak.expired());

  // Dropping the tag now changes nothing and logs nothing.
  size_t before = logged().size();
  tag.reset();
  // Comparing sizes can reveal a new line only while the sink holds fewer than its 64 lines; a
  // full ring keeps its size.
  EXPECT_EQ(logged().size(), before);

  // Ending a number that is not there does nothing; using an ended number makes a new scope.
  tags.end_scope(Scope{77});
  auto again = tags.create(id, HashAndFormat::raw(h2_));
  EXPECT_EQ(tags.list(), (List{HashAndFormat::raw(h2_)}));
  tags.end_scope(id);
  EXPECT_TRUE(tags.list().empty());
}

TEST_F(TempTagTest, LeakedTagProtectsUntilTheScopeEnds) {
  TempTags tags;
  auto [id, scope] = tags.create_scope();
  // From here the table alone keeps the scope, so the leaked count lives exactly as long as the
  // scope's entry.
  scope.reset();
  {
    TempTag tag = tags.create(id, HashAndFormat::raw(h1_));
    tag.leak();
  }
  EXPECT_EQ(tags.list(), (List{HashAndFormat::raw(h1_)}));
  tags.end_scope(id);
  EXPECT_TRUE(tags.list().empty());

  // In the global scope a leaked tag stays for good.
  tags.create(Scope::global(), HashAndFormat::hash_seq(h2_)).leak();
  EXPECT_EQ(tags.list(), (List{HashAndFormat::hash_seq(h2_)}));
}

TEST_F(TempTagTest, MovedTagsCountOnce) {
  TempTags tags;
  auto [id, scope] = tags.create_scope();
  TempTag a = tags.create(id, HashAndFormat::raw(h1_));
  TempTag b = std::move(a);
  TempTag c = tags.create(id, HashAndFormat::raw(h2_));
  c = std::move(b);  // drops the tag of h2, takes over the one of h1
  EXPECT_EQ(scope->list(), (List{HashAndFormat::raw(h1_)}));
  EXPECT_EQ(c.hash(), h1_);
  EXPECT_EQ(c.format(), BlobFormat::Raw);
  { TempTag gone = std::move(c); }
  // The count travelled from a through b and c to gone, which released it at the end of its block;
  // the other three still exist but hold nothing.
  EXPECT_TRUE(scope->list().empty());
  auto logs = logged();
  // A count released twice would find no entry the second time and log the decrement warning.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& line) { return line.starts_with("warning"); }),
            0);
}

TEST_F(TempTagTest, DroppingUncountedContentWarnsAndChangesNothing) {
  TempTags tags;
  auto [id, scope] = tags.create_scope();
  auto keep = tags.create(id, HashAndFormat::raw(h1_));
  scope->on_drop(HashAndFormat::raw(h2_));
  EXPECT_EQ(logged().back(), "warning Decrementing non-existent temp tag");
  // A batch releasing one count of a counted content: the same as dropping one tag.
  auto second = tags.create(id, HashAndFormat::raw(h1_));
  // The leak leaves the count at 2 with only `keep` due to release one. The direct on_drop takes
  // the other, 2 to 1, so the content stays listed.
  second.leak();
  scope->on_drop(HashAndFormat::raw(h1_));
  EXPECT_EQ(scope->list(), (List{HashAndFormat::raw(h1_)}));
  // A count never goes below 0: the other format of a counted hash stays at 0.
  scope->on_drop(HashAndFormat::hash_seq(h1_));
  EXPECT_EQ(scope->list(), (List{HashAndFormat::raw(h1_)}));
}

TEST_F(TempTagTest, TagsDropOnAnyThread) {
  TempTags tags;
  auto [id, scope] = tags.create_scope();
  // i % 4 fixes whether i is odd, so batches 0 and 2 hold only h2 and batches 1 and 3 only h1, in
  // both formats. Each count is therefore lowered by two threads at the same time.
  std::vector<std::vector<TempTag>> batches(4);
  for (int i = 0; i < 2000; ++i)
    batches[i % 4].push_back(tags.create(id, HashAndFormat{i % 2 ? h1_ : h2_, BlobFormat(i % 3 == 0)}));
  std::vector<std::thread> threads;
  for (auto& batch : batches) threads.emplace_back([b = std::move(batch)]() mutable { b.clear(); });
  // The list may be checked only after every thread has finished releasing its 500 tags.
  for (auto& t : threads) t.join();
  EXPECT_TRUE(scope->list().empty());
}

}  // namespace
