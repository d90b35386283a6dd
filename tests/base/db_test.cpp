// The key-value database on real files: creation, typed tables, transactions, snapshots, range
// scans and the failure paths (full map, needs-upgrade, injected faults).
#include <gtest/gtest.h>
#include <lmdb.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/db/database.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace kivo::db;
using kivo::Bytes;
using kivo::test::TempDir;

// The definition ties a table name to its key and value codecs at compile time. The types are also
// stored in the file, so opening the name with other codecs fails at run time.
constexpr TableDefinition<StringCodec, U64Codec> kNumbers{"numbers"};
constexpr TableDefinition<StringCodec, StringCodec> kWords{"words"};

// 32-byte keys, as the blob store uses them.
struct Key32Codec {
  using Value = std::array<uint8_t, 32>;
  // The name and the fixed width of 32 are what the table's type is described by.
  static TypeInfo type() { return {"key32", 32}; }
  static void encode(const Value& v, EncodeBuffer& out) { out.append(v); }
  static std::expected<Value, std::string> decode(std::span<const uint8_t> b) {
    // Bytes from disk can have any length. Without this check a longer row would be copied past
    // the end of the array.
    if (b.size() != 32) return std::unexpected("expected 32 bytes");
    Value v;
    std::copy(b.begin(), b.end(), v.begin());
    return v;
  }
};

// Uses EXPECT because gtest's ASSERT macros return without a value and so only work in void
// functions.
Database open_db(const std::filesystem::path& path, OpenOptions options = {}) {
  auto db = Database::open(path, std::move(options));
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
  return std::move(*db);
}

// Writes all rows in one transaction and creates the table if needed. A failing ASSERT leaves only
// this helper, and the uncommitted transaction is dropped with it.
void put_words(Database& db, std::initializer_list<std::pair<std::string, std::string>> rows) {
  auto tx = db.begin_write();
  ASSERT_TRUE(tx);
  auto t = tx->open_table(kWords);
  ASSERT_TRUE(t);
  for (auto& [k, v] : rows) ASSERT_TRUE(t->insert(k, v));
  ASSERT_TRUE(tx->commit());
}

// Collects the keys in the order of the walk. next() has two layers: an error outside, and inside
// an optional that is empty at the end. The loop stops at either, since a walk can go on past an
// error and the test should not.
template <class Table> std::vector<std::string> keys_of(Table& t, Bound<std::string> from, Bound<std::string> to) {
  std::vector<std::string> out;
  auto r = t.range(from, to);
  EXPECT_TRUE(r);
  for (;;) {
    auto row = r->next();
    EXPECT_TRUE(row);
    if (!row || !*row) break;
    out.push_back((*row)->first);
  }
  return out;
}

TEST(Database, CreatesOneFileWithLockAndReopensWithTables) {
  TempDir dir;
  auto path = dir / "blobs.db";
  {
    // The inner scope closes the database before it is opened again; LMDB does not allow one
    // process to have the same file open twice.
    Database db = open_db(path);
    auto tx = db.begin_write();
    ASSERT_TRUE(tx);
    auto t = tx->open_table(kNumbers);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->insert("one", 1).value(), std::nullopt);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  // LMDB names the lock file by adding "-lock" to the path of the data file.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "blobs.db-lock"));
  // The 1 TiB map is address space only.
  EXPECT_LT(std::filesystem::file_size(path), 1u << 20);

  Database db = open_db(path);
  auto rx = db.begin_read();
  ASSERT_TRUE(rx);
  auto t = rx->open_table(kNumbers);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->get("one").value(), 1u);
  // A missing key is a successful lookup with an empty optional, not an error.
  EXPECT_EQ(t->get("two").value(), std::nullopt);
}

TEST(Database, TableTypesAreRecordedAndChecked) {
  TempDir dir;
  auto path = dir / "t.db";
  { put_words(*std::make_unique<Database>(open_db(path)), {{"a", "b"}}); }
  Database db = open_db(path);
  // Same name, another value type: refused in read and write transactions, with both types named.
  constexpr TableDefinition<StringCodec, U64Codec> wrong{"words"};
  auto rx = db.begin_read();
  // Opening compares the stored types with the requested ones. Only the value type differs here,
  // string against u64, and that alone must be refused.
  auto r = rx->open_table(wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Table);
  EXPECT_EQ(r.error().message(),
            "table \"words\" holds keys of type \"string\" (variable width) and values of type \"string\" (variable "
            "width), not keys of type \"string\" (variable width) and values of type \"u64\" (8 bytes)");
  auto tx = db.begin_write();
  EXPECT_EQ(tx->open_table(wrong).error().kind(), ErrorKind::Table);
  // Missing in a read transaction: a table error, not created.
  EXPECT_EQ(rx->open_table(kNumbers).error().message(), "table \"numbers\" does not exist");
  // Our own bookkeeping table is not a user table.
  constexpr TableDefinition<StringCodec, StringCodec> meta{"kivo-db-meta"};
  EXPECT_EQ(tx->open_table(meta).error().kind(), ErrorKind::Table);
  EXPECT_EQ(rx->open_table(meta).error().kind(), ErrorKind::Table);
}

TEST(Database, InsertAndRemoveReturnThePreviousValue) {
  TempDir dir;
  Database db = open_db(dir / "t.db");
  // Everything up to the commit happens in one write transaction, so each call has to see the
  // uncommitted changes of the calls before it.
  auto tx = db.begin_write();
  auto t = tx->open_table(kNumbers);
  EXPECT_EQ(t->insert("k", 1).value(), std::nullopt);
  EXPECT_EQ(t->insert("k", 2).value(), 1u);
  EXPECT_EQ(t->get("k").value(), 2u);
  EXPECT_EQ(t->remove("k").value(), 2u);
  EXPECT_EQ(t->remove("k").value(), std::nullopt);
  // The empty key is a key like any other.
  EXPECT_EQ(t->insert("", 7).value(), std::nullopt);
  // LMDB itself rejects keys of length zero. The byte stored in front of variable-width keys makes
  // this one a byte long.
  EXPECT_EQ(t->get("").value(), 7u);
  ASSERT_TRUE(tx->commit());
}

TEST(Database, RangesFollowByteOrderWithEveryKindOfBound) {
  TempDir dir;
  Database db = open_db(dir / "t.db");
  // Inserted out of order on purpose. The one-byte NUL key needs an explicit length, as a plain
  // literal would end at the NUL, and "\xff" sorts last only if bytes are compared as unsigned.
  put_words(db, {{"b", ""}, {"", ""}, {"ab", ""}, {"a", ""}, {"c", ""}, {"ba", ""}, {"\xff", ""}, {std::string("\0", 1), ""}});
  using B = Bound<std::string>;
  const std::string nul("\0", 1);
  struct Case {
    B from, to;
    std::vector<std::string> want;
  };
  // Bounds need not exist as keys: "aa" to "az" finds just "ab", and a start at "d" moves on to
  // "\xff". A range from "b" up to but without "b", or one that runs backwards from "zz" to "a",
  // is empty and not an error.
  std::vector<Case> cases = {
      {B::unbounded(), B::unbounded(), {"", nul, "a", "ab", "b", "ba", "c", "\xff"}},
      {B::included("a"), B::excluded("b"), {"a", "ab"}},
      {B::excluded("a"), B::included("b"), {"ab", "b"}},
      {B::included("ab"), B::unbounded(), {"ab", "b", "ba", "c", "\xff"}},
      {B::unbounded(), B::excluded("a"), {"", nul}},
      {B::excluded(""), B::excluded("a"), {nul}},
      {B::included("aa"), B::included("az"), {"ab"}},
      {B::included("b"), B::excluded("b"), {}},
      {B::included("d"), B::unbounded(), {"\xff"}},
      {B::included("zz"), B::included("a"), {}},
  };
  auto rx = db.begin_read();
  auto t = rx->open_table(kWords);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(keys_of(*t, cases[i].from, cases[i].to), cases[i].want) << "case " << i;
}

TEST(Database, RemoveRangeRemovesExactlyTheRange) {
  TempDir dir;
  Database db = open_db(dir / "t.db");
  put_words(db, {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}, {"e", ""}});
  using B = Bound<std::string>;
  auto tx = db.begin_write();
  auto t = tx->open_table(kWords);
  // Excluding "a" and including "d" removes b, c and d, hence 3. The full range then takes the
  // remaining two, and on an empty table it returns 0.
  EXPECT_EQ(t->remove_range(B::excluded("a"), B::included("d")).value(), 3u);
  EXPECT_EQ(keys_of(*t, B::unbounded(), B::unbounded()), (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(t->remove_range(B::unbounded(), B::unbounded()).value(), 2u);
  EXPECT_EQ(t->remove_range(B::unbounded(), B::unbounded()).value(), 0u);
  ASSERT_TRUE(tx->commit());
}

TEST(Database, FixedWidthKeysSortByTheirBytes) {
  TempDir dir;
  Database db = open_db(dir / "t.db");
  constexpr TableDefinition<Key32Codec, U64Codec> def{"hashes"};
  // Both start as zeros, giving 00..01 for low and ff..ff for high. Signed bytes would put high
  // first, and inserting high before low rules out insertion order as the explanation.
  Key32Codec::Value low{}, high{};
  high.fill(0xff);
  low[31] = 1;
  auto tx = db.begin_write();
  auto t = tx->open_table(def);
  ASSERT_TRUE(t->insert(high, 2));
  ASSERT_TRUE(t->insert(low, 1));
  auto r = t->iter();
  EXPECT_EQ(r->next().value()->first, low);
  EXPECT_EQ(r->next().value()->first, high);
  EXPECT_EQ(r->next().value(), std::nullopt);
}

TEST(Database, SnapshotsStayConsistentWhileLaterWritesCommit) {
  TempDir dir;
  Database db = open_db(dir / "t.db");
  put_words(db, {{"a", "1"}});
  // Held in an optional so that the transaction object can be destroyed further down while the
  // table opened from it lives on.
  std::optional<ReadTransaction> before = db.begin_read().value();
  auto before_table = before->open_table(kWords).value();
  put_words(db, {{"a", "2"}, {"b", "2"}});
  auto after = db.begin_read();
  // The old snapshot still reads "1" and knows no "b", although the second commit changed both
  // before this read.
  EXPECT_EQ(before_table.get("a").value(), "1");
  EXPECT_EQ(before_table.get("b").value(), std::nullopt);
  EXPECT_EQ(after->open_table(kWords)->get("a").value(), "2");

  // A table of a snapshot moves to another thread, keeps its transaction alive without the
  // transaction object, and is read there while the owner goes on writing and even closes.
  auto moved = std::move(before_table);
  before.reset();
  std::vector<std::string> seen;
  // The table is moved into the closure, so the thread owns the snapshot's last user. seen is
  // shared by reference and may only be read after the join.
  std::thread reader([&, t = std::move(moved)] { seen = keys_of(t, Bound<std::string>::unbounded(), Bound<std::string>::unbounded()); });
  put_words(db, {{"c", "3"}});
  reader.join();
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
  // The snapshot in after is still open here, so the database is closed with a read transaction
  // alive.
  db.close();
}

TEST(Database, DroppedWriteTransactionStoresNothing) {
  TempDir dir;
  Database db = open_db(dir / "t.db");
  {
    // Leaves the scope without a commit, which rolls back the row and the creation of the table
    // together.
    auto tx = db.begin_write();
    ASSERT_TRUE(tx->open_table(kWords)->insert("x", "y"));
  }
  // The table itself was never created either.
  auto rx = db.begin_read();
  EXPECT_EQ(rx->open_table(kWords).error().kind(), ErrorKind::Table);
  // Would fail or block if the dropped transaction still held the writer slot.
  put_words(db, {{"k", "v"}});
  EXPECT_EQ(db.begin_read()->open_table(kWords)->get("k").value(), "v");
}

TEST(Database, TablesCreatedAfterASnapshotBeganAreNotInIt) {
  TempDir dir;
  Database db = open_db(dir / "t.db");
  auto early = db.begin_read();
  put_words(db, {{"k", "v"}});
  // Whether a table exists has to be decided by the snapshot, not by what the Database has opened
  // since. The commit in between made "words" known to the database, but not to this older view.
  EXPECT_EQ(early->open_table(kWords).error().message(), "table \"words\" does not exist");
  EXPECT_TRUE(db.begin_read()->open_table(kWords));
}

TEST(Database, OneWriteTransactionAtATime) {
  TempDir dir;
  Database db = open_db(dir / "t.db");
  auto first = db.begin_write();
  ASSERT_TRUE(first);
  // This thread already holds the writer slot; waiting for it would never end, so the call has to
  // return an error.
  auto again = db.begin_write();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Transaction);
  ASSERT_TRUE(first->open_table(kWords)->insert("k", "first"));
  // Another thread waits for the first writer and then sees its commit.
  std::optional<std::string> seen;
  // From another thread the same call waits instead. Whether it starts before or after the commit
  // below, it gets the slot only afterwards and reads "first".
  std::thread other([&] {
    auto tx = db.begin_write();
    ASSERT_TRUE(tx);
    seen = tx->open_table(kWords)->get("k").value();
    ASSERT_TRUE(tx->commit());
  });
  // Must come before the join, since the other thread cannot finish while this transaction is
  // open.
  ASSERT_TRUE(first->commit());
  other.join();
  EXPECT_EQ(seen, "first");
}

TEST(Database, SavepointsKeepOrDropTheirChanges) {
  TempDir dir;
  Database db = open_db(dir / "t.db");
  auto tx = db.begin_write();
  auto t = tx->open_table(kWords).value();
  ASSERT_TRUE(t.insert("outer", "1"));
  {
    // Goes out of scope without release(), which undoes both steps: "dropped" disappears and
    // "outer" comes back. The table handle opened before the savepoint stays usable inside and
    // after it.
    auto sp = tx->savepoint();
    ASSERT_TRUE(t.insert("dropped", "1"));
    ASSERT_TRUE(t.remove("outer"));
  }
  {
    auto sp = tx->savepoint();
    ASSERT_TRUE(t.insert("kept", "1"));
    // Release hands the changes to the enclosing transaction only; they reach the file with the
    // commit below.
    ASSERT_TRUE(sp->release());
  }
  ASSERT_TRUE(tx->commit());
  // The temporary read transaction ends with this statement, but the table keeps the snapshot
  // alive.
  auto rt = db.begin_read()->open_table(kWords).value();
  EXPECT_EQ(keys_of(rt, Bound<std::string>::unbounded(), Bound<std::string>::unbounded()),
            (std::vector<std::string>{"kept", "outer"}));
}

TEST(Database, FullMapIsAClearErrorAndASavepointContainsIt) {
  TempDir dir;
  OpenOptions small;
  // 256 * 1024 gives the 262144 bytes named in the expected message.
  small.map_size = 256 * 1024;
  Database db = open_db(dir / "t.db", small);
  auto tx = db.begin_write();
  auto t = tx->open_table(kWords).value();
  ASSERT_TRUE(t.insert("small", "1"));
  {
    auto sp = tx->savepoint();
    // A value of 1 MiB cannot fit into a 256 KiB map. LMDB marks a transaction as unusable after
    // such a failure, so the write is made inside a savepoint, where the damage ends with the
    // scope.
    auto r = t.insert("big", std::string(1 << 20, 'x'));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_full());
    EXPECT_FALSE(r.error().is_fatal());
    EXPECT_EQ(r.error().message(),
              "writing table \"words\" failed: the database is full: its map size of 262144 bytes is reached");
  }
  // The failed write spoiled only the savepoint.
  ASSERT_TRUE(t.insert("after", "1"));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(db.begin_read()->open_table(kWords)->get("after").value(), "1");
}

TEST(Database, RangesAndTablesFailCleanlyAfterTheirTransactionEnded) {
  TempDir dir;
  Database db = open_db(dir / "t.db");
  put_words(db, {{"a", "1"}, {"b", "2"}});
  auto tx = db.begin_write();
  auto t = tx->open_table(kWords).value();
  auto r = t.iter().value();
  ASSERT_TRUE(r.next());
  {
    auto sp = tx->savepoint();
    // A range of the outer transaction cannot be advanced while a savepoint is open on it.
    EXPECT_EQ(r.next().error().kind(), ErrorKind::Transaction);
    auto inner = t.iter().value();
    ASSERT_TRUE(sp->release());
    // Release keeps the changes but still ends the inner transaction, and ranges started within it
    // end too.
    EXPECT_EQ(inner.next().error().kind(), ErrorKind::Transaction);
  }
  ASSERT_TRUE(tx->commit());
  // LMDB frees the transaction on commit, so the range and the table must notice the end
  // themselves and return an error instead of using the freed handle.
  EXPECT_EQ(r.next().error().kind(), ErrorKind::Transaction);
  EXPECT_EQ(t.get("a").error().kind(), ErrorKind::Transaction);
  EXPECT_EQ(t.insert("c", "3").error().kind(), ErrorKind::Transaction);
}

TEST(Database, KeysLongerThanTheLimit) {
  TempDir dir;
  Database db = open_db(dir / "t.db");
  // 510 characters plus the stored prefix byte make 511, LMDB's default limit for a key.
  put_words(db, {{std::string(510, 'a'), "max"}, {"b", "b"}});
  auto tx = db.begin_write();
  auto t = tx->open_table(kWords).value();
  std::string too_long(600, 'a');
  // A key that is too long can never have been stored, so looking it up or removing it finds
  // nothing. Only the insert has to fail.
  EXPECT_EQ(t.get(too_long).value(), std::nullopt);
  EXPECT_EQ(t.remove(too_long).value(), std::nullopt);
  auto r = t.insert(too_long, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Storage);
  // A bound beyond the limit still selects by the full key.
  EXPECT_EQ(keys_of(t, Bound<std::string>::included(too_long), Bound<std::string>::unbounded()),
            std::vector<std::string>{"b"});
  EXPECT_EQ(keys_of(t, Bound<std::string>::unbounded(), Bound<std::string>::excluded(too_long)),
            std::vector<std::string>{std::string(510, 'a')});
}

// Writes a row with the engine directly, bypassing the codecs, as damage on disk would leave it.
// Variable-width keys are stored behind one 0x00 byte.
void raw_put(const std::filesystem::path& path, const char* table, std::string key, std::string value) {
  MDB_env* env;
  ASSERT_EQ(mdb_env_create(&env), 0);
  // LMDB needs the number of named tables before the environment is opened.
  mdb_env_set_maxdbs(env, 8);
  // MDB_NOSUBDIR makes the path the data file itself instead of a folder, matching how the
  // database lays out its files.
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644), 0);
  MDB_txn* txn;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi;
  ASSERT_EQ(mdb_dbi_open(txn, table, 0, &dbi), 0);
  // Both values only point into the strings; mdb_put copies the bytes into the map.
  MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
  ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

TEST(Database, RowsThatDoNotDecodeAreStorageErrors) {
  TempDir dir;
  auto path = dir / "t.db";
  {
    Database db = open_db(path);
    auto tx = db.begin_write();
    auto t = tx->open_table(kNumbers).value();
    ASSERT_TRUE(t.insert("a", 1));
    ASSERT_TRUE(t.insert("c", 3));
    ASSERT_TRUE(tx->commit());
  }
  // The stored form of key "b" is the prefix byte and the letter, with a length of 2 given because
  // of the NUL. Three bytes of value cannot be a u64, and the row lands between "a" and "c".
  raw_put(path, "numbers", std::string("\0b", 2), "bad");
  Database db = open_db(path);
  auto t = db.begin_read()->open_table(kNumbers).value();
  auto bad = t.get("b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Storage);
  EXPECT_EQ(bad.error().message(), "a row of table \"numbers\" does not decode: expected 8 bytes, found 3");
  // The walk reports the damaged row and goes on past it.
  auto r = t.iter().value();
  EXPECT_EQ(r.next().value()->second, 1u);
  // The error uses up the damaged row: the three calls give 1, an error and 3. If the walk stayed
  // on the row, a caller that skips errors would loop forever.
  EXPECT_FALSE(r.next());
  EXPECT_EQ(r.next().value()->second, 3u);
  // A walk over the keys alone never looks at the values.
  auto keys = t.iter().value();
  std::vector<std::string> seen;
  while (auto k = keys.next_key().value()) seen.push_back(*k);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

// Rewrites the format record of a file with the engine directly, as an older or newer program
// would have left it.
void set_format(const std::filesystem::path& path, uint8_t version) {
  MDB_env* env;
  ASSERT_EQ(mdb_env_create(&env), 0);
  mdb_env_set_maxdbs(env, 8);
  ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644), 0);
  MDB_txn* txn;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi;
  ASSERT_EQ(mdb_dbi_open(txn, "kivo-db-meta", 0, &dbi), 0);
  // The key is the six letters without a terminator and the value a single byte. The put replaces
  // the record that is already there.
  MDB_val k{6, const_cast<char*>("format")}, v{1, &version};
  ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

TEST(Database, FormatVersionsAreChecked) {
  TempDir dir;
  auto path = dir / "t.db";
  { put_words(*std::make_unique<Database>(open_db(path)), {{"a", "b"}}); }
  set_format(path, 0);
  // A refused open must also close the file again, because set_format opens it once more right
  // after.
  auto old = Database::open(path);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().kind(), ErrorKind::NeedsUpgrade);
  EXPECT_EQ(old.error().format_version(), 0);
  set_format(path, 2);
  auto newer = Database::open(path);
  ASSERT_FALSE(newer);
  // An older format can be upgraded and gets its own kind along with the version found. A newer
  // one cannot be handled here and is a plain open failure that says so.
  EXPECT_EQ(newer.error().kind(), ErrorKind::Open);
  EXPECT_NE(newer.error().message().find("newer"), std::string::npos);
  set_format(path, 1);
  // The two refused opens left the file intact: with version 1 back in place it opens normally.
  EXPECT_TRUE(Database::open(path));
}

TEST(Database, FilesThatAreNotOursAreRefused) {
  TempDir dir;
  {
    // The scope closes the stream, so the bytes are on file before the open reads them.
    std::ofstream garbage(dir / "garbage.db");
    garbage << std::string(8192, 'x');
  }
  auto g = Database::open(dir / "garbage.db");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind(), ErrorKind::Open);
  // Opening creates the file but not the folders above it.
  auto missing_folder = Database::open(dir / "no" / "such" / "t.db");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().kind(), ErrorKind::Open);
}

TEST(Database, InjectedFaultsFailTheirStep) {
  TempDir dir;
  // The hook captures these by reference, so faults can be switched on after the setup has run
  // normally. They are declared before the database and so outlive it.
  bool fail_commit = false, fail_read = false;
  OpenOptions options;
  // Called with the operation about to run; 0 lets it go ahead and any other code is treated as
  // its failure. EIO is a system error and MDB_READERS_FULL one of LMDB's own, so both sorts are
  // covered.
  options.faults = [&](Operation op, std::string_view) {
    if (op == Operation::Commit && fail_commit) return EIO;
    if (op == Operation::BeginRead && fail_read) return MDB_READERS_FULL;
    return 0;
  };
  Database db = open_db(dir / "t.db", options);
  put_words(db, {{"a", "1"}});
  fail_commit = true;
  {
    auto tx = db.begin_write();
    ASSERT_TRUE(tx->open_table(kWords)->insert("a", "2"));
    auto r = tx->commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Commit);
    EXPECT_EQ(r.error().message(), "committing failed: Input/output error");
  }
  fail_commit = false;
  // The "2" of the failed commit was not stored.
  EXPECT_EQ(db.begin_read()->open_table(kWords)->get("a").value(), "1");
  // The writer slot is free again after the failed commit.
  EXPECT_TRUE(db.begin_write());
  fail_read = true;
  EXPECT_EQ(db.begin_read().error().kind(), ErrorKind::Transaction);
}

TEST(EncodeBuffer, StaysInlineUpTo128Bytes) {
  EncodeBuffer b;
  std::vector<uint8_t> data(128, 7);
  // Fills the inline space to the last byte, which must not yet allocate.
  b.append(data);
  EXPECT_FALSE(b.on_heap());
  // Byte 129 forces the move to the heap. Checking the first byte as well as the last shows that
  // the old contents were carried over.
  b.push_back(8);
  EXPECT_TRUE(b.on_heap());
  EXPECT_EQ(b.size(), 129u);
  EXPECT_EQ(b.bytes()[128], 8);
  EXPECT_EQ(b.bytes()[0], 7);
}

}  // namespace
