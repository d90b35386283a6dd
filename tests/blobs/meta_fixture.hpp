/*
 * Runs the metadata core on the test's own thread, with no channel or task between. A test calls
 * open() first, then write() and read() wrap commands and hand them to core_ as one batch or
 * chunk, and each answer comes back through a Slot. get(), set() and rows() are built on the same
 * path, and faults_ can make database operations fail along the way. MetaActorTest builds on the
 * same fixture without open(): it takes over the folder, settings and faults and starts an actor
 * instead.
 */
#pragma once
// A real store folder with the metadata database opened through the metadata task's blocking
// half, and helpers to build commands whose answers land in slots.
#include <gtest/gtest.h>
#include <lmdb.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "blobs/src/store/fs/delete_set.hpp"
#include "blobs/src/store/fs/meta/core.hpp"
#include "blobs/src/store/fs/options.hpp"
#include "tests/support/temp_dir.hpp"

namespace kivo::blobs::store::fs::meta::test {

// Where one answer lands.
template <class T> struct Slot {
  std::optional<T> value;
  bool answered() const { return value.has_value(); }
  Reply<T> reply() {
    // The reply keeps a pointer to this slot, so the slot must stay at its address until the
    // answer has come. A second answer would replace the first.
    return Reply<T>([this](T v) { value.emplace(std::move(v)); });
  }
};

// The first byte decides the sort order, so 0x00 lists before 0xff; the last byte tells apart
// hashes that share the first.
inline Hash hash_of(uint8_t first, uint8_t last = 0) {
  std::array<uint8_t, 32> b{};
  b[0] = first;
  b[31] = last;
  return Hash(b);
}

inline Bytes bytes_of(std::string_view text) { return Bytes::copy_from(text); }

inline State inline_state(std::string_view data, std::string_view outboard) {
  return State::complete(DataInline<Bytes>{bytes_of(data)}, OutboardInline<Bytes>{bytes_of(outboard)});
}
// Builds the state alone: no file of that size is written.
inline State owned_state(uint64_t size, bool owned_outboard = true) {
  return owned_outboard ? State::complete(DataOwned{size}, OutboardOwned{})
                        : State::complete(DataOwned{size}, OutboardNotNeeded{});
}
inline State partial_state(std::optional<uint64_t> size = std::nullopt) { return State::partial(size); }

inline NonTopLevelCommand rw(ReadWriteCommand c) { return NonTopLevelCommand(std::move(c)); }
inline NonTopLevelCommand ro(ReadOnlyCommand c) { return NonTopLevelCommand(std::move(c)); }

class MetaTest : public ::testing::Test {
protected:
  // The database is not opened here, so a test can still change settings_ before it calls open().
  MetaTest() {
    paths_ = std::make_shared<PathOptions>(Options::make(dir_.path()).path);
    std::filesystem::create_directories(paths_->data_dir);
    std::filesystem::create_directories(paths_->temp_dir);
  }

  std::filesystem::path db_path() const { return dir_ / "blobs.db"; }

  // Opens the database with the given settings; a fault injector sees `faults_`.
  void open(BatchOptions batch = {}) {
    // Looks faults_ up at each operation, so a test can set or replace it after opening. Zero
    // means no fault; another value, such as MDB_PANIC, is the error injected.
    settings_.db.faults = [this](db::Operation op, std::string_view table) { return faults_ ? faults_(op, table) : 0; };
    auto [del, protect] = delete_set::pair(paths_);
    protect_.emplace(std::move(protect));
    auto core = Core::open(db_path(), std::move(del), batch, settings_);
    // On failure this returns from open() alone: the test body runs on, with core_ as it was
    // before.
    ASSERT_TRUE(core) << core.error().report();
    core_ = std::move(*core);
  }

  // Runs one write batch with no time limit and checks that it neither failed fatally nor left
  // commands over.
  template <class T> static NonTopLevelCommand command(T&& c) {
    // ReadWriteCommand is tried before ReadOnlyCommand, so a Set takes the second branch. The
    // argument is moved from even when the caller passes a named variable.
    if constexpr (std::is_same_v<std::decay_t<T>, NonTopLevelCommand>) return std::move(c);
    else if constexpr (std::is_constructible_v<ReadWriteCommand, T&&>) return ReadWriteCommand(std::move(c));
    else return ReadOnlyCommand(std::move(c));
  }
  // Runs the commands as one write batch, or as one read chunk.
  template <class... C> void write(C&&... c) {
    // Filled by push_back because an initializer list would copy its elements. The comma fold runs
    // left to right, so the batch keeps the order of the arguments.
    std::vector<NonTopLevelCommand> v;
    (v.push_back(command(std::move(c))), ...);
    write_batch(std::move(v));
  }
  template <class... C> void read(C&&... c) {
    std::vector<ReadOnlyCommand> v;
    (v.push_back(ReadOnlyCommand(std::move(c))), ...);
    read_chunk(std::move(v));
  }
  void write_batch(std::vector<NonTopLevelCommand> cmds, TxnNum op = {TxnNum::Kind::Write, 1}) {
    auto r = core_->run_write_batch(op, std::move(cmds), std::chrono::steady_clock::time_point::max());
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->empty());
  }
  void read_chunk(std::vector<ReadOnlyCommand> cmds, TxnNum op = {TxnNum::Kind::Read, 1}) {
    // Fresh for each call, so no snapshot carries over and a read sees the writes made before it.
    std::optional<ReadOnlyTables> snapshot;
    auto r = core_->run_read_chunk(op, cmds, snapshot);
    ASSERT_TRUE(r) << r.error().report();
  }

  // The state of `hash` read through a read batch.
  std::optional<State> get(const Hash& hash) {
    Slot<GetResult> slot;
    read(Get{hash, slot.reply()});
    EXPECT_TRUE(slot.answered());
    EXPECT_TRUE(*slot.value) << slot.value->error().report();
    // A failed read and an absent hash both return nullopt; only the expectation above tells them
    // apart.
    return slot.value->value_or(std::nullopt);
  }
  void set(const Hash& hash, State state) {
    Slot<ActorResult<void>> slot;
    write(rw(Set{hash, std::move(state), slot.reply()}));
    // The batch can succeed while this command fails, so its own answer is checked too.
    ASSERT_TRUE(slot.answered());
    ASSERT_TRUE(*slot.value) << slot.value->error().report();
  }

  // Row counts of the four tables, straight from a snapshot.
  struct Rows {
    size_t blobs, tags, inline_data, inline_outboard;
    friend bool operator==(const Rows&, const Rows&) = default;
  };
  Rows rows() {
    Slot<ActorResult<ReadOnlyTables>> slot;
    TopLevelCommand cmd = Snapshot{slot.reply()};
    EXPECT_TRUE(core_->handle_toplevel({TxnNum::Kind::TopLevel, 1}, cmd));
    // Refers into the slot, which therefore has to outlive the counting below.
    auto& t = **slot.value;
    auto count = [](auto& table) {
      size_t n = 0;
      auto r = table.iter().value();
      while (r.next().value()) ++n;
      return n;
    };
    return {count(t.blobs), count(t.tags), count(t.inline_data), count(t.inline_outboard)};
  }

  void make_files(const Hash& h) {
    for (auto part : {TreeFilePart::Outboard, TreeFilePart::Data, TreeFilePart::Sizes, TreeFilePart::Bitfield})
      std::ofstream(part_path(*paths_, h, part)) << "x";
  }
  std::vector<TreeFilePart> files_of(const Hash& h) const {
    std::vector<TreeFilePart> out;
    // This fixed order is the order in which expected lists must name the parts.
    for (auto part : {TreeFilePart::Outboard, TreeFilePart::Data, TreeFilePart::Sizes, TreeFilePart::Bitfield})
      if (std::filesystem::exists(part_path(*paths_, h, part))) out.push_back(part);
    return out;
  }

  // Members are destroyed in reverse order: core_ is released first, while faults_ and the folder
  // still exist.
  kivo::test::TempDir dir_;
  std::shared_ptr<PathOptions> paths_;
  ActorSettings settings_;
  db::FaultInjector faults_;
  std::optional<ProtectHandle> protect_;
  std::shared_ptr<Core> core_;
};

}  // namespace kivo::blobs::store::fs::meta::test
