#pragma once
// Typed request channels between tasks in one process.
//
// A service is a message type, usually a std::variant of `WithChannels<Request, Tx, Rx>`: the
// request, the sending end of its reply channel (a one-shot, or a bounded stream), the receiving
// end of its update stream when the client streams to the server, and the logging span of the
// task that sent it. One serving task owns the receiving end of a bounded channel of messages;
// clients hold `Client`s, cheap copies over its sending end. Each request type declares its
// channels once:
//
//   struct BlobStatusRequest { Hash hash; };
//   template <> struct kivo::rpc::Channels<BlobStatusRequest> {
//     using Tx = kivo::oneshot::Sender<BlobStatus>;   // one-shot reply
//     using Rx = kivo::rpc::NoReceiver;              // no update stream
//   };
//   using Command = std::variant<kivo::rpc::Msg<BlobStatusRequest>, kivo::rpc::Msg<ListRequest>, ...>;
//
//   kivo::rpc::Client<Command> client(std::move(tx));                  // tx: mpsc::Sender<Command>
//   auto status = co_await client.rpc(BlobStatusRequest{h});           // expected<BlobStatus, RpcError>
//   auto items = co_await client.server_streaming(ListRequest{}, 32);  // expected<mpsc::Receiver<...>>
//
//   // serving task
//   while (auto cmd = co_await rx.recv())
//     std::visit([](auto& m) { auto in_span = m.span.enter(); handle(std::move(m)); }, *cmd);
//
// Call forms: notify (no reply), rpc (one-shot reply), server_streaming (reply stream),
// client_streaming (update stream and one-shot reply), bidi_streaming (update stream and reply
// stream), notify_streaming (update stream, no reply). Queueing a request waits while the message
// channel is full and fails at once, with RpcError of the send kind, once the serving task has
// dropped its end. A one-shot reply channel closed without a reply gives the one-shot receive
// kind; a reply stream simply ends (its receiver returns nullopt) when the server drops its
// sender. Every failure converts to an io::Error in which a closed other end is BrokenPipe.
//
// g++ 12 destroys a brace-initialised aggregate temporary (`Req{...}` whose members have
// destructors: strings, Bytes, paths) wrongly when it appears in a statement that contains a
// co_await. Build such a request in a named variable first:
//   ImportBytesRequest req{data, BlobFormat::Raw, scope};
//   auto progress = co_await client.server_streaming(std::move(req), 32);
#include <cstddef>
#include <expected>
#include <type_traits>
#include <utility>

#include "base/async/mpsc.hpp"
#include "base/async/oneshot.hpp"
#include "base/log/span.hpp"
#include "base/rpc/error.hpp"

namespace kivo::rpc {

// The channel slot of a request that has no reply channel, or no update stream.
struct NoSender {};
struct NoReceiver {};

// Which channels a request type uses: specialise with `using Tx = ...; using Rx = ...;`.
template <class Req> struct Channels;

// A request with its channels and the sender's span, as the serving task receives it. The message
// owns everything: dropping it unanswered drops the reply sender, which the client sees.
template <class Req, class Tx = NoSender, class Rx = NoReceiver> struct WithChannels {
  Req inner;
  Tx tx;
  Rx rx;
  log::Span span;

  using request_type = Req;
  const log::Span& parent_span() const noexcept { return span; }
};

// The message of request type `Req` with the channels it declares.
template <class Req>
using Msg = WithChannels<Req, typename Channels<Req>::Tx, typename Channels<Req>::Rx>;

namespace detail {
// What a channel slot carries: `ok` when the slot is of that kind, `type` the item type.
template <class T> struct OneshotOf {
  static constexpr bool ok = false;
};
template <class T> struct OneshotOf<oneshot::Sender<T>> {
  static constexpr bool ok = true;
  using type = T;
};
template <class T> struct StreamOf {
  static constexpr bool ok = false;
};
template <class T> struct StreamOf<mpsc::Sender<T>> {
  static constexpr bool ok = true;
  using type = T;
};
template <class T> struct UpdatesOf {
  static constexpr bool ok = false;
};
template <class T> struct UpdatesOf<mpsc::Receiver<T>> {
  static constexpr bool ok = true;
  using type = T;
};
}  // namespace detail

template <class Command> class Client {
public:
  Client() = default;
  explicit Client(mpsc::Sender<Command> tx) : tx_(std::move(tx)) {}

  // Queues a message without a reply.
  template <class Req>
    requires std::is_same_v<typename Channels<Req>::Tx, NoSender> &&
             std::is_same_v<typename Channels<Req>::Rx, NoReceiver>
  asio::awaitable<std::expected<void, RpcError>> notify(Req req) {
    Command cmd(Msg<Req>{std::move(req), {}, {}, log::Span::current()});
    co_return co_await queue(std::move(cmd));
  }

  // Queues the request with a new one-shot reply channel and waits for the reply.
  template <class Req, class Tx = typename Channels<Req>::Tx>
    requires detail::OneshotOf<Tx>::ok && std::is_same_v<typename Channels<Req>::Rx, NoReceiver>
  asio::awaitable<std::expected<typename detail::OneshotOf<Tx>::type, RpcError>> rpc(Req req) {
    using Reply = typename detail::OneshotOf<Tx>::type;
    auto reply = oneshot::channel<Reply>();
    Command cmd(Msg<Req>{std::move(req), std::move(reply.first), {}, log::Span::current()});
    auto queued = co_await queue(std::move(cmd));
    if (!queued) co_return std::unexpected(queued.error());
    auto answer = co_await reply.second.recv();
    if (!answer) co_return std::unexpected(RpcError::oneshot_recv());
    Reply value = std::move(*answer);
    co_return value;
  }

  // Queues the request with a new reply stream of `capacity` items and returns its receiving end.
  template <class Req, class Tx = typename Channels<Req>::Tx>
    requires detail::StreamOf<Tx>::ok && std::is_same_v<typename Channels<Req>::Rx, NoReceiver>
  asio::awaitable<std::expected<mpsc::Receiver<typename detail::StreamOf<Tx>::type>, RpcError>>
  server_streaming(Req req, size_t capacity) {
    using Item = typename detail::StreamOf<Tx>::type;
    auto items = mpsc::channel<Item>(capacity);
    Command cmd(Msg<Req>{std::move(req), std::move(items.first), {}, log::Span::current()});
    auto queued = co_await queue(std::move(cmd));
    if (!queued) co_return std::unexpected(queued.error());
    mpsc::Receiver<Item> rx = std::move(items.second);
    co_return rx;
  }

  // Queues the request with a new update stream of `capacity` items and a one-shot reply; returns
  // the update sender and the reply receiver.
  template <class Req, class Tx = typename Channels<Req>::Tx, class Rx = typename Channels<Req>::Rx>
    requires detail::OneshotOf<Tx>::ok && detail::UpdatesOf<Rx>::ok
  asio::awaitable<std::expected<std::pair<mpsc::Sender<typename detail::UpdatesOf<Rx>::type>,
                                          oneshot::Receiver<typename detail::OneshotOf<Tx>::type>>,
                                RpcError>>
  client_streaming(Req req, size_t capacity) {
    using Update = typename detail::UpdatesOf<Rx>::type;
    using Reply = typename detail::OneshotOf<Tx>::type;
    auto updates = mpsc::channel<Update>(capacity);
    auto reply = oneshot::channel<Reply>();
    Command cmd(Msg<Req>{std::move(req), std::move(reply.first), std::move(updates.second),
                         log::Span::current()});
    auto queued = co_await queue(std::move(cmd));
    if (!queued) co_return std::unexpected(queued.error());
    std::pair<mpsc::Sender<Update>, oneshot::Receiver<Reply>> ends(std::move(updates.first),
                                                                   std::move(reply.second));
    co_return ends;
  }

  // Queues the request with a new update stream and a new reply stream; returns the update
  // sender and the reply receiver.
  template <class Req, class Tx = typename Channels<Req>::Tx, class Rx = typename Channels<Req>::Rx>
    requires detail::StreamOf<Tx>::ok && detail::UpdatesOf<Rx>::ok
  asio::awaitable<std::expected<std::pair<mpsc::Sender<typename detail::UpdatesOf<Rx>::type>,
                                          mpsc::Receiver<typename detail::StreamOf<Tx>::type>>,
                                RpcError>>
  bidi_streaming(Req req, size_t update_capacity, size_t reply_capacity) {
    using Update = typename detail::UpdatesOf<Rx>::type;
    using Item = typename detail::StreamOf<Tx>::type;
    auto updates = mpsc::channel<Update>(update_capacity);
    auto items = mpsc::channel<Item>(reply_capacity);
    Command cmd(Msg<Req>{std::move(req), std::move(items.first), std::move(updates.second),
                         log::Span::current()});
    auto queued = co_await queue(std::move(cmd));
    if (!queued) co_return std::unexpected(queued.error());
    std::pair<mpsc::Sender<Update>, mpsc::Receiver<Item>> ends(std::move(updates.first),
                                                               std::move(items.second));
    co_return ends;
  }

  // Queues the request with a new update stream and no reply; returns the update sender.
  template <class Req, class Rx = typename Channels<Req>::Rx>
    requires std::is_same_v<typename Channels<Req>::Tx, NoSender> && detail::UpdatesOf<Rx>::ok
  asio::awaitable<std::expected<mpsc::Sender<typename detail::UpdatesOf<Rx>::type>, RpcError>>
  notify_streaming(Req req, size_t capacity) {
    using Update = typename detail::UpdatesOf<Rx>::type;
    auto updates = mpsc::channel<Update>(capacity);
    Command cmd(Msg<Req>{std::move(req), {}, std::move(updates.second), log::Span::current()});
    auto queued = co_await queue(std::move(cmd));
    if (!queued) co_return std::unexpected(queued.error());
    mpsc::Sender<Update> tx = std::move(updates.first);
    co_return tx;
  }

  // Queues a message built by the caller (with its channels and span), waiting for room.
  asio::awaitable<std::expected<void, RpcError>> send(Command cmd) { return queue(std::move(cmd)); }

  // Whether the serving task has dropped its end (requests would fail).
  bool is_closed() const { return tx_.is_closed(); }
  const mpsc::Sender<Command>& sender() const noexcept { return tx_; }

private:
  asio::awaitable<std::expected<void, RpcError>> queue(Command cmd) {
    auto sent = co_await tx_.send(std::move(cmd));
    if (!sent) co_return std::unexpected(RpcError::send());
    co_return std::expected<void, RpcError>();
  }

  mpsc::Sender<Command> tx_;
};

}  // namespace kivo::rpc
