#include "tools/relay/relay_server.hpp"

#include <nettle/memops.h>
#include <nettle/sha2.h>
#include <spdlog/spdlog.h>

#include <array>
#include <charconv>
#include <cstring>
#include <span>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "net/relay/frames.hpp"
#include "net/relay/relay_auth.hpp"
#include "net/relay/ws_read.hpp"
#include "tools/relay/metered_stream.hpp"
#include "tools/relay/rate_limit.hpp"

namespace kivo::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using net::RelayFrameType;
using net::RelayPeerId;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr double per_message_cost = 64;  // bytes charged on top of each message's size
constexpr size_t max_request_header = 8 * 1024;
// Wire bytes one message may take, headers of its fragments and TLS records included: four times
// the largest message, which no client that fragments sensibly comes near. Past it the client
// is sending (nearly) empty fragments that cost the relay work and nobody anything.
constexpr size_t max_wire_bytes_per_message = 4 * net::relay_max_frame_size;
// A control frame's header, mask and TLS record overhead, at most.
constexpr size_t control_frame_wire_allowance = 64;

template <class T> constexpr bool is_tls_stream = false;
template <class T> constexpr bool is_tls_stream<asio::ssl::stream<T>> = true;

// Every message starts in a small buffer each connection keeps (control frames and small
// datagrams end there); one that does not fit continues in a buffer of relay_max_frame_size
// bytes taken from the server's spares for it, so idle connections hold no large buffer. A large
// datagram travels on to its destination in that very buffer, which comes back to the spares
// once written; a smaller message is copied into a buffer of its own size, so that a queue full
// of small messages does not hold many times its byte count.
constexpr size_t message_head_size = 2048;
constexpr size_t min_forwarded_in_place = net::relay_max_frame_size / 2;
// Read buffers kept for reuse: enough for the datagrams in flight on a busy server, without
// holding much memory once traffic stops (fresh buffers are zero-filled and faulted in anew).
constexpr size_t max_spare_buffers = 64;

struct Message {
  std::vector<uint8_t> bytes;
  size_t size = 0;  // the message is the first `size` bytes
  Message() = default;
  Message(std::vector<uint8_t> exact) : bytes(std::move(exact)), size(bytes.size()) {}
  Message(std::vector<uint8_t> buffer, size_t used) : bytes(std::move(buffer)), size(used) {}
  std::span<const uint8_t> span() const { return {bytes.data(), size}; }
};
using MessageChannel = asio::experimental::channel<void(boost::system::error_code, Message)>;

struct IdHash {
  size_t operator()(const RelayPeerId& id) const {
    size_t h;
    std::memcpy(&h, id.data(), sizeof h);  // ids are public keys: already uniform
    return h;
  }
};

std::string short_id(const RelayPeerId& id) { return hex_encode(std::span(id).first(5)); }

using TokenDigest = std::array<uint8_t, SHA256_DIGEST_SIZE>;
TokenDigest digest(std::string_view text) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  TokenDigest out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

// One authenticated client as the forwarding path sees it.
struct Client {
  Client(asio::any_io_executor ex, const RelayPeerId& id, const Limits& limits, std::shared_ptr<TokenBucket> bucket)
      : id(id), out(ex, limits.queue_messages), queue_limit(limits.queue_bytes), bucket(std::move(bucket)) {}

  RelayPeerId id;
  MessageChannel out;  // to this client; its writer is the only reader
  size_t queued_bytes = 0;  // sum of the sizes of the messages in `out`
  size_t queue_limit;
  // This connection's rate: charged by its messages here and by its control frames in the
  // WebSocket's control callback.
  std::shared_ptr<TokenBucket> bucket;
  // Why the server ends this connection (sent in the WebSocket close); empty while it runs.
  std::string close_reason;

  // Queues a message without waiting; false (and the message dropped) when the queue is full.
  bool offer(Message&& message) {
    if (queued_bytes + message.size > queue_limit) return false;
    size_t size = message.size;
    if (!out.try_send(boost::system::error_code(), std::move(message))) return false;
    queued_bytes += size;
    return true;
  }

  // Ends the connection: the writer sees the closed queue, sends the close frame with the
  // reason, and the reader then ends. Idempotent; the first reason stays.
  void close(std::string reason) {
    if (close_reason.empty()) close_reason = std::move(reason);
    out.close();
  }
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::io_context& io, ServerOptions opts)
      : io(io), options(std::move(opts)), acceptor(io), tls(ssl::context::tls_server),
        global_bucket(options.limits.global_rate, options.limits.global_burst, Clock::now()) {}

  asio::io_context& io;
  ServerOptions options;
  tcp::acceptor acceptor;
  ssl::context tls;
  bool use_tls = false;
  std::optional<TokenDigest> token_digest;
  TokenBucket global_bucket;
  std::unordered_map<RelayPeerId, std::shared_ptr<Client>, IdHash> clients;
  size_t unauthenticated = 0;
  size_t authenticated = 0;
  // Per source address: open connections, and those of them not authenticated yet. Entries
  // with a count of 0 are removed.
  std::unordered_map<std::string, size_t> open_by_source;
  std::unordered_map<std::string, size_t> unauthenticated_by_source;
  ServerCounters counters;
  std::vector<std::vector<uint8_t>> spare_buffers;

  std::vector<uint8_t> take_buffer() {
    if (spare_buffers.empty()) return std::vector<uint8_t>(net::relay_max_frame_size);
    auto buffer = std::move(spare_buffers.back());
    spare_buffers.pop_back();
    return buffer;
  }
  void give_back(std::vector<uint8_t>&& buffer) {
    if (buffer.size() == net::relay_max_frame_size && spare_buffers.size() < max_spare_buffers)
      spare_buffers.push_back(std::move(buffer));
  }

  // One connection's place in the counts, from accept to its end; the destructor gives it back.
  struct Place {
    Impl& impl;
    std::string source;
    bool logged_in = false;
    std::shared_ptr<TokenBucket> bucket;  // the connection's rate, from its first frame on
    Place(Impl& impl, std::string source);
    ~Place();
    // Moves the connection from the unauthenticated room to the authenticated one; false (and
    // nothing moved) when the authenticated room is full.
    bool log_in();
  };

  awaitable<void> accept_loop();
  awaitable<void> handle(tcp::socket socket);
  template <class Stream>
  awaitable<void> serve_http(Stream stream, tcp::endpoint peer, Place& place, std::shared_ptr<WireMeter> meter);
  template <class Ws>
  awaitable<void> serve_ws(std::shared_ptr<Ws> ws, tcp::endpoint peer, Place& place, std::shared_ptr<WireMeter> meter);
  template <class Ws> awaitable<std::string> read_loop(Ws& ws, Client& me, WireMeter& meter);
  template <class Ws>
  awaitable<std::tuple<boost::system::error_code, std::span<uint8_t>>> read_message(
      Ws& ws, std::array<uint8_t, message_head_size>& head, std::vector<uint8_t>& large);
  template <class Ws> awaitable<void> write_loop(Ws& ws, Client& me);
  bool token_ok(std::string_view authorization) const;
};

namespace {
void decrement(std::unordered_map<std::string, size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}
size_t count_of(const std::unordered_map<std::string, size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}
}  // namespace

Server::Impl::Place::Place(Impl& impl, std::string source)
    : impl(impl), source(std::move(source)),
      bucket(std::make_shared<TokenBucket>(impl.options.limits.client_rate, impl.options.limits.client_burst,
                                           Clock::now())) {
  ++impl.unauthenticated;
  ++impl.unauthenticated_by_source[this->source];
  ++impl.open_by_source[this->source];
}

Server::Impl::Place::~Place() {
  if (logged_in) {
    --impl.authenticated;
  } else {
    --impl.unauthenticated;
    decrement(impl.unauthenticated_by_source, source);
  }
  decrement(impl.open_by_source, source);
}

bool Server::Impl::Place::log_in() {
  if (logged_in) return true;
  if (impl.authenticated >= impl.options.limits.max_connections) return false;
  logged_in = true;
  --impl.unauthenticated;
  decrement(impl.unauthenticated_by_source, source);
  ++impl.authenticated;
  return true;
}

bool Server::Impl::token_ok(std::string_view authorization) const {
  if (!token_digest) return true;
  constexpr std::string_view scheme = "bearer ";
  if (authorization.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return false;
  // Comparing digests in constant time hides both the token's bytes and its length.
  auto given = digest(authorization.substr(scheme.size()));
  return nettle_memeql_sec(given.data(), token_digest->data(), given.size()) != 0;
}

awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(nothrow);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a moment rather than spin.
      spdlog::warn("accept failed: {}", ec.message());
      asio::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(nothrow);
      continue;
    }
    // Each connection keeps the server state alive for as long as it runs.
    auto run = [self = shared_from_this(), s = std::move(socket)]() mutable -> awaitable<void> {
      co_await self->handle(std::move(s));
    };
    asio::co_spawn(io, std::move(run), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        spdlog::error("connection ended by a bug: {}", ex.what());
      }
    });
  }
}

awaitable<void> Server::Impl::handle(tcp::socket socket) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  const auto& limits = options.limits;
  const std::string source = peer.address().to_string();
  if (unauthenticated >= limits.max_unauthenticated ||
      count_of(unauthenticated_by_source, source) >= limits.unauthenticated_per_source ||
      count_of(open_by_source, source) >= limits.connections_per_source) {
    ++counters.refused;
    co_return;  // the socket closes here
  }
  Place place(*this, source);
  socket.set_option(tcp::no_delay(true), ec);

  beast::tcp_stream tcp(std::move(socket));
  tcp.expires_after(options.limits.handshake_timeout);
  auto meter = std::make_shared<WireMeter>(max_wire_bytes_per_message);
  MeteredStream<beast::tcp_stream> stream(std::move(tcp), meter);
  if (use_tls) {
    asio::ssl::stream<MeteredStream<beast::tcp_stream>> tls_stream(std::move(stream), tls);
    auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::server, nothrow);
    if (hec) {
      spdlog::debug("TLS handshake with {} failed: {}", peer.address().to_string(), hec.message());
      co_return;
    }
    co_await serve_http(std::move(tls_stream), peer, place, meter);
  } else {
    co_await serve_http(std::move(stream), peer, place, meter);
  }
}

template <class Stream>
awaitable<void> Server::Impl::serve_http(Stream stream, tcp::endpoint peer, Place& place,
                                         std::shared_ptr<WireMeter> meter) {
  beast::flat_buffer buffer(max_request_header);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(max_request_header);
  parser.body_limit(0);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
  if (ec) co_return;
  auto& request = parser.get();
  std::string_view target = request.target();
  std::string_view path = target.substr(0, target.find('?'));

  auto reply = [&](http::status status, std::string body) -> awaitable<void> {
    http::response<http::string_body> response(status, request.version());
    response.set(http::field::server, "kivo-relay");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    if (status == http::status::unauthorized) response.set(http::field::www_authenticate, "Bearer");
    if (status == http::status::upgrade_required) response.set(http::field::upgrade, "websocket");
    response.keep_alive(false);
    response.body() = std::move(body) + "\n";
    response.prepare_payload();
    co_await http::async_write(stream, response, nothrow);
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  };

  if (path != net::relay_path) {
    if (path == "/" && request.method() == http::verb::get) co_return co_await reply(http::status::ok, "kivo relay");
    co_return co_await reply(http::status::not_found, "not found");
  }
  if (!websocket::is_upgrade(request))
    co_return co_await reply(http::status::upgrade_required, "this address takes WebSocket connections of relay clients");
  if (!token_ok(request[http::field::authorization])) {
    ++counters.refused;
    spdlog::debug("refused {}: missing or wrong access token", peer.address().to_string());
    co_return co_await reply(http::status::unauthorized, "missing or wrong relay access token");
  }

  auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
  // Pings, pongs and closes cost like messages, also before the client has authenticated. Beast
  // answers pings inside the read, before any message completes, so the read loop's pause cannot
  // hold a client that sends nothing else: one that runs a whole second of its rate into debt this
  // way is cut off.
  auto bucket = place.bucket;
  std::weak_ptr<websocket::stream<Stream>> weak_ws = ws;
  ws->control_callback([this, bucket, weak_ws, meter](websocket::frame_type, beast::string_view payload) {
    // Charged here, so not counted again against the message they arrived in.
    meter->excuse(payload.size() + control_frame_wire_allowance);
    const double cost = static_cast<double>(payload.size()) + per_message_cost;
    const auto now = Clock::now();
    global_bucket.take(cost, now);
    bucket->take(cost, now);
    if (options.limits.client_rate > 0 && bucket->tokens() < -options.limits.client_rate) {
      ++counters.protocol_errors;
      if (auto w = weak_ws.lock()) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*w).socket().close(ignored);
      }
    }
  });
  beast::get_lowest_layer(*ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options.limits.handshake_timeout;
  timeouts.idle_timeout = options.limits.idle_timeout;
  timeouts.keep_alive_pings = true;
  ws->set_option(timeouts);
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::server, "kivo-relay"); }));
  ws->read_message_max(net::relay_max_frame_size);
  ws->auto_fragment(false);
  ws->binary(true);
  auto [aec] = co_await ws->async_accept(request, nothrow);
  if (aec) co_return;
  meter->message_done();  // the handshakes are bounded on their own
  co_await serve_ws(ws, peer, place, meter);
}

template <class Ws>
awaitable<void> Server::Impl::serve_ws(std::shared_ptr<Ws> ws, tcp::endpoint peer, Place& place,
                                       std::shared_ptr<WireMeter> meter) {
  // Challenge and answer, under a deadline: Beast's idle pings would keep a silent client alive.
  net::relay_frame::Challenge challenge;
  random_bytes(challenge.nonce);
  auto encoded = net::encode_relay_frame(challenge);
  if (auto [ec, n] = co_await ws->async_write(asio::buffer(encoded), nothrow); ec) co_return;

  auto deadline = std::make_shared<asio::steady_timer>(io, options.limits.auth_timeout);
  std::weak_ptr<Ws> weak = ws;
  deadline->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto w = weak.lock()) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*w).socket().close(ignored);
    }
  });
  std::vector<uint8_t> buffer;
  auto dyn = asio::dynamic_buffer(buffer, net::relay_max_frame_size);
  auto [rec, n] = co_await ws->async_read(dyn, nothrow);
  deadline->cancel();
  if (rec) {
    if (meter->tripped) ++counters.protocol_errors;
    co_return;
  }
  meter->message_done();
  buffer.resize(n);

  auto refuse = [&](std::string reason) -> awaitable<void> {
    ++counters.refused;
    spdlog::debug("refused {}: {}", peer.address().to_string(), reason);
    auto message = net::encode_relay_frame(net::relay_frame::AuthRefused{reason});
    co_await ws->async_write(asio::buffer(message), nothrow);
    co_await ws->async_close(websocket::close_reason(websocket::close_code::policy_error, reason), nothrow);
  };
  auto frame = net::decode_relay_frame(buffer);
  if (!frame || !std::holds_alternative<net::relay_frame::Auth>(*frame) || !ws->got_binary())
    co_return co_await refuse("expected an authentication frame");
  auto& auth = std::get<net::relay_frame::Auth>(*frame);
  if (auth.version != net::relay_auth_version && auth.version != net::relay_unbound_auth_version)
    co_return co_await refuse(fmt::format("unsupported protocol version {}; this relay speaks {}", auth.version,
                                          net::relay_auth_version));
  net::RelayChannelBinding binding{};
  if constexpr (is_tls_stream<typename Ws::next_layer_type>) {
    auto derived = net::tls_channel_binding(ws->next_layer().native_handle());
    if (!derived) co_return co_await refuse("cannot derive the TLS channel binding");
    binding = *derived;
  }
  if (!net::verify_relay_auth(auth, challenge.nonce, binding))
    co_return co_await refuse("the signature does not match the endpoint id");
  if (!place.log_in()) co_return co_await refuse("the relay is full; try again later");

  auto me = std::make_shared<Client>(io.get_executor(), auth.id, options.limits, place.bucket);
  if (auto it = clients.find(auth.id); it != clients.end())
    it->second->close("replaced by a newer connection of the same endpoint");
  clients[auth.id] = me;
  ++counters.connections;
  spdlog::info("endpoint {} connected ({} online)", short_id(auth.id), clients.size());

  net::relay_frame::YourAddress address{peer.address(), peer.port()};
  me->offer(net::encode_relay_frame(net::relay_frame::AuthOk{}));
  me->offer(net::encode_relay_frame(address));

  // The reader ends on a bad frame or a dead connection and then closes the queue; the writer
  // ends when the queue is closed (by the reader, or by a replacing connection) and sends the
  // close frame, which ends the reader. Neither depends on cancelling the other's operation.
  auto reader = [this, ws, me, meter]() -> awaitable<void> {
    std::string why = co_await read_loop(*ws, *me, *meter);
    me->close(std::move(why));
  };
  auto writer = [this, ws, me]() -> awaitable<void> { co_await write_loop(*ws, *me); };
  co_await (reader() && writer());

  if (auto it = clients.find(auth.id); it != clients.end() && it->second == me) clients.erase(it);
  spdlog::info("endpoint {} disconnected: {} ({} online)", short_id(auth.id), me->close_reason, clients.size());
}

template <class Ws>
awaitable<std::tuple<boost::system::error_code, std::span<uint8_t>>> Server::Impl::read_message(
    Ws& ws, std::array<uint8_t, message_head_size>& head, std::vector<uint8_t>& large) {
  auto room = asio::buffer(head);
  auto [ec, n] = co_await ws.async_read_some(room, nothrow);
  if (ec || ws.is_message_done()) co_return std::tuple(ec, std::span(head).first(n));
  large = take_buffer();
  std::memcpy(large.data(), head.data(), n);
  auto rest = std::span(large).subspan(n);
  auto [rec, m] = co_await net::read_ws_message(ws, rest);
  co_return std::tuple(rec, std::span(large).first(n + m));
}

template <class Ws> awaitable<std::string> Server::Impl::read_loop(Ws& ws, Client& me, WireMeter& meter) {
  asio::steady_timer pause(io);
  std::array<uint8_t, message_head_size> head;
  std::vector<uint8_t> large;  // empty but while a message that needed it is handled
  for (;;) {
    // Whatever path the last message took, the large buffer is back with the spares by now.
    give_back(std::move(large));
    large = {};
    auto [ec, buffer] = co_await read_message(ws, head, large);
    const size_t n = buffer.size();
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        ++counters.protocol_errors;
        co_return "frame too large";
      }
      if (meter.tripped) {
        ++counters.protocol_errors;
        co_return "too many frames for one message";
      }
      co_return ec == websocket::error::closed ? "closed by the client" : "connection lost: " + ec.message();
    }
    meter.message_done();
    if (!ws.got_binary()) {
      ++counters.protocol_errors;
      co_return "text messages are not part of the protocol";
    }

    // Pause this reader (not the server) until both buckets allow more.
    auto now = Clock::now();
    double cost = static_cast<double>(n) + per_message_cost;
    auto wait = std::max(me.bucket->take(cost, now), global_bucket.take(cost, now));
    if (wait > Clock::duration::zero()) {
      pause.expires_after(wait);
      co_await pause.async_wait(nothrow);
    }

    if (n >= net::relay_datagram_header_size && buffer[0] == static_cast<uint8_t>(RelayFrameType::SendTo)) {
      RelayPeerId to;
      std::memcpy(to.data(), buffer.data() + 1, to.size());
      auto it = clients.find(to);
      if (it == clients.end()) {
        ++counters.no_peer;
        me.offer(net::encode_relay_frame(net::relay_frame::PeerGone{to}));
        continue;
      }
      net::rewrite_send_to_as_recv_from(buffer, me.id);
      Message message;
      if (n >= min_forwarded_in_place && buffer.data() == large.data())
        message = Message(std::exchange(large, {}), n);
      else
        message = Message(std::vector<uint8_t>(buffer.begin(), buffer.end()));
      if (it->second->offer(std::move(message))) {
        ++counters.forwarded;
        counters.forwarded_bytes += n - net::relay_datagram_header_size;
      } else {
        ++counters.dropped;
        give_back(std::move(message.bytes));
      }
      continue;
    }

    auto frame = net::decode_relay_frame(buffer);
    if (!frame) {
      ++counters.protocol_errors;
      co_return "bad frame: " + frame.error().message();
    }
    if (auto* ping = std::get_if<net::relay_frame::Ping>(&*frame)) {
      me.offer(net::encode_relay_frame(net::relay_frame::Pong{ping->payload}));
    } else if (!std::holds_alternative<net::relay_frame::Pong>(*frame)) {
      ++counters.protocol_errors;
      co_return "unexpected frame from a client";
    }
  }
}

template <class Ws> awaitable<void> Server::Impl::write_loop(Ws& ws, Client& me) {
  for (;;) {
    auto [ec, message] = co_await me.out.async_receive(nothrow);
    if (ec) break;
    me.queued_bytes -= message.size;
    auto [wec, n] = co_await ws.async_write(asio::buffer(message.bytes.data(), message.size), nothrow);
    give_back(std::move(message.bytes));
    if (wec) {
      me.close("connection lost: " + wec.message());
      co_return;
    }
  }
  // Close reasons are at most 123 bytes on the wire.
  std::string reason = me.close_reason.substr(0, 120);
  co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error, reason), nothrow);
}

// ---------------------------------------------------------------------------------------------

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() {
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

Outcome<std::unique_ptr<Server>> Server::create(asio::io_context& io, ServerOptions options) {
  auto impl = std::make_shared<Impl>(io, std::move(options));
  auto& opts = impl->options;
  if (opts.cert_file.has_value() != opts.key_file.has_value())
    return fail("give both --cert and --key, or neither");
  impl->use_tls = opts.cert_file.has_value();
  if (!impl->use_tls && !opts.listen.address().is_loopback())
    return fail(fmt::format("refusing plain HTTP on {}, which is not a loopback address; give --cert and --key to "
                            "serve HTTPS", opts.listen.address().to_string()));
  if (impl->use_tls) {
    boost::system::error_code ec;
    impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    impl->tls.use_certificate_chain_file(opts.cert_file->string(), ec);
    if (ec) return fail(fmt::format("cannot load the certificate {}: {}", opts.cert_file->string(), ec.message()));
    impl->tls.use_private_key_file(opts.key_file->string(), ssl::context::pem, ec);
    if (ec) return fail(fmt::format("cannot load the key {}: {}", opts.key_file->string(), ec.message()));
  }
  if (!opts.token.empty()) impl->token_digest = digest(opts.token);

  boost::system::error_code ec;
  impl->acceptor.open(opts.listen.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(opts.listen, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("cannot listen on {}:{}: {}", opts.listen.address().to_string(), opts.listen.port(),
                                  ec.message()));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::start() {
  auto impl = impl_;
  asio::co_spawn(impl->io, [impl]() -> awaitable<void> { co_await impl->accept_loop(); }, asio::detached);
}

tcp::endpoint Server::local_endpoint() const { return impl_->acceptor.local_endpoint(); }

std::string Server::url() const {
  auto ep = local_endpoint();
  auto host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  return fmt::format("{}://{}:{}", impl_->use_tls ? "https" : "http", host, ep.port());
}

const ServerCounters& Server::counters() const { return impl_->counters; }

double burst_for(double rate) {
  return std::max(rate / 16, static_cast<double>(net::relay_max_frame_size) + per_message_cost);
}

Outcome<tcp::endpoint> parse_listen_address(std::string_view text) {
  auto bad = [&] { return fail(fmt::format("--listen {} is not ADDR:PORT (e.g. 127.0.0.1:3340 or [::1]:0)", text)); };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos) return bad();
  unsigned port = 0;
  auto [end, pec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || pec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    return bad();
  asio::ip::address address;
  if (host == "localhost") {
    address = asio::ip::address_v4::loopback();
  } else {
    boost::system::error_code ec;
    address = asio::ip::make_address(std::string(host), ec);
    if (ec) return bad();
  }
  return tcp::endpoint(address, static_cast<uint16_t>(port));
}

}  // namespace kivo::relay
