#include "blobs/src/store/fs/meta/list.hpp"

#include "base/async/task.hpp"
#include "blobs/src/store/fs/meta/error.hpp"
#include "blobs/src/util/log.hpp"

namespace kivo::blobs::store::fs::meta {

namespace {

// Hashes read per blocking call: enough to make the hop to a blocking thread cheap per item, few
// enough (32 KiB) that a slow receiver does not hold much in memory.
constexpr size_t kPiece = 1024;

struct Piece {
  std::vector<Hash> hashes;
  std::optional<db::Error> error;
  bool done = false;
};

// The next hashes after `after` (from the start when none). The cursor lives only inside this
// call; the snapshot itself is what spans the calls.
Piece read_piece(const ReadOnlyTables& snapshot, const std::optional<Hash>& after) {
  Piece piece;
  auto range = snapshot.blobs.range(after ? db::Bound<Hash>::excluded(*after) : db::Bound<Hash>::unbounded(),
                                    db::Bound<Hash>::unbounded());
  if (!range) {
    piece.error = range.error();
    return piece;
  }
  while (piece.hashes.size() < kPiece) {
    // Only the keys: every row is listed, whatever its state, damaged ones included.
    auto key = range->next_key();
    if (!key) {
      piece.error = key.error();
      return piece;
    }
    if (!*key) {
      piece.done = true;
      return piece;
    }
    piece.hashes.push_back(**key);
  }
  return piece;
}

}  // namespace

asio::awaitable<void> list_blobs(ReadOnlyTables snapshot, mpsc::Sender<io::Result<Hash>> tx) {
  auto shared = std::make_shared<ReadOnlyTables>(std::move(snapshot));
  std::optional<Hash> after;
  for (;;) {
    // Every co_await is a statement of its own with named operands: g++ 12 destroys some
    // temporaries inside co_await expressions twice.
    auto job = [shared, after] { return read_piece(*shared, after); };
    Piece piece = co_await spawn_blocking(std::move(job));
    for (const Hash& h : piece.hashes) {
      io::Result<Hash> item(h);
      auto sent = co_await tx.send(std::move(item));
      (void)sent;  // a receiver that has gone does not stop the scan
    }
    if (!piece.hashes.empty()) after = piece.hashes.back();
    if (piece.error) {
      io::Error e = api_error_from_storage_error(std::move(*piece.error));
      blobs::log().error("error listing blobs: {}", e.message());
      io::Result<Hash> item = std::unexpected(std::move(e));
      auto sent = co_await tx.send(std::move(item));
      (void)sent;
      co_return;
    }
    if (piece.done) co_return;
  }
}

}  // namespace kivo::blobs::store::fs::meta
