// Set, Update and BlobDelete on a real store folder: rows of the three blob tables, the files
// queued for deletion and removed only after the commit, and failures that stay with their
// command.
#include "tests/blobs/meta_fixture.hpp"

namespace kivo::blobs::store::fs::meta::test {
namespace {

using P = TreeFilePart;

TEST_F(MetaTest, SetWithInlineRowsAndGetReturnsTheBytes) {
  open();
  Hash h = hash_of(1);
  set(h, inline_state("data", "outboard"));
  EXPECT_EQ(rows(), (Rows{1, 0, 1, 1}));
  auto got = get(h);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, inline_state("data", "outboard"));
  EXPECT_TRUE(core_->protected_hashes().contains(h));

  // Moving to owned storage leaves the old inline rows; reads follow the state.
  set(h, owned_state(100000));
  EXPECT_EQ(rows(), (Rows{1, 0, 1, 1}));
  EXPECT_EQ(get(h), owned_state(100000));
  EXPECT_EQ(get(hash_of(2)), std::nullopt);
}

TEST_F(MetaTest, UpdateMergesIntoTheStoredState) {
  open();
  Hash h = hash_of(1);
  auto update = [&](State s) {
    Slot<ActorResult<void>> slot;
    write(rw(Update{h, std::move(s), slot.reply()}));
    EXPECT_TRUE(slot.answered());
    return std::move(*slot.value);
  };
  // Nothing stored: the state as received.
  ASSERT_TRUE(update(partial_state()));
  EXPECT_EQ(get(h), partial_state());
  ASSERT_TRUE(update(partial_state(5)));
  EXPECT_EQ(get(h), partial_state(5));
  // A different validated size is refused and stores nothing of that command.
  auto mismatch = update(partial_state(6));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "inconsistent database state: validated size mismatch 5 6");
  EXPECT_EQ(get(h), partial_state(5));

  // Partial to complete: exactly the sizes and bitfield files go, after the commit.
  make_files(h);
  ASSERT_TRUE(update(owned_state(5)));
  EXPECT_EQ(get(h), owned_state(5));
  EXPECT_EQ(files_of(h), (std::vector<P>{P::Outboard, P::Data}));

  // A partial report about a complete blob changes nothing and still succeeds.
  ASSERT_TRUE(update(partial_state()));
  EXPECT_EQ(get(h), owned_state(5));
}

TEST_F(MetaTest, UpdateWithoutReplyStoresAndInlineRowsComeFromTheReceivedState) {
  open();
  Hash h = hash_of(1);
  set(h, owned_state(20, false));
  // The merge keeps the owned data, but the received inline bytes are written all the same.
  write(rw(Update{h, State::complete(DataInline<Bytes>{bytes_of("xyz")}, OutboardNotNeeded{}), {}}));
  EXPECT_EQ(get(h), owned_state(20, false));
  EXPECT_EQ(rows(), (Rows{1, 0, 1, 0}));
}

TEST_F(MetaTest, BlobDeleteByStoredState) {
  open();
  kivo::test::TempDir outside;
  auto external_file = outside / "external";
  std::ofstream(external_file) << "keep";
  struct Case {
    const char* name;
    State state;
    std::vector<P> left;  // of the four files made beforehand
  };
  std::vector<Case> cases = {
      {"inline data and outboard", inline_state("d", "o"), {P::Outboard, P::Data, P::Sizes, P::Bitfield}},
      {"owned data and outboard", owned_state(100000), {P::Sizes, P::Bitfield}},
      {"owned data, no outboard", owned_state(10, false), {P::Outboard, P::Sizes, P::Bitfield}},
      {"external data, owned outboard",
       State::complete(DataExternal::make({external_file}, 4).value(), OutboardOwned{}),
       {P::Data, P::Sizes, P::Bitfield}},
      {"partial", partial_state(7), {}},
  };
  uint8_t n = 0;
  for (auto& c : cases) {
    Hash h = hash_of(++n);
    make_files(h);
    set(h, c.state);
    Slot<io::Result<void>> slot;
    write(rw(BlobDelete{{h}, true, slot.reply()}));
    ASSERT_TRUE(slot.answered() && *slot.value) << c.name;
    EXPECT_EQ(get(h), std::nullopt) << c.name;
    EXPECT_EQ(files_of(h), c.left) << c.name;
  }
  // Inline rows went with their blobs; the external file was never touched.
  EXPECT_EQ(rows(), (Rows{0, 0, 0, 0}));
  EXPECT_TRUE(std::filesystem::exists(external_file));
}

TEST_F(MetaTest, BlobDeleteSkipsProtectedHashesUnlessForced) {
  open();
  Hash kept = hash_of(1), missing = hash_of(2);
  set(kept, owned_state(10));  // a Set protects its hash
  Slot<io::Result<void>> slot;
  write(rw(BlobDelete{{kept, missing, missing}, false, slot.reply()}));
  ASSERT_TRUE(*slot.value);
  EXPECT_EQ(get(kept), owned_state(10));

  Slot<io::Result<void>> cleared;
  read(ClearProtected{cleared.reply()});
  ASSERT_TRUE(*cleared.value);
  Slot<io::Result<void>> again;
  write(rw(BlobDelete{{kept}, false, again.reply()}));
  EXPECT_EQ(get(kept), std::nullopt);

  set(kept, owned_state(10));
  Slot<io::Result<void>> forced;
  write(rw(BlobDelete{{kept}, true, forced.reply()}));
  EXPECT_EQ(get(kept), std::nullopt);
}

TEST_F(MetaTest, ClearProtectedInsideAWriteBatchAppliesToTheRestOfIt) {
  open();
  Hash h = hash_of(1);
  Slot<ActorResult<void>> s;
  Slot<io::Result<void>> c, d;
  write(rw(Set{h, owned_state(1), s.reply()}), ro(ClearProtected{c.reply()}), rw(BlobDelete{{h}, false, d.reply()}));
  ASSERT_TRUE(*d.value);
  EXPECT_EQ(get(h), std::nullopt);
}

TEST_F(MetaTest, AReadInsideAWriteBatchSeesTheBatchsEarlierWrite) {
  open();
  Hash h = hash_of(1);
  Slot<ActorResult<void>> s;
  Slot<GetResult> g;
  Slot<BlobStatus> st;
  write(rw(Set{h, inline_state("abc", ""), s.reply()}), ro(Get{h, g.reply()}), ro(GetBlobStatus{h, st.reply()}));
  ASSERT_TRUE(g.answered());
  EXPECT_EQ(**g.value, inline_state("abc", ""));
  EXPECT_EQ(st.value, (BlobStatus{BlobStatus::Complete{3}}));
}

// Answers of a write batch are sent only once the batch has committed.
TEST_F(MetaTest, AnswersWaitForTheCommit) {
  open();
  Hash h = hash_of(1);
  // Counting commits through the fault hook: the answer must come after the commit call.
  int commits = 0;
  std::optional<int> commits_when_answered;
  faults_ = [&](db::Operation op, std::string_view) {
    if (op == db::Operation::Commit) ++commits;
    return 0;
  };
  Reply<ActorResult<void>> counted([&](ActorResult<void> r) {
    ASSERT_TRUE(r);
    commits_when_answered = commits;
  });
  write(rw(Set{h, owned_state(1), std::move(counted)}));
  EXPECT_EQ(commits_when_answered, 1);
}

TEST_F(MetaTest, FailedCommitAnswersEveryCommandKeepsFilesAndTheTaskGoesOn) {
  open();
  Hash partial = hash_of(1), tagged = hash_of(2);
  make_files(partial);
  set(partial, partial_state());
  // Protection would keep the blob from being deleted; clear it first.
  Slot<io::Result<void>> cleared;
  read(ClearProtected{cleared.reply()});

  bool fail_commit = true;
  faults_ = [&](db::Operation op, std::string_view) { return op == db::Operation::Commit && fail_commit ? EIO : 0; };
  Slot<io::Result<void>> del, tag;
  Slot<ActorResult<void>> s;
  write(rw(BlobDelete{{partial}, false, del.reply()}), rw(SetTag{Tag::from_text("t"), HashAndFormat::raw(tagged), tag.reply()}),
         rw(Set{tagged, owned_state(3), s.reply()}));
  // Nobody was told success; the files of the deleted blob are still there and so is its row.
  ASSERT_TRUE(del.answered() && tag.answered() && s.answered());
  ASSERT_FALSE(*del.value);
  EXPECT_EQ(del.value->error().message(), "commit error: committing failed: Input/output error");
  EXPECT_FALSE(*tag.value);
  EXPECT_EQ(s.value->error().kind(), ActorErrorKind::Commit);
  EXPECT_EQ(files_of(partial).size(), 4u);
  EXPECT_EQ(get(partial), partial_state());
  EXPECT_EQ(get(tagged), std::nullopt);

  // The task is still there: the next batch works.
  fail_commit = false;
  Slot<io::Result<void>> retry;
  write(rw(BlobDelete{{partial}, false, retry.reply()}));
  ASSERT_TRUE(*retry.value);
  EXPECT_TRUE(files_of(partial).empty());
}

// One failing command does not take its batch (or the task) down with it.
TEST_F(MetaTest, AFailingCommandIsAnsweredAloneAndRolledBack) {
  open();
  Hash a = hash_of(1), b = hash_of(2), c = hash_of(3);
  set(b, partial_state(5));
  make_files(a);
  set(a, partial_state());
  Slot<io::Result<void>> cleared;
  read(ClearProtected{cleared.reply()});
  // The deletion of `a` fails on the inline-data table only for its second hash: the removal of
  // `a`'s row and the queued files must be undone with it.
  Hash inline_blob = hash_of(4);
  set(inline_blob, inline_state("x", "y"));
  read(ClearProtected{cleared.reply()});
  faults_ = [&](db::Operation op, std::string_view table) {
    return op == db::Operation::Delete && table == "inline-data-0" ? EIO : 0;
  };
  Slot<ActorResult<void>> first, bad, last;
  Slot<io::Result<void>> del;
  write(rw(Set{c, owned_state(1), first.reply()}), rw(BlobDelete{{a, inline_blob}, false, del.reply()}),
         rw(Update{b, partial_state(6), bad.reply()}), rw(Set{c, owned_state(2), last.reply()}));
  faults_ = nullptr;
  ASSERT_TRUE(*first.value);
  ASSERT_FALSE(*del.value);
  EXPECT_EQ(del.value->error().kind(), io::ErrorKind::Other);
  ASSERT_FALSE(*bad.value);
  ASSERT_TRUE(*last.value);
  EXPECT_EQ(get(a), partial_state());
  EXPECT_EQ(files_of(a).size(), 4u);
  EXPECT_EQ(get(inline_blob), inline_state("x", "y"));
  EXPECT_EQ(get(b), partial_state(5));
  EXPECT_EQ(get(c), owned_state(2));
}

// A worker that rewrites a blob's files protects them first; a deletion of that blob which an
// earlier request queues in the next batch must not unlink the new files.
TEST_F(MetaTest, ProtectedFilesSurviveADeletionInTheNextBatch) {
  open();
  Hash h = hash_of(1);
  make_files(h);
  set(h, partial_state());
  Slot<io::Result<void>> cleared;
  read(ClearProtected{cleared.reply()});
  protect_->protect(h, {P::Data, P::Outboard});
  Slot<io::Result<void>> del;
  write(rw(BlobDelete{{h}, false, del.reply()}));
  ASSERT_TRUE(*del.value);
  EXPECT_EQ(get(h), std::nullopt);
  EXPECT_EQ(files_of(h), (std::vector<P>{P::Outboard, P::Data}));
}

TEST_F(MetaTest, WriteBatchHandsBackCommandsPastItsTimeLimit) {
  open();
  Slot<ActorResult<void>> a, b;
  std::vector<NonTopLevelCommand> cmds;
  cmds.push_back(rw(Set{hash_of(1), owned_state(1), a.reply()}));
  cmds.push_back(rw(Set{hash_of(2), owned_state(2), b.reply()}));
  // A deadline already passed still lets the first command run.
  auto left = core_->run_write_batch({TxnNum::Kind::Write, 1}, std::move(cmds), std::chrono::steady_clock::now());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_TRUE(*a.value);
  EXPECT_FALSE(b.answered());
  EXPECT_EQ(get(hash_of(1)), owned_state(1));
  write_batch(std::move(*left));
  EXPECT_TRUE(*b.value);
}

}  // namespace
}  // namespace kivo::blobs::store::fs::meta::test
