#pragma once
// `Remote`: the download view of the store client. It answers what the local store holds of a
// content (`local`, a `LocalInfo` snapshot) and downloads what is missing over a connection of
// the blob protocol into the store (`fetch`, `execute_get_with_opts`), with progress.
//
//   api::Remote remote = store.remote();
//   auto info = co_await remote.local(content);          // what is here already
//   if (!info->is_complete()) {
//     auto progress = remote.fetch(connection, content);  // nothing runs yet
//     auto stream = std::move(progress).stream();
//     for (;;) {
//       auto item = co_await stream.next();               // reading drives the download
//       if (!item) break;
//       ...                                               // Progress, then Done or Error
//     }
//   }
//
// Every verified piece goes into the store as it arrives, so whatever a failed or cancelled
// download had verified stays there and the next `local` sees it. Any task on any thread may use
// a `Remote`; it is a copy of the store's request client and costs nothing to take.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "base/async/task.hpp"
#include "base/error.hpp"
#include "blobs/src/api/bitfield.hpp"
#include "blobs/src/api/store.hpp"
#include "blobs/src/get/error.hpp"
#include "blobs/src/get/fsm.hpp"
#include "blobs/src/hash.hpp"
#include "blobs/src/hashseq.hpp"
#include "blobs/src/protocol/request.hpp"
#include "blobs/src/util/stream.hpp"
#include "net/connection.hpp"
#include "tree/src/io/items.hpp"

namespace kivo::blobs::api {

// ---- local availability ----

// The hash-sequence part of a `LocalInfo`.
struct NonRawLocalInfo {
  // Child index (child k is request index k + 1) -> its hash, for every requested child whose
  // hash could be read from the locally present part of the root.
  std::map<uint64_t, Hash> child_hashes;
  // What the store holds of each hash named above; children with equal hashes share an entry.
  std::map<Hash, Bitfield> child_bitfields;
};

// A snapshot of what the store held of a request's blobs when it was taken; it does not follow
// later changes. The queries are pure functions of it: any thread, any order, as often as
// wanted. They never fail and never overflow: sizes came from the store, which took them from a
// peer, so every byte computation saturates.
class LocalInfo {
public:
  LocalInfo(std::shared_ptr<const GetRequest> request, Bitfield bitfield, std::optional<NonRawLocalInfo> children)
      : request_(std::move(request)), bitfield_(std::move(bitfield)), children_(std::move(children)) {}

  // The request this snapshot answers.
  const GetRequest& request() const { return *request_; }
  // The root blob as the store reported it.
  const Bitfield& bitfield() const { return bitfield_; }
  // Absent exactly when the request asks for the root blob only.
  const std::optional<NonRawLocalInfo>& children() const { return children_; }

  // Whether the store holds every requested chunk of the root and of every requested child. A
  // child the local root cannot name counts as missing, unless the root is complete enough to
  // prove that the request points past its end.
  bool is_complete() const;
  // How many of the requested bytes the store holds (each blob counted up to its size).
  uint64_t local_bytes() const;
  // The request for what is still missing, for the same root hash. Children the local root
  // cannot name are asked for whole; when the root's size is not proven yet, the request stays
  // open-ended after the last child it can name, so it covers however many the provider has.
  GetRequest missing() const;

private:
  std::shared_ptr<const GetRequest> request_;
  Bitfield bitfield_;
  std::optional<NonRawLocalInfo> children_;
};

// One leaf of a hash-sequence blob seen as hashes: the first is child `offset / 32`.
struct HashSeqChunk {
  uint64_t offset = 0;
  HashSeq hashes;

  // Fails with "invalid hash sequence" when the leaf's length is not a multiple of 32.
  static std::expected<HashSeqChunk, AnyError> try_from(tree::Leaf leaf);
};

// ---- get execution ----

// The capacity of the channel that carries one blob's verified items into the store: 2 for
// blobs below 16 KiB, one more per whole 16 KiB chunk group, 64 from 1,015,808 bytes on.
size_t get_buffer_size(uint64_t size);

// Where a get reports its progress: after every verified item, the payload bytes read so far on
// the request. A failed send ends the get (`LocalFailure`).
class ProgressSink {
public:
  virtual ~ProgressSink() = default;
  virtual asio::awaitable<std::expected<void, AnyError>> send(uint64_t payload_bytes_read) = 0;
};

// A sink into a bounded channel: waits for room; fails once the receiver is gone.
template <class T> class ChannelSenderSink {
public:
  explicit ChannelSenderSink(mpsc::Sender<T> tx) : tx_(std::move(tx)) {}
  asio::awaitable<std::expected<void, AnyError>> send(T value) {
    auto sending = tx_.send(std::move(value));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(AnyError::msg("the progress receiver is gone"));
    co_return std::expected<void, AnyError>();
  }
  mpsc::Sender<T>& sender() { return tx_; }

private:
  mpsc::Sender<T> tx_;
};

// A progress sink that maps each byte count with `map` before handing it to `inner`.
template <class Inner, class Map> class WithMap final : public ProgressSink {
public:
  WithMap(Inner inner, Map map) : inner_(std::move(inner)), map_(std::move(map)) {}
  asio::awaitable<std::expected<void, AnyError>> send(uint64_t payload_bytes_read) override {
    return inner_.send(map_(payload_bytes_read));
  }
  Inner& inner() { return inner_; }

private:
  Inner inner_;
  Map map_;
};

// ---- download progress ----

// One item of a running download. `Done` or `Error` is always the last; any number of
// `Progress` items come before it.
struct GetProgressItem {
  // The payload bytes received so far on this request (all blobs together); never decreases.
  struct Progress {
    uint64_t bytes = 0;
  };
  struct Done {
    get::Stats stats;
  };
  struct Error {
    get::GetError error;
  };
  std::variant<Progress, Done, Error> value;

  const Progress* progress() const { return std::get_if<Progress>(&value); }
  const Done* done() const { return std::get_if<Done>(&value); }
  const Error* error() const { return std::get_if<Error>(&value); }
};

// The items of one download, read one by one. Reading drives the download: it starts with the
// first `next` (or the first select on the stream) as a part of the reading task, runs on that
// task's strand and stops once 64 items wait unread, until the reader takes more. Dropping the
// stream cancels the download where it is: its QUIC stream is stopped and reset, the store's
// import of the current blob sees its channel closed, and only verified data is kept.
class GetProgressStream {
public:
  using Download = std::move_only_function<asio::awaitable<void>(mpsc::Sender<GetProgressItem>)>;
  static constexpr size_t kCapacity = 64;

  explicit GetProgressStream(Download download);
  GetProgressStream(GetProgressStream&&) noexcept = default;
  GetProgressStream& operator=(GetProgressStream&&) noexcept;
  ~GetProgressStream();

  // The next item; nullopt after the last one (or when the download ended without one).
  asio::awaitable<std::optional<GetProgressItem>> next();

  // select branch (base/async/select.hpp): an item, or nullopt at the end.
  using select_type = std::optional<GetProgressItem>;
  std::optional<select_type> select_poll();
  bool select_register(kivo::detail::WaitNode& n, const Executor& ex);
  void select_unregister(kivo::detail::WaitNode& n);

private:
  void start(const Executor& ex);

  Download download_;  // until started
  std::optional<mpsc::Sender<GetProgressItem>> tx_;  // until started
  std::optional<mpsc::Receiver<GetProgressItem>> rx_;
  JoinHandle<void> task_;
};

// A download not started yet. Consume it once: read it as a stream of items, or await its
// result. A `GetProgress` dropped unread has done nothing.
class GetProgress {
public:
  explicit GetProgress(GetProgressStream::Download download) : download_(std::move(download)) {}

  GetProgressStream stream() &&;
  // Reads the stream to its end: the statistics of `Done`, or the error of `Error`;
  // `LocalFailure` "stream closed without result" when it ends without either.
  asio::awaitable<std::expected<get::Stats, get::GetError>> complete() &&;
  // The same as `complete`.
  asio::awaitable<std::expected<get::Stats, get::GetError>> into_future() && { return std::move(*this).complete(); }

private:
  GetProgressStream::Download download_;
};

// ---- the view ----

class Remote {
public:
  explicit Remote(StoreClient client) : client_(std::move(client)) {}

  // What the store holds of the whole content (for `Raw` the blob only, for `HashSeq` the root
  // and every child). Fails only when a store observation fails (the store stopped); errors while
  // reading the local root's hashes only leave those children unnamed.
  asio::awaitable<std::expected<LocalInfo, AnyError>> local(HashAndFormat content) const;
  // The same for an explicit request.
  asio::awaitable<std::expected<LocalInfo, AnyError>> local_for_request(GetRequest request) const;

  // Downloads what the store lacks of `content` over `connection`. Checks the store first: a
  // content that is complete opens no stream and yields one `Done` with zero statistics.
  GetProgress fetch(std::shared_ptr<GetStreamPair> connection, HashAndFormat content) const;
  GetProgress fetch(net::Connection connection, HashAndFormat content) const;
  // Runs `request` on a stream of its own on `connection`.
  GetProgress execute_get_with_opts(std::shared_ptr<GetStreamPair> connection, GetRequest request) const;
  GetProgress execute_get_with_opts(net::Connection connection, GetRequest request) const;

  // The engine under both: runs one get request, writes every verified item into the store and
  // reports progress into `sink`, which must outlive the call. A store failure (a full disk, a
  // read-only data folder) fails it as `LocalFailure` carrying the store's error, never as a
  // network error and never as success.
  asio::awaitable<std::expected<get::Stats, get::GetError>> execute_get_sink(std::shared_ptr<GetStreamPair> connection,
                                                                             GetRequest request, ProgressSink& sink) const;

  const StoreClient& client() const { return client_; }

private:
  StoreClient client_;
};

}  // namespace kivo::blobs::api

namespace kivo::blobs {
using api::ChannelSenderSink;
using api::get_buffer_size;
using api::GetProgress;
using api::GetProgressItem;
using api::GetProgressStream;
using api::HashSeqChunk;
using api::LocalInfo;
using api::NonRawLocalInfo;
using api::ProgressSink;
using api::Remote;
using api::WithMap;
}  // namespace kivo::blobs
