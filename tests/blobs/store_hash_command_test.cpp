// Per-hash requests that their hash's worker cannot take: each kind is answered on its own
// channels ("resource busy" for a full inbox, "entity is dead" for a closed one), the answer is
// work for the loop to start rather than something the hand-over waits for, and the completion
// of an import waits for room instead of being refused.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "blobs/src/store/fs/hash_specific.hpp"
#include "tests/blobs/store_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace kivo;
using namespace kivo::blobs;
using namespace kivo::blobs::store::fs;
namespace proto = api::proto;

template <class F> void run(F body) {
  block_on([&]() -> asio::awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    auto test = body(ex);
    co_await std::move(test);
  }());
}

// A manager over a task context whose metadata task never answers: no job here gets that far.
struct Manager {
  Manager() {
    auto options = std::make_shared<const Options>(Options::make(dir.path()));
    auto [meta_tx, meta_rx_] = mpsc::channel<meta::Command>(100);
    auto [internal_tx, internal_rx_] = mpsc::channel<InternalCommand>(100);
    meta_rx = std::move(meta_rx_);
    internal_rx = std::move(internal_rx_);
    auto [del, protect] = delete_set::pair(std::make_shared<const PathOptions>(options->path));
    deletes.emplace(std::move(del));
    auto ctx = std::make_shared<const TaskContext>(
        TaskContext{options, meta::Db(std::move(meta_tx)), std::move(internal_tx), std::move(protect)});
    manager.emplace(ctx, 1024, 32, 32);
  }

  kivo::test::TempDir dir;
  mpsc::Receiver<meta::Command> meta_rx;
  mpsc::Receiver<InternalCommand> internal_rx;
  std::optional<DeleteHandle> deletes;
  std::optional<EntityManager> manager;
};

template <class Req, class Item> proto::Msg<Req> stream_msg(Req req, mpsc::Sender<Item> tx) {
  return proto::Msg<Req>{std::move(req), std::move(tx), {}, log::Span::current()};
}

// Fills the inbox of `hash`'s worker, which is taken but never started: returns its run.
asio::awaitable<void> fill_inbox(EntityManager& m, const Hash& hash) {
  std::optional<asio::awaitable<void>> run;
  for (int i = 0; i < 32; ++i) {
    auto [tx, rx] = mpsc::channel<Bitfield>(1);
    auto h = spawn_hash_command(m, stream_msg(proto::ObserveRequest{hash}, std::move(tx)));
    EXPECT_FALSE(h.deferred) << i;
    if (h.worker_run) run = std::move(h.worker_run);
  }
  EXPECT_TRUE(run);
  return std::move(*run);
}

// Starts a refused request's answer as the loop would.
void start(TaskSet<void>& tasks, EntityManager::Handover h) {
  ASSERT_TRUE(h.deferred);
  EXPECT_FALSE(h.worker_run);
  auto entered = h.deferred->span.enter();
  tasks.spawn(std::move(h.deferred->work));
}

struct Answers {
  mpsc::Receiver<tree::EncodedItem> export_tree;
  mpsc::Receiver<proto::ExportProgressItem> export_path;
  mpsc::Receiver<proto::ExportRangesItem> export_ranges;
  mpsc::Receiver<Bitfield> observe;
  mpsc::Sender<tree::TreeContentItem> import_items;
  oneshot::Receiver<io::Result<void>> import_reply;
};

// Sends one request of each kind for `hash` and starts what the refusals answer with.
Answers refuse_every_kind(EntityManager& m, TaskSet<void>& tasks, const Hash& hash) {
  Answers a;
  {
    // The requester's channel is already full: the answer must wait for room, and it waits in
    // a task of its own, not in the hand-over.
    auto [tx, rx] = mpsc::channel<tree::EncodedItem>(1);
    EXPECT_TRUE(tx.try_send(tree::EncodedItem(tree::EncodedDone{})));
    start(tasks, spawn_hash_command(m, stream_msg(proto::ExportTreeRequest{hash, ChunkRanges::all()}, std::move(tx))));
    a.export_tree = std::move(rx);
  }
  {
    auto [tx, rx] = mpsc::channel<proto::ExportProgressItem>(4);
    proto::ExportPathRequest req{hash, proto::ExportMode::Copy, "/nowhere"};
    start(tasks, spawn_hash_command(m, stream_msg(std::move(req), std::move(tx))));
    a.export_path = std::move(rx);
  }
  {
    auto [tx, rx] = mpsc::channel<proto::ExportRangesItem>(4);
    start(tasks, spawn_hash_command(m, stream_msg(proto::ExportRangesRequest{hash, RangeSet<uint64_t>::all()}, std::move(tx))));
    a.export_ranges = std::move(rx);
  }
  {
    auto [tx, rx] = mpsc::channel<Bitfield>(4);
    start(tasks, spawn_hash_command(m, stream_msg(proto::ObserveRequest{hash}, std::move(tx))));
    a.observe = std::move(rx);
  }
  {
    auto [items_tx, items_rx] = mpsc::channel<tree::TreeContentItem>(4);
    auto [reply_tx, reply_rx] = oneshot::channel<io::Result<void>>();
    proto::Msg<proto::ImportTreeRequest> msg{proto::ImportTreeRequest{hash, 100}, std::move(reply_tx),
                                             std::move(items_rx), log::Span::current()};
    start(tasks, spawn_hash_command(m, std::move(msg)));
    a.import_items = std::move(items_tx);
    a.import_reply = std::move(reply_rx);
  }
  return a;
}

// Every kind got its one answer carrying an error of `kind` and `text`; the observation ended.
asio::awaitable<void> expect_answers(Answers& a, io::ErrorKind kind, std::string text) {
  AWAIT(queued, a.export_tree.recv());
  EXPECT_TRUE(queued && std::holds_alternative<tree::EncodedDone>(*queued)) << "the requester's own item first";
  AWAIT(tree_item, a.export_tree.recv());
  CO_ASSERT_TRUE(tree_item);
  const auto* encode = std::get_if<tree::EncodeError>(&*tree_item);
  CO_ASSERT_TRUE(encode != nullptr);
  EXPECT_EQ(encode->kind(), tree::EncodeErrorKind::Io);
  EXPECT_EQ(encode->io_error().kind(), kind);
  EXPECT_EQ(encode->io_error().message(), text);
  AWAIT(tree_end, a.export_tree.recv());
  EXPECT_FALSE(tree_end);

  AWAIT(path_item, a.export_path.recv());
  CO_ASSERT_TRUE(path_item);
  const auto* path_failed = std::get_if<proto::export_progress::Failed>(&*path_item);
  CO_ASSERT_TRUE(path_failed != nullptr);
  EXPECT_EQ(path_failed->error.kind(), kind);
  AWAIT(path_end, a.export_path.recv());
  EXPECT_FALSE(path_end);

  AWAIT(ranges_item, a.export_ranges.recv());
  CO_ASSERT_TRUE(ranges_item);
  const auto* ranges_failed = std::get_if<proto::export_ranges::Failed>(&*ranges_item);
  CO_ASSERT_TRUE(ranges_failed != nullptr);
  EXPECT_EQ(ranges_failed->error.message(), text);

  AWAIT(observed, a.observe.recv());
  EXPECT_FALSE(observed) << "an observation is simply ended";

  AWAIT(reply, a.import_reply.recv());
  CO_ASSERT_TRUE(reply);
  CO_ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().kind(), kind);
  EXPECT_EQ(reply->error().message(), text);
  auto sending = a.import_items.send(tree::TreeContentItem(tree::Leaf{0, Bytes()}));
  AWAIT(sent, std::move(sending));
  EXPECT_FALSE(sent) << "the import's item channel is closed";
}

TEST(HashCommand, AFullInboxAnswersEveryKindWithResourceBusy) {
  run([](Executor ex) -> asio::awaitable<void> {
    Manager m;
    Hash hash = Hash::make("busy");
    auto worker = fill_inbox(*m.manager, hash);
    TaskSet<void> tasks(ex);
    Answers answers = refuse_every_kind(*m.manager, tasks, hash);
    auto checking = expect_answers(answers, io::ErrorKind::ResourceBusy, "resource busy");
    co_await std::move(checking);
    co_await tasks.shutdown();
  });
}

TEST(HashCommand, AClosedInboxAnswersEveryKindWithEntityIsDead) {
  run([](Executor ex) -> asio::awaitable<void> {
    Manager m;
    Hash hash = Hash::make("dead");
    {
      // The worker's run is dropped unstarted: its inbox closes with it.
      auto worker = fill_inbox(*m.manager, hash);
    }
    TaskSet<void> tasks(ex);
    Answers answers = refuse_every_kind(*m.manager, tasks, hash);
    auto checking = expect_answers(answers, io::ErrorKind::Other, "entity is dead");
    co_await std::move(checking);
    co_await tasks.shutdown();
  });
}

TEST(HashCommand, AFinishedImportWaitsForRoomInsteadOfBeingRefused) {
  run([](Executor ex) -> asio::awaitable<void> {
    Manager m;
    Hash hash = Hash::make("finish");
    auto worker = fill_inbox(*m.manager, hash);
    TempTags temp_tags;
    auto [tx, rx] = mpsc::channel<proto::AddProgressItem>(4);
    import::ImportEntry entry{hash, BlobFormat::Raw, Scope::global(),
                              import::ImportSource(import::MemorySource{Bytes::copy_from(std::string_view("x"))}),
                              MemOrFile<Bytes, std::filesystem::path>(Bytes())};
    FinishImport finish{std::move(entry), std::move(tx), log::Span::current()};
    TempTag tag = temp_tags.create(Scope::global(), HashAndFormat::raw(hash));
    auto h = spawn_hash_command(*m.manager, FinishImportJob{std::move(tag), std::move(finish)});
    TaskSet<void> tasks(ex);
    start(tasks, std::move(h));
    for (int i = 0; i < 8; ++i) co_await yield_now();
    EXPECT_FALSE(rx.try_recv()) << "not refused: it waits for the worker";
    // Should the worker go away instead, the import is answered rather than left hanging.
    { auto dropped = std::move(worker); }
    AWAIT(item, rx.recv());
    CO_ASSERT_TRUE(item);
    const auto* failed = std::get_if<proto::add_progress::Failed>(&*item);
    CO_ASSERT_TRUE(failed != nullptr);
    EXPECT_EQ(failed->error.message(), "entity is dead");
    EXPECT_TRUE(temp_tags.list().empty()) << "its temporary tag was released";
    co_await tasks.shutdown();
  });
}

}  // namespace
