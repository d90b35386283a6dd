// The metadata task on a real store folder through its channel and client: batching and
// transaction numbers, the client's errors after the task has ended, fatal errors and listings.
#include <atomic>
#include <future>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>

#include "base/async/mpsc.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/sleep.hpp"
#include "base/async/task.hpp"
#include "blobs/src/store/fs/meta/actor.hpp"
#include "blobs/src/store/fs/meta/db.hpp"
#include "blobs/src/store/fs/meta/list.hpp"
#include "blobs/src/util/log.hpp"
#include "tests/blobs/meta_fixture.hpp"

namespace kivo::blobs::store::fs::meta::test {
namespace {

namespace asio = kivo::asio;
using namespace std::chrono_literals;

// Captures the blob side's log at trace level while it lives.
class LogCapture {
public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    auto& logger = blobs::log();
    logger.sinks().push_back(sink_);
    level_ = logger.level();
    logger.set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    auto& logger = blobs::log();
    logger.set_level(level_);
    std::erase(logger.sinks(), sink_);
  }
  std::string text() const { return out_.str(); }
  // The transaction number of every handled command of the given kind, in order.
  std::vector<std::string> ops_of(std::string_view command) const {
    std::vector<std::string> ops;
    std::regex line("tx\\{op=([rwt][0-9]+)\\}: " + std::string(command));
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line)) ops.push_back(m[1]);
    }
    return ops;
  }

private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

kivo::Runtime& runtime() {
  static kivo::Runtime rt = [] {
    kivo::RuntimeOptions o;
    o.worker_threads = 2;
    return kivo::Runtime::create(o).value();
  }();
  return rt;
}

// Distinct hashes for a count above 256 (arrays are built outside coroutines: g++ 12 refuses
// some array locals inside them).
Hash numbered(int i) {
  std::array<uint8_t, 32> b{};
  b[0] = 0x10;
  b[1] = static_cast<uint8_t>(i >> 8);
  b[2] = static_cast<uint8_t>(i);
  return Hash(b);
}

// Runs a listing of `snap` and takes up to `take` items, then drops the receiver.
asio::awaitable<std::vector<Hash>> list(ReadOnlyTables snap, size_t take = SIZE_MAX) {
  auto channel = mpsc::channel<io::Result<Hash>>(2);
  mpsc::Receiver<io::Result<Hash>> rx = std::move(channel.second);
  auto ex = co_await asio::this_coro::executor;
  auto listing = list_blobs(std::move(snap), std::move(channel.first));
  auto task = spawn(ex, std::move(listing));
  std::vector<Hash> out;
  while (out.size() < take) {
    auto item = co_await rx.recv();
    if (!item) break;
    EXPECT_TRUE(*item);
    if (*item) out.push_back(**item);
  }
  rx = {};
  // With its receiver gone the listing still runs to its end, and then ends.
  auto ended = co_await task.join();
  EXPECT_TRUE(ended);
  co_return out;
}

class MetaActorTest : public MetaTest {
protected:
  // Opens the task's state on the channel and runs `body` on this thread with the task spawned
  // beside it; returns once both have ended.
  void run(BatchOptions batch, std::function<asio::awaitable<void>(Db&, JoinHandle<void>&)> body,
           std::function<void(mpsc::Sender<Command>&)> before_start = {}) {
    auto [tx, rx] = mpsc::channel<Command>(100);
    if (before_start) before_start(tx);
    runtime().block_on([&, rx = std::move(rx), tx = std::move(tx)]() mutable -> asio::awaitable<void> {
      settings_.db.faults = [this](db::Operation op, std::string_view table) { return faults_ ? faults_(op, table) : 0; };
      auto [del, protect] = delete_set::pair(paths_);
      protect_.emplace(std::move(protect));
      auto actor = co_await Actor::make(db_path(), std::move(rx), std::move(del), batch, settings_);
      EXPECT_TRUE(actor) << actor.error().report();
      if (!actor) co_return;
      auto ex = co_await asio::this_coro::executor;
      auto body_of_task = Actor::run(std::move(*actor));
      auto task = spawn(ex, std::move(body_of_task));
      {
        Db db(std::move(tx));
        co_await body(db, task);
      }
      // Every client gone: the task ends by itself.
      auto r = co_await task.join();
      EXPECT_TRUE(r || r.error().is_cancelled());
    }());
  }

  static Command get_cmd(const Hash& h, Slot<GetResult>& slot) { return ReadOnlyCommand(Get{h, slot.reply()}); }
};

// Commands queued before the task starts make the batches deterministic: a read batch ends at a
// command of another class, a write batch takes read-only commands along, a top-level command
// stands alone, and every pass of the loop takes the next number.
TEST_F(MetaActorTest, BatchesAndTheirNumbers) {
  LogCapture log;
  Slot<GetResult> g1, g2, g3, g4, after_shutdown;
  Slot<ActorResult<void>> s;
  Slot<io::Result<void>> sync;
  std::optional<bool> closed_before_answer;
  Hash h = hash_of(1);
  run(
      {},
      [&](Db& db, JoinHandle<void>& task) -> asio::awaitable<void> {
        co_await task.join();
        // The Shutdown answer came after the database was closed; the Get behind it was dropped.
        EXPECT_EQ(closed_before_answer, true);
        EXPECT_FALSE(after_shutdown.answered());
        auto r = co_await db.get(h);
        EXPECT_EQ(r.error().message(), "send get");
      },
      [&](mpsc::Sender<Command>& tx) {
        auto push = [&](Command c) { ASSERT_TRUE(tx.try_send(std::move(c))); };
        push(get_cmd(h, g1));
        push(get_cmd(h, g2));
        push(ReadWriteCommand(Set{h, owned_state(5), s.reply()}));
        push(get_cmd(h, g3));
        push(TopLevelCommand(SyncDb{sync.reply()}));
        push(get_cmd(h, g4));
        push(TopLevelCommand(Shutdown{Reply<std::monostate>([&](std::monostate) {
          closed_before_answer = log.text().find("database closed") != std::string::npos;
        })}));
        push(get_cmd(h, after_shutdown));
      });
  EXPECT_EQ(log.ops_of("Get"), (std::vector<std::string>{"r1", "r1", "w2", "r4"}));
  EXPECT_EQ(log.ops_of("Set"), std::vector<std::string>{"w2"});
  EXPECT_EQ(log.ops_of("SyncDb"), std::vector<std::string>{"t3"});
  EXPECT_EQ(log.ops_of("Shutdown"), std::vector<std::string>{"t5"});
  EXPECT_EQ(**g1.value, std::nullopt);
  EXPECT_EQ(**g3.value, owned_state(5));
  EXPECT_EQ(**g4.value, owned_state(5));
  EXPECT_TRUE(*sync.value);
}

// While a write batch commits, a read of an entry that nothing before it writes is answered at
// once. A read of an entry the committing batch writes, or one that a write queued before it
// writes, waits for that write and sees it; no write is answered before its commit.
TEST_F(MetaActorTest, ReadsBesideACommitSeeEveryWriteQueuedBeforeThem) {
  const Hash a = hash_of(1), b = hash_of(2), c = hash_of(3);
  std::promise<void> commit_entered;
  std::future<void> commit_entered_future = commit_entered.get_future();
  std::promise<void> beside_answered;
  std::shared_future<void> beside = beside_answered.get_future().share();
  std::atomic<bool> first_commit{true};
  std::atomic<bool> commit_held_to_the_end{false};
  Slot<ActorResult<void>> set_a, set_c;
  Slot<GetResult> get_a, get_c;
  std::optional<GetResult> get_b;
  // What had been answered when the read beside the commit was.
  bool set_a_before = true, get_a_before = true, get_c_before = true;
  run({}, [&](Db& db, JoinHandle<void>&) -> asio::awaitable<void> {
    // The first commit from here on waits until the read beside it has been answered (a hang
    // guard of 30 s lets a store without reads beside fail the test instead of hanging it).
    faults_ = [&](db::Operation op, std::string_view) {
      if (op == db::Operation::Commit && first_commit.exchange(false)) {
        commit_entered.set_value();
        if (beside.wait_for(30s) != std::future_status::ready) commit_held_to_the_end = true;
      }
      return 0;
    };
    Command write_a = ReadWriteCommand(Set{a, owned_state(5), set_a.reply()});
    auto sent_a = co_await db.send(std::move(write_a));
    EXPECT_TRUE(sent_a);
    auto wait_entered = [&] { commit_entered_future.wait(); };
    co_await spawn_blocking(std::move(wait_entered));
    // Queued while `a` commits: a write of `c`, reads of `a` and `c`, then a read of `b`.
    Command write_c = ReadWriteCommand(Set{c, owned_state(7), set_c.reply()});
    Command read_a = get_cmd(a, get_a);
    Command read_c = get_cmd(c, get_c);
    Command read_b = ReadOnlyCommand(Get{b, Reply<GetResult>([&](GetResult r) {
      set_a_before = set_a.answered();
      get_a_before = get_a.answered();
      get_c_before = get_c.answered();
      get_b.emplace(std::move(r));
      beside_answered.set_value();
    })});
    std::vector<Command> queued;
    queued.push_back(std::move(write_c));
    queued.push_back(std::move(read_a));
    queued.push_back(std::move(read_c));
    queued.push_back(std::move(read_b));
    for (auto& cmd : queued) {
      auto sent = co_await db.send(std::move(cmd));
      EXPECT_TRUE(sent);
    }
    // Behind all of them: answered once every one of them is.
    auto last = co_await db.get(c);
    EXPECT_EQ(last.value(), owned_state(7));
  });
  EXPECT_FALSE(commit_held_to_the_end) << "the read of b waited for the commit of a";
  EXPECT_FALSE(set_a_before);
  EXPECT_FALSE(get_a_before);
  EXPECT_FALSE(get_c_before);
  ASSERT_TRUE(get_b && *get_b);
  EXPECT_EQ(**get_b, std::nullopt);
  ASSERT_TRUE(set_a.answered() && set_c.answered() && get_a.answered() && get_c.answered());
  EXPECT_TRUE(*set_a.value);
  EXPECT_TRUE(*set_c.value);
  EXPECT_EQ(**get_a.value, owned_state(5));
  EXPECT_EQ(**get_c.value, owned_state(7));
}

TEST_F(MetaActorTest, TenThousandAndOneQueuedReadsMakeTwoReadTransactions) {
  LogCapture log;
  BatchOptions batch;
  batch.max_batch_time = 1h;  // only the count ends the first batch
  constexpr int kCount = 10001;
  std::vector<Slot<GetResult>> slots(kCount);
  // Counts the engine's read transactions: one per batch, however many chunks it takes.
  std::atomic<int> begun_reads{0};
  faults_ = [&](db::Operation op, std::string_view) {
    if (op == db::Operation::BeginRead) ++begun_reads;
    return 0;
  };
  run(batch, [&](Db& db, JoinHandle<void>&) -> asio::awaitable<void> {
    for (auto& slot : slots) {
      Command cmd = get_cmd(hash_of(1), slot);
      auto queued = co_await db.send(std::move(cmd));
      EXPECT_TRUE(queued);
    }
    // The answers come as each is handled; the last one shows they all came.
    auto last = co_await db.get(hash_of(2));
    EXPECT_EQ(last.value(), std::nullopt);
  });
  auto ops = log.ops_of("Get");
  ASSERT_EQ(ops.size(), kCount + 1u);
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "r1"), 10000);
  EXPECT_EQ(ops[10000], "r2");
  EXPECT_EQ(ops[10001], "r2");
  EXPECT_EQ(begun_reads.load(), 2);
  for (auto& slot : slots) EXPECT_TRUE(slot.answered());
}

// An idle read batch arms no timer: the next command decides. Read-only and within the time
// limit, it joins the batch; past the limit, it starts the next one in a new read transaction.
TEST_F(MetaActorTest, AReadAfterTheTimeLimitStartsTheNextReadBatch) {
  LogCapture log;
  BatchOptions batch;
  batch.max_batch_time = 20ms;
  std::atomic<int> begun_reads{0};
  faults_ = [&](db::Operation op, std::string_view) {
    if (op == db::Operation::BeginRead) ++begun_reads;
    return 0;
  };
  run(batch, [&](Db& db, JoinHandle<void>&) -> asio::awaitable<void> {
    auto first = co_await db.get(hash_of(1));
    EXPECT_EQ(first.value(), std::nullopt);
    co_await kivo::sleep(60ms);
    auto second = co_await db.get(hash_of(2));
    EXPECT_EQ(second.value(), std::nullopt);
    // A write after an idle read batch is not held up by its open read transaction.
    auto stored = co_await db.set(hash_of(3), owned_state(3));
    EXPECT_TRUE(stored);
  });
  EXPECT_EQ(log.ops_of("Get"), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(log.ops_of("Set"), std::vector<std::string>{"w3"});
  EXPECT_EQ(begun_reads.load(), 2);
}

TEST_F(MetaActorTest, ClientRoundTripsAndErrorsAfterTheTaskHasEnded) {
  run({}, [&](Db& db, JoinHandle<void>& task) -> asio::awaitable<void> {
    Hash h = hash_of(1);
    auto absent = co_await db.get(h);
    EXPECT_EQ(absent.value(), std::nullopt);
    auto stored = co_await db.set(h, inline_state("abc", ""));
    EXPECT_TRUE(stored);
    auto read_back = co_await db.get(h);
    EXPECT_EQ(read_back.value(), inline_state("abc", ""));
    auto merged = co_await db.update_await(hash_of(2), partial_state(3));
    EXPECT_TRUE(merged);
    auto queued_update = co_await db.update(hash_of(3), partial_state());
    EXPECT_TRUE(queued_update);
    // A failing command comes back as an I/O error whose text is the task's error.
    auto bad = co_await db.update_await(hash_of(2), partial_state(4));
    EXPECT_FALSE(bad);
    if (bad) co_return;
    EXPECT_EQ(bad.error().kind(), io::ErrorKind::Other);
    EXPECT_EQ(bad.error().message(), "inconsistent database state: validated size mismatch 3 4");
    EXPECT_TRUE(AnyError(bad.error()).is<ActorError>());
    auto snap = co_await db.snapshot();
    EXPECT_TRUE(snap);
    if (!snap) co_return;
    EXPECT_TRUE(snap->blobs.get(hash_of(3)).value());

    auto [tx, rx] = oneshot::channel<std::monostate>();
    Reply<std::monostate> reply([tx = std::move(tx)](std::monostate v) mutable { (void)tx.send(v); });
    Command shutdown = TopLevelCommand(Shutdown{std::move(reply)});
    auto sent = co_await db.send(std::move(shutdown));
    EXPECT_TRUE(sent);
    auto answered = co_await rx.recv();
    EXPECT_TRUE(answered);
    co_await task.join();
    auto get_after = co_await db.get(h);
    EXPECT_EQ(get_after.error().message(), "send get");
    auto set_after = co_await db.set(h, partial_state());
    EXPECT_EQ(set_after.error().message(), "send update");
    auto update_await_after = co_await db.update_await(h, partial_state());
    EXPECT_EQ(update_await_after.error().message(), "send update");
    auto update_after = co_await db.update(h, partial_state());
    EXPECT_EQ(update_after.error().message(), "send update");
    auto snapshot_after = co_await db.snapshot();
    EXPECT_EQ(snapshot_after.error().message(), "send snapshot");
    Command sync = TopLevelCommand(SyncDb{});
    auto send_after = co_await db.send(std::move(sync));
    EXPECT_EQ(send_after.error().message(), "actor down");
    // The snapshot taken before still reads after the database was closed.
    EXPECT_TRUE(snap->blobs.get(hash_of(3)).value());
  });
}

TEST_F(MetaActorTest, AnUnusableDatabaseEndsTheTask) {
  LogCapture log;
  run({}, [&](Db& db, JoinHandle<void>& task) -> asio::awaitable<void> {
    auto stored = co_await db.set(hash_of(1), owned_state(1));
    EXPECT_TRUE(stored);
    faults_ = [](db::Operation op, std::string_view) { return op == db::Operation::Get ? MDB_PANIC : 0; };
    auto r = co_await db.get(hash_of(1));
    EXPECT_FALSE(r);
    if (r) co_return;
    EXPECT_EQ(r.error().kind(), io::ErrorKind::Other);
    co_await task.join();
    auto get_after_end = co_await db.get(hash_of(1));
    EXPECT_EQ(get_after_end.error().message(), "send get");
  });
  EXPECT_NE(log.text().find("error metadata db actor stopped: storage error: reading table \"blobs-0\" failed: "),
            std::string::npos)
      << log.text();
}

TEST_F(MetaActorTest, ListingASnapshot) {
  run({}, [&](Db& db, JoinHandle<void>&) -> asio::awaitable<void> {
    // (Braced lists are built outside expressions that co_await: g++ 12 cannot keep their arrays.)
    auto empty_snap = co_await db.snapshot();
    auto none = co_await list(std::move(empty_snap).value());
    EXPECT_TRUE(none.empty());
    Hash low = hash_of(0x00, 1), high = hash_of(0xff);
    auto stored_high = co_await db.set(high, owned_state(1));
    EXPECT_TRUE(stored_high);
    auto stored_low = co_await db.set(low, partial_state());
    EXPECT_TRUE(stored_low);
    auto snapped = co_await db.snapshot();
    auto snap = std::move(snapped).value();
    // Written after the snapshot: not listed; deleted after it: still listed.
    auto stored_later = co_await db.set(hash_of(0x80), owned_state(2));
    EXPECT_TRUE(stored_later);
    auto [tx, rx] = oneshot::channel<io::Result<void>>();
    std::vector<Hash> doomed(1, low);
    Command del = ReadWriteCommand(BlobDelete{std::move(doomed), true, Reply<io::Result<void>>([tx = std::move(tx)](io::Result<void> r) mutable {
      (void)tx.send(std::move(r));
    })});
    auto sent = co_await db.send(std::move(del));
    EXPECT_TRUE(sent);
    auto deleted = co_await rx.recv();
    EXPECT_TRUE(deleted.value());
    std::vector<Hash> both;
    both.push_back(low);
    both.push_back(high);
    auto all = co_await list(snap);
    EXPECT_EQ(all, both);
    auto first = co_await list(snap, 1);
    EXPECT_EQ(first, std::vector<Hash>(1, low));
    // More than one piece of the scan.
    for (int i = 0; i < 1500; ++i) {
      auto queued = co_await db.update(numbered(i), partial_state());
      EXPECT_TRUE(queued);
    }
    auto full_snap = co_await db.snapshot();
    auto many = co_await list(std::move(full_snap).value());
    EXPECT_EQ(many.size(), 1500u + 2);
    EXPECT_TRUE(std::is_sorted(many.begin(), many.end()));
  });
}

}  // namespace
}  // namespace kivo::blobs::store::fs::meta::test
