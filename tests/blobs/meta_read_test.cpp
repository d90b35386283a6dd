// Reads: Get with inline rows, blob status, tag listings, snapshots, inconsistent and damaged
// rows, and opening the database on a real store folder.
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "blobs/src/util/log.hpp"
#include "tests/blobs/meta_fixture.hpp"

namespace kivo::blobs::store::fs::meta::test {
namespace {

// Writes rows straight into the file, as damage or an older program would have left them.
void raw_put(const std::filesystem::path& path, const char* table, std::span<const uint8_t> key,
             std::span<const uint8_t> value) {
  // This goes through LMDB directly, so neither the codecs nor the type records of the database
  // layer see the row. Callers drop core_ first, because LMDB must not have one file open twice in
  // the same process.
  MDB_env* env;
  ASSERT_EQ(mdb_env_create(&env), 0);
  // Named tables need slots reserved before the environment is opened; with the default of none,
  // mdb_dbi_open would fail.
  mdb_env_set_maxdbs(env, 8);
  // With MDB_NOSUBDIR the path names the data file itself, not a folder holding it.
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644), 0);
  MDB_txn* txn;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi;
  // Without MDB_CREATE the table must already exist, which is why the tests call open() once
  // before they damage a row.
  ASSERT_EQ(mdb_dbi_open(txn, table, 0, &dbi), 0);
  MDB_val k{key.size(), const_cast<uint8_t*>(key.data())}, v{value.size(), const_cast<uint8_t*>(value.data())};
  // With no flags set, a row already stored under this key is replaced.
  ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

TEST_F(MetaTest, EmptyFolderGetsTheFourTablesAndReopeningChangesNothing) {
  open();
  EXPECT_TRUE(std::filesystem::is_regular_file(db_path()));
  // The counts run blobs, tags, inline data, inline outboard: an inline blob without a tag gives
  // 1, 0, 1, 1 below.
  EXPECT_EQ(rows(), (Rows{0, 0, 0, 0}));
  set(hash_of(1), inline_state("a", "b"));
  core_.reset();
  open();
  EXPECT_EQ(rows(), (Rows{1, 0, 1, 1}));
  EXPECT_EQ(get(hash_of(1)), inline_state("a", "b"));
  // Each table was made with its recorded key and value types.
  auto db = db::Database::open(db_path());
  core_.reset();
  db = db::Database::open(db_path());
  ASSERT_TRUE(db);
  auto tx = db->begin_read().value();
  EXPECT_TRUE(tx.open_table(kBlobsTable));
  EXPECT_TRUE(tx.open_table(kTagsTable));
  EXPECT_TRUE(tx.open_table(kInlineDataTable));
  EXPECT_TRUE(tx.open_table(kInlineOutboardTable));
  constexpr db::TableDefinition<TagCodec, EntryStateCodec> wrong{"blobs-0"};
  // LMDB itself sees plain bytes, so the mismatch shows up through the recorded types: the name is
  // right, but the key codec is that of the tags table.
  EXPECT_EQ(tx.open_table(wrong).error().kind(), db::ErrorKind::Table);
}

TEST_F(MetaTest, OpenFailures) {
  // A folder where the file should be.
  std::filesystem::create_directories(db_path());
  auto [del, protect] = delete_set::pair(paths_);
  auto r = Core::open(db_path(), std::move(del), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ActorErrorKind::Database);
  // Just the fixed start of the message is compared; the text after it is printed if the check
  // fails.
  EXPECT_TRUE(r.error().message().starts_with("database error: opening database ")) << r.error().message();
}

TEST_F(MetaTest, NeedsUpgradeIsExplained) {
  // A first open creates the tables, so that raw_put finds kivo-db-meta to write into.
  open();
  core_.reset();
  // This one zero byte becomes the stored format, the "version 0" of the expected message.
  uint8_t old = 0;
  std::string_view key = "format";
  raw_put(db_path(), "kivo-db-meta", {reinterpret_cast<const uint8_t*>(key.data()), key.size()}, {&old, 1});
  auto [del, protect] = delete_set::pair(paths_);
  auto r = Core::open(db_path(), std::move(del), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ActorErrorKind::Other);
  EXPECT_EQ(r.error().message(),
            "migrating the database from format version 0 is no longer supported; open it with an older version of "
            "Kivo Transfer first to upgrade the file");
}

TEST_F(MetaTest, BlobStatusPerStoredState) {
  open();
  kivo::test::TempDir outside;
  set(hash_of(1), partial_state());
  set(hash_of(2), partial_state(9));
  set(hash_of(3), inline_state("12345", ""));
  set(hash_of(4), owned_state(100000));
  set(hash_of(5), State::complete(DataExternal::make({outside / "f"}, 77).value(), OutboardNotNeeded{}));
  struct Row {
    Hash hash;
    BlobStatus want;
  };
  // Hash 9 was not stored. The sizes come from the states: "12345" counts 5 bytes, and the
  // external blob reports 77 although no file was created at its path.
  for (const Row& r : {Row{hash_of(9), {BlobStatus::NotFound{}}}, Row{hash_of(1), {BlobStatus::Partial{}}},
                       Row{hash_of(2), {BlobStatus::Partial{9}}}, Row{hash_of(3), {BlobStatus::Complete{5}}},
                       Row{hash_of(4), {BlobStatus::Complete{100000}}}, Row{hash_of(5), {BlobStatus::Complete{77}}}}) {
    Slot<BlobStatus> slot;
    read(GetBlobStatus{r.hash, slot.reply()});
    EXPECT_EQ(slot.value, r.want) << r.hash.to_hex();
  }
}

TEST_F(MetaTest, InconsistentRowsAreAnsweredAndTheTaskGoesOn) {
  open();
  Hash data_missing = hash_of(1), outboard_missing = hash_of(2);
  // Complete with inline data and outboard, written without their inline rows.
  StoredState inline_both = StoredState::complete(DataInline<NoPayload>{}, OutboardInline<NoPayload>{});
  // The data part is owned here, so the lookup gets past it and fails on the outboard, giving the
  // second message.
  StoredState inline_outboard = StoredState::complete(DataOwned{5}, OutboardInline<NoPayload>{});
  core_.reset();
  auto e1 = inline_both.encode();
  auto e2 = inline_outboard.encode();
  raw_put(db_path(), "blobs-0", data_missing.span(), e1);
  raw_put(db_path(), "blobs-0", outboard_missing.span(), e2);
  open();
  Slot<GetResult> a, b;
  Slot<BlobStatus> status;
  Slot<GetResult> fine;
  set(hash_of(3), owned_state(1));
  // The damaged rows come before the good one in a single batch, so the last answer proves that
  // the batch went on after the errors.
  read(Get{data_missing, a.reply()}, Get{outboard_missing, b.reply()}, GetBlobStatus{data_missing, status.reply()},
        Get{hash_of(3), fine.reply()});
  ASSERT_FALSE(*a.value);
  // This row lacks both inline parts, and the error names the data, the first one missed.
  EXPECT_EQ(a.value->error().message(),
            "inconsistent database state: " + data_missing.to_hex() + " should have inline data but does not");
  EXPECT_EQ(b.value->error().message(),
            "inconsistent database state: " + outboard_missing.to_hex() + " should have inline outboard but does not");
  // A status has no error form: its reply is dropped.
  EXPECT_FALSE(status.answered());
  EXPECT_EQ(**fine.value, owned_state(1));
}

TEST_F(MetaTest, DamagedEntryStateIsAStorageErrorOfThatCommandOnly) {
  open();
  core_.reset();
  Hash damaged = hash_of(1);
  const uint8_t bad[] = {0x02};  // no such variant
  raw_put(db_path(), "blobs-0", damaged.span(), bad);
  open();
  Slot<GetResult> g;
  Slot<ActorResult<void>> u;
  Slot<io::Result<void>> d;
  read(Get{damaged, g.reply()});
  ASSERT_FALSE(*g.value);
  EXPECT_EQ(g.value->error().kind(), ActorErrorKind::Storage);
  // An Update merges with the stored state, so it has to decode the damaged row and fails too,
  // unlike the plain Set in the next test.
  write(rw(Update{damaged, partial_state(), u.reply()}));
  EXPECT_FALSE(*u.value);
  // The task goes on for other hashes.
  set(hash_of(2), owned_state(1));
  EXPECT_EQ(get(hash_of(2)), owned_state(1));
}

TEST_F(MetaTest, DamagedEntryCanBeReplacedOrDeleted) {
  open();
  core_.reset();
  const uint8_t bad[] = {0x02};  // no such variant
  Hash replaced = hash_of(1), deleted = hash_of(2);
  raw_put(db_path(), "blobs-0", replaced.span(), bad);
  raw_put(db_path(), "blobs-0", deleted.span(), bad);
  open();
  // A new import of the blob stores its state over the row that no longer reads.
  set(replaced, owned_state(3));
  EXPECT_EQ(get(replaced), owned_state(3));
  // Deleting cannot know which files the row had, so every file the store may own goes.
  make_files(deleted);
  Slot<io::Result<void>> d;
  // The deletion need not be forced: this hash got its row through raw_put, and no Set has
  // protected it.
  write(rw(BlobDelete{{deleted}, false, d.reply()}));
  ASSERT_TRUE(d.answered() && *d.value);
  EXPECT_EQ(get(deleted), std::nullopt);
  EXPECT_TRUE(files_of(deleted).empty());
}

TEST_F(MetaTest, GetCopiesTheInlineBytes) {
  open();
  Hash h = hash_of(1);
  set(h, inline_state("first", "ob"));
  auto got = get(h);
  set(h, inline_state("second", "ob2"));
  // Memory that LMDB hands out is valid only until its transaction ends or the row changes, so a
  // state still pointing there could show "second" or garbage.
  EXPECT_EQ(*got, inline_state("first", "ob"));
}

TEST_F(MetaTest, SnapshotIsIsolatedFromLaterWrites) {
  open();
  set(hash_of(1), owned_state(1));
  Slot<ActorResult<ReadOnlyTables>> snap;
  TopLevelCommand cmd = Snapshot{snap.reply()};
  // A snapshot is a top-level command, handled on its own instead of inside a read or write batch.
  ASSERT_TRUE(core_->handle_toplevel({TxnNum::Kind::TopLevel, 2}, cmd));
  ReadOnlyTables tables = std::move(**snap.value);
  set(hash_of(2), owned_state(2));
  Slot<io::Result<void>> del;
  // The deletion is forced because the Set above protected hash 1.
  write(rw(BlobDelete{{hash_of(1)}, true, del.reply()}));
  std::vector<Hash> listed;
  auto r = tables.blobs.iter().value();
  while (auto row = r.next().value()) listed.push_back(row->first);
  // Hash 1 was deleted and hash 2 added after the snapshot, yet the listing still shows the older
  // contents.
  EXPECT_EQ(listed, std::vector<Hash>{hash_of(1)});
  // The snapshot outlives the database's owner.
  core_->close();
  EXPECT_TRUE(tables.blobs.get(hash_of(1)).value());
}

TEST_F(MetaTest, ClosingLogsOnce) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%v");
  auto& logger = blobs::log();
  // The logger is shared beyond this test, so the level and the sink list are put back at the end.
  logger.sinks().push_back(sink);
  auto level = logger.level();
  logger.set_level(spdlog::level::debug);
  open();
  core_->close();
  core_->close();
  logger.set_level(level);
  // The sink refers to the local stream, so it must leave the logger before that stream is
  // destroyed.
  std::erase(logger.sinks(), sink);
  // The pattern "%v" leaves the bare messages, and the second close() adds no line.
  EXPECT_EQ(out.str(), "creating or opening meta database at " + db_path().string() +
                           "\nclosing database\ndatabase closed\n");
}

}  // namespace
}  // namespace kivo::blobs::store::fs::meta::test
