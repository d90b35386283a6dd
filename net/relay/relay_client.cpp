/*
 * Runs one background coroutine that keeps a relay connection going, while the public methods only
 * touch queues and status on the same executor, so no state here is locked. run() makes a
 * Connection for each attempt; attempt() takes it through connect() and authenticate(), then runs
 * the read, write and ping loops until one ends, and the reason travels back as a string. send()
 * reaches the socket through outgoing and write_loop(), and read_loop() feeds receive() through
 * incoming. Status changes are announced by notify(), which wakes the waiters. Nothing connects
 * before start(), and stop() is final.
 */
#include "net/relay/relay_client.hpp"

#include <openssl/ssl.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "net/relay/ws_read.hpp"

namespace kivo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Completes with the error code in a tuple instead of throwing, so the steps below can turn a
// failure into a reason text and run() can go on to the next attempt.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view user_agent = "KivoTransfer/1.0.1";

using Message = std::vector<uint8_t>;
// Sent messages whose buffers are kept for the next datagrams (each holds up to a whole frame).
constexpr size_t max_spare_buffers = 64;
using MessageChannel = asio::experimental::channel<void(boost::system::error_code, Message)>;
using DatagramChannel = asio::experimental::channel<void(boost::system::error_code, RelayDatagram)>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

std::shared_ptr<spdlog::logger> logger() {
  // The programs register "net.relay" when they want these lines; a library never writes to the
  // terminal on its own.
  if (auto registered = spdlog::get("net.relay")) return registered;
  // Built once, on the first call that needs it. The registry is asked again on each call, so a
  // logger registered later still takes over.
  static auto quiet = std::make_shared<spdlog::logger>("net.relay", std::make_shared<spdlog::sinks::null_sink_mt>());
  return quiet;
}

std::string short_id(const RelayPeerId& id) { return hex_encode(std::span(id).first(5)); }

// The Host value for the upgrade request. An IPv6 literal gets its brackets back, and the port is
// left out when it is the scheme's default: with TLS, port 443 gives the bare host and 8443 gives
// "host:8443".
std::string host_header(const RelayUrlParts& url) {
  bool v6 = url.host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + url.host + "]" : url.host;
  bool default_port = url.port == (url.tls ? 443 : 80);
  return default_port ? host : fmt::format("{}:{}", host, url.port);
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One attempt's connection. Shared between the coroutine that runs it and the deadline and stop
// hooks, which may fire after the coroutine has moved on.
template <class Ws> struct Connection {
  template <class... Args> explicit Connection(Args&&... args) : ws(std::forward<Args>(args)...) {}
  Ws ws;
  // Counts from construction, because authenticate() does not update it. If read_loop() gets no
  // message before the first tick of ping_loop(), that tick already finds the connection idle and
  // asks for a ping.
  Clock::time_point last_heard = Clock::now();
  // Set by abort(); checked after steps that do not run on the socket (name resolution), since
  // a later connect would open a fresh one.
  bool aborted = false;
  // Closing the socket makes every pending operation on it finish with an error; this is how
  // deadlines and stop() end a connection whichever step it is in.
  void abort() {
    aborted = true;
    boost::system::error_code ec;
    auto& socket = beast::get_lowest_layer(ws).socket();
    // The error-code overloads matter: abort() can run before the socket is open or a second time
    // after it was closed, and must not throw then. Closing the lowest layer skips the WebSocket
    // and TLS goodbyes, which could wait on a dead peer.
    socket.cancel(ec);
    socket.close(ec);
  }
};

}  // namespace

struct RelayClient::Impl {
  Impl(asio::any_io_executor ex, RelayClientOptions opts, RelayUrlParts parts)
      : executor(ex), options(std::move(opts)), url(std::move(parts)), tls(ssl::context::tls_client),
        outgoing(ex, options.send_queue), incoming(ex, options.receive_queue), status_signal(ex),
        pause(ex), online_cell(watch::channel<bool>(false).first) {
    // Cancelling a timer ends the waits pending on it but leaves its expiry alone, so this one
    // setting serves for the whole life of the client.
    status_signal.expires_at(Clock::time_point::max());
  }

  asio::any_io_executor executor;
  // Must stay declared before outgoing and incoming: members are initialised in declaration order,
  // and those two read their queue sizes from here.
  RelayClientOptions options;
  RelayUrlParts url;
  ssl::context tls;
  MessageChannel outgoing;  // encoded SendTo, Ping and Pong messages for the current connection
  // Belongs to the client, not to one connection: datagrams already received stay readable while
  // run() reconnects.
  DatagramChannel incoming;
  // Never expires: waiters park on it and every status change cancels their waits.
  asio::steady_timer status_signal;
  asio::steady_timer pause;  // the back-off between attempts
  RelayStatus status;
  RelayClientCounters counters;
  watch::Sender<bool> online_cell;  // mirrors status.online
  bool started = false;
  bool stopped = false;
  // Ends the current attempt or connection; empty between attempts.
  std::function<void()> abort_connection;
  // Every message from the relay is read into this one buffer; datagrams leave it as a copy of
  // their exact size.
  std::vector<uint8_t> read_buffer = std::vector<uint8_t>(relay_max_frame_size);
  // Buffers of messages already written, for send() to fill again.
  std::vector<Message> spare_buffers;

  // The buffer taken from the spares still has its old size and contents, so the caller must
  // overwrite it. With no spare left the result is an empty vector that grows on first use.
  Message take_buffer() {
    if (spare_buffers.empty()) return {};
    auto buffer = std::move(spare_buffers.back());
    spare_buffers.pop_back();
    return buffer;
  }
  // Past the limit the buffer is simply freed, which bounds the memory kept after a burst. Buffers
  // without capacity are not worth a slot.
  void give_back(Message&& buffer) {
    if (buffer.capacity() > 0 && spare_buffers.size() < max_spare_buffers) spare_buffers.push_back(std::move(buffer));
  }

  void notify() {
    // Raised before the waits are cancelled, so a woken waiter finds a version other than the one
    // it saw and leaves its loop.
    ++status.version;
    status_signal.cancel();
    // exchange() stores the new flag and yields the old one, so watchers are woken only by a flip:
    // false to true counts as a change, while a new public address with online still true does
    // not.
    online_cell.send_if_modified([&](bool& online) { return std::exchange(online, status.online) != status.online; });
  }

  void stop() {
    if (stopped) return;
    // Set before anything is woken, because run() and the status waiters test it when they resume.
    // Whichever step run() is in, one of the calls below ends its wait: the abort for a
    // connection, the cancel for a pause.
    stopped = true;
    if (abort_connection) abort_connection();
    pause.cancel();
    outgoing.close();
    incoming.close();
    status.online = false;
    status.public_address.reset();
    status.local_address.reset();
    notify();
  }

  void drop_queued() {
    // try_receive() calls the handler at once and returns false when the queue is empty, which
    // ends the loop.
    while (outgoing.try_receive([](boost::system::error_code, Message) {})) {
    }
  }

  awaitable<void> run(std::shared_ptr<Impl> self);
  template <class Ws> awaitable<std::string> attempt(std::shared_ptr<Connection<Ws>> conn, bool& authenticated);
  template <class Ws> awaitable<std::string> connect(Connection<Ws>& conn);
  template <class Ws> awaitable<std::string> authenticate(Connection<Ws>& conn);
  template <class Ws> awaitable<std::string> read_loop(Connection<Ws>& conn);
  template <class Ws> awaitable<std::string> write_loop(Connection<Ws>& conn);
  template <class Ws> awaitable<std::string> ping_loop(Connection<Ws>& conn);
  void handle_control(std::span<const uint8_t> message, std::string& error);
};

// `self` is held in the coroutine frame and keeps Impl alive until the loop ends, even when the
// RelayClient is destroyed first. The loop leaves only through `stopped`; a failed attempt just
// leads to a pause and the next one.
awaitable<void> RelayClient::Impl::run(std::shared_ptr<Impl> self) {
  auto step = options.min_backoff;
  while (!stopped) {
    ++status.attempts;
    notify();
    bool authenticated = false;
    std::string error;
    if (url.tls) {
      auto conn = std::make_shared<Connection<TlsWs>>(executor, tls);
      error = co_await attempt(conn, authenticated);
    } else {
      auto conn = std::make_shared<Connection<PlainWs>>(executor);
      error = co_await attempt(conn, authenticated);
    }
    abort_connection = nullptr;
    // stop() has already cleared the status and woken the waiters, so nothing is left to report.
    if (stopped) break;
    logger()->debug("relay {}: {}", url.host, error);
    status.online = false;
    status.public_address.reset();
    status.local_address.reset();
    status.last_error = error;
    notify();
    // send() refuses datagrams from here on because online is false, so after this the queue stays
    // empty until the next login. Otherwise old datagrams and pongs would go out on the new
    // connection.
    drop_queued();

    // Tested before the pause is computed, so losing a working connection leads to a short first
    // pause even if earlier failures had raised the step to the maximum.
    if (authenticated) step = options.min_backoff;
    // With a step of 250 ms, half is 125 and the jitter 0 to 125, so the pause is 125 to 250 ms.
    // The next step is 500 ms, and doubling goes on until max_backoff caps it.
    auto half = step / 2;
    auto jitter = half.count() > 0 ? std::chrono::milliseconds(random_u64() % (half.count() + 1)) : half;
    pause.expires_after(half + jitter);
    co_await pause.async_wait(nothrow);
    step = std::min(step * 2, options.max_backoff);
  }
}

// Returns why the connection failed or ended. `authenticated` is a separate output because run()
// must tell a refused login from a connection that worked for a while: only the latter resets the
// back-off.
template <class Ws>
awaitable<std::string> RelayClient::Impl::attempt(std::shared_ptr<Connection<Ws>> conn, bool& authenticated) {
  // The hooks hold the connection weakly, so a leftover hook or timer handler cannot keep a
  // finished connection alive. Both are installed before the first co_await, so stop() and the
  // deadline can reach every step.
  std::weak_ptr<Connection<Ws>> weak = conn;
  abort_connection = [weak] {
    if (auto c = weak.lock()) c->abort();
  };
  // One deadline for everything up to and including authentication.
  auto deadline = std::make_shared<asio::steady_timer>(executor, options.connect_timeout);
  // Shared because the handler may run after this coroutine has finished. The flag lets the code
  // below report a timeout instead of the error that closing the socket caused.
  auto timed_out = std::make_shared<bool>(false);
  deadline->async_wait([weak, timed_out](boost::system::error_code ec) {
    if (ec) return;
    *timed_out = true;
    if (auto c = weak.lock()) c->abort();
  });
  std::string error = co_await connect(*conn);
  if (error.empty()) error = co_await authenticate(*conn);
  deadline->cancel();
  if (!error.empty()) co_return *timed_out ? "the relay did not answer in time" : error;
  // stop() may have run after the last read completed but before this coroutine resumed. Without
  // this check the client would go online again after stop() had announced it offline for good.
  if (stopped) co_return "stopped";

  authenticated = true;
  ++status.connections;
  status.online = true;
  boost::system::error_code ec;
  auto local = beast::get_lowest_layer(conn->ws).socket().local_endpoint(ec);
  if (!ec) status.local_address = local;
  notify();
  logger()->debug("relay {}: online as {}", url.host, short_id(options.id));

  // Reader, writer and pinger run until the first of them ends; it closes the socket so the
  // others end promptly too, whether or not their operation supports cancellation.
  auto finish = [conn](std::string why) {
    conn->abort();
    return why;
  };
  auto reader = [this, conn, finish]() -> awaitable<std::string> { co_return finish(co_await read_loop(*conn)); };
  auto writer = [this, conn, finish]() -> awaitable<std::string> { co_return finish(co_await write_loop(*conn)); };
  auto pinger = [this, conn, finish]() -> awaitable<std::string> { co_return finish(co_await ping_loop(*conn)); };
  // The operator finishes with the first loop that returns and asks the other two to cancel; the
  // result is a variant telling which one it was. Each alternative is a string, so one visitor
  // serves all three.
  auto ended = co_await (reader() || writer() || pinger());
  co_return std::visit([](auto& why) { return std::string(why); }, ended);
}

// Goes from name lookup through TCP and TLS to the WebSocket upgrade. An empty string means
// success; anything else is the text that ends up in last_error.
template <class Ws> awaitable<std::string> RelayClient::Impl::connect(Connection<Ws>& conn) {
  auto& tcp = beast::get_lowest_layer(conn.ws);
  asio::ip::tcp::resolver resolver(executor);
  auto [rec, found] = co_await resolver.async_resolve(url.host, std::to_string(url.port), nothrow);
  if (rec) co_return fmt::format("cannot resolve the relay host {}: {}", url.host, rec.message());
  if (conn.aborted) co_return "stopped";
  std::vector<asio::ip::tcp::endpoint> targets;
  for (auto& entry : found) {
    auto address = entry.endpoint().address();
    // The loopback rule of plain http:// holds for what the name resolves to, not only for
    // the name: a hosts file must not be able to send the token elsewhere.
    if (!url.tls && !is_loopback_host(address.to_string())) continue;
    targets.push_back(entry.endpoint());
  }
  if (targets.empty()) co_return fmt::format("the relay host {} has no usable address", url.host);
  auto [cec, peer] = co_await tcp.async_connect(targets, nothrow);
  if (cec) co_return fmt::format("cannot connect to the relay: {}", cec.message());
  tcp.socket().set_option(asio::ip::tcp::no_delay(true));

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& tls_stream = conn.ws.next_layer();
    // The TLS server name extension carries DNS names only, so it is left out for an IP literal.
    // The certificate is checked against url.host in both cases.
    if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str()))
      co_return "cannot set the relay's TLS server name";
    // Both verification settings must be in place before the handshake starts. verify_peer demands
    // a chain to a trusted root, and the callback also demands that the certificate names this
    // host.
    tls_stream.set_verify_mode(ssl::verify_peer);
    tls_stream.set_verify_callback(ssl::host_name_verification(url.host));
    auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, nothrow);
    if (hec) co_return fmt::format("TLS handshake with the relay failed: {}", hec.message());
  }

  // The attempt's own deadline covers the upgrade; Beast's timer must not fight it.
  tcp.expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  conn.ws.set_option(timeouts);
  // The same limit as the size of read_buffer, so a message that Beast accepts also fits there.
  conn.ws.read_message_max(relay_max_frame_size);
  conn.ws.auto_fragment(false);
  // A client masks what it sends, through a buffer of this size: the 4 KiB default would take
  // four writes for one 16 KiB QUIC packet.
  conn.ws.write_buffer_bytes(relay_max_frame_size);
  conn.ws.binary(true);
  // The decorator is stored in the stream and runs while the request is built, so it owns a copy
  // of the token.
  conn.ws.set_option(websocket::stream_base::decorator([token = options.token](websocket::request_type& req) {
    req.set(http::field::user_agent, user_agent);
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  }));
  websocket::response_type response;
  auto [wec] = co_await conn.ws.async_handshake(response, host_header(url), url.target, nothrow);
  if (wec) {
    // Tested before the general status text below, which would match a 401 too, so that the user
    // learns which setting to look at.
    if (response.result() == http::status::unauthorized)
      co_return "the relay refused the access token (401 Unauthorized); check KIVO_RELAY_TOKEN";
    if (response.result_int() != 0 && response.result() != http::status::switching_protocols)
      co_return fmt::format("the relay answered {} {}", response.result_int(), std::string(response.reason()));
    co_return fmt::format("WebSocket upgrade with the relay failed: {}", wec.message());
  }
  co_return std::string();
}

// Runs on a connected stream before the loops start, so it may read and write directly. The order
// is fixed: challenge, Auth, answer. An empty string means the relay sent AuthOk; a closed
// connection, a refusal or another frame gives a reason.
template <class Ws> awaitable<std::string> RelayClient::Impl::authenticate(Connection<Ws>& conn) {
  Message buffer;
  auto dyn = asio::dynamic_buffer(buffer, relay_max_frame_size);
  auto [ec, n] = co_await conn.ws.async_read(dyn, nothrow);
  if (ec) co_return fmt::format("the relay closed the connection before its challenge: {}", ec.message());
  buffer.resize(n);
  auto challenge = decode_relay_frame(buffer);
  if (!challenge || !std::holds_alternative<relay_frame::Challenge>(*challenge))
    co_return "the relay sent something other than a challenge";
  auto& c = std::get<relay_frame::Challenge>(*challenge);
  if (c.version != relay_protocol_version)
    co_return fmt::format("the relay speaks protocol version {}, this client {}", c.version, relay_protocol_version);

  // Signing this session's channel binding keeps the relay from passing the answer on to
  // another relay as its own login. Plain HTTP goes only to loopback relays and binds nothing.
  RelayChannelBinding binding{};
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    // Exported from the finished handshake, so connect() must have succeeded on this same stream.
    // A binding from an earlier attempt would not match what the relay derives.
    auto derived = tls_channel_binding(conn.ws.next_layer().native_handle());
    if (!derived) co_return "cannot derive the TLS channel binding of the relay connection";
    binding = *derived;
  }
  relay_frame::Auth auth;
  auth.id = options.id;
  // The signed message contains options.id, so options.sign must use that id's secret key; with
  // another key the check in verify_relay_auth() fails. The call runs inline on the executor and
  // delays everything else there.
  auto message = relay_bound_auth_message(c.nonce, options.id, binding);
  auth.signature = options.sign(message);
  auto encoded = encode_relay_frame(auth);
  auto [wec, written] = co_await conn.ws.async_write(asio::buffer(encoded), nothrow);
  if (wec) co_return fmt::format("cannot send to the relay: {}", wec.message());

  buffer.clear();
  auto dyn2 = asio::dynamic_buffer(buffer, relay_max_frame_size);
  auto [rec, m] = co_await conn.ws.async_read(dyn2, nothrow);
  if (rec) co_return fmt::format("the relay closed the connection during authentication: {}", rec.message());
  buffer.resize(m);
  auto answer = decode_relay_frame(buffer);
  if (answer && std::holds_alternative<relay_frame::AuthOk>(*answer)) co_return std::string();
  if (answer && std::holds_alternative<relay_frame::AuthRefused>(*answer))
    co_return "the relay refused the connection: " + std::get<relay_frame::AuthRefused>(*answer).reason;
  co_return "the relay answered the authentication with something unexpected";
}

// The only reader once the connection is online. It returns just on a failure or a message it does
// not accept; a full receive queue costs a datagram but not the connection.
template <class Ws> awaitable<std::string> RelayClient::Impl::read_loop(Connection<Ws>& conn) {
  for (;;) {
    auto [ec, n] = co_await read_ws_message(conn.ws, std::span(read_buffer));
    if (ec) {
      if (ec == websocket::error::closed) {
        auto& close = conn.ws.reason().reason;
        std::string reason(close.data(), close.size());
        // The reason is text chosen by the relay, so it is added only when printable. A reason of
        // "restarting" gives "the relay closed the connection: restarting"; an empty one adds
        // nothing.
        co_return "the relay closed the connection" + (is_printable_utf8(reason) && !reason.empty() ? ": " + reason : "");
      }
      co_return fmt::format("connection to the relay lost: {}", ec.message());
    }
    // A view into read_buffer, valid until the next read overwrites it. Whatever outlives this
    // round has to be copied out.
    std::span<const uint8_t> message(read_buffer.data(), n);
    conn.last_heard = Clock::now();
    if (!conn.ws.got_binary()) co_return "the relay sent a text message";
    // Byte 0 is the frame type, the sender's id follows from byte 1, and the payload starts after
    // the header. A message of exactly the header size passes as an empty datagram; a shorter one
    // goes to handle_control().
    if (n >= relay_datagram_header_size && message[0] == static_cast<uint8_t>(RelayFrameType::RecvFrom)) {
      // The hot path: one copy of the datagram, into a buffer of its size.
      RelayDatagram datagram;
      std::memcpy(datagram.from.data(), message.data() + 1, datagram.from.size());
      datagram.data = Bytes::copy_from(message.subspan(relay_datagram_header_size));
      if (incoming.try_send(boost::system::error_code(), std::move(datagram)))
        ++counters.received;
      else
        ++counters.receive_dropped;
      continue;
    }
    std::string error;
    handle_control(message, error);
    if (!error.empty()) co_return error;
  }
}

// Handles everything but datagrams, without waiting, so it can use the view into the read buffer.
// Setting `error` makes read_loop() end the connection; leaving it empty continues.
void RelayClient::Impl::handle_control(std::span<const uint8_t> message, std::string& error) {
  auto frame = decode_relay_frame(message);
  if (!frame) {
    error = "the relay sent a bad frame: " + frame.error().message();
    return;
  }
  if (auto* address = std::get_if<relay_frame::YourAddress>(&*frame)) {
    status.public_address = asio::ip::udp::endpoint(address->address, address->port);
    notify();
  } else if (std::holds_alternative<relay_frame::PeerGone>(*frame)) {
    ++counters.peer_gone;
  } else if (auto* ping = std::get_if<relay_frame::Ping>(&*frame)) {
    // A pong that does not fit is skipped: the relay then sees the data traffic instead.
    outgoing.try_send(boost::system::error_code(), encode_relay_frame(relay_frame::Pong{ping->payload}));
  } else if (std::holds_alternative<relay_frame::Pong>(*frame)) {
    // last_heard is already updated.
  } else {
    error = "the relay sent a frame that only clients send";
  }
}

// All writes of an online connection pass through here, because a Beast stream allows one pending
// write at a time. The reader and the pinger therefore queue their frames instead of writing them.
template <class Ws> awaitable<std::string> RelayClient::Impl::write_loop(Connection<Ws>& conn) {
  for (;;) {
    auto [ec, message] = co_await outgoing.async_receive(nothrow);
    if (ec) co_return "stopped";
    auto [wec, n] = co_await conn.ws.async_write(asio::buffer(message), nothrow);
    if (wec) co_return fmt::format("connection to the relay lost: {}", wec.message());
    // Reached only once the write has completed; until then Beast still reads from this memory and
    // send() must not refill it.
    give_back(std::move(message));
  }
}

// With an interval of 15 s and silence since 0 s, the tick at 15 s queues a ping and the one at 30
// s gives up. A message at 16 s clears the ping; the tick at 30 s finds only 14 s of silence and
// sends none, and the one at 45 s pings again.
template <class Ws> awaitable<std::string> RelayClient::Impl::ping_loop(Connection<Ws>& conn) {
  asio::steady_timer timer(executor);
  // When the ping in flight was sent; a whole interval without any message after it means the
  // connection is dead (a half-open TCP connection can look alive for many minutes).
  std::optional<Clock::time_point> ping_sent;
  for (;;) {
    timer.expires_after(options.ping_interval);
    auto [ec] = co_await timer.async_wait(nothrow);
    if (ec) co_return "stopped";
    auto now = Clock::now();
    if (ping_sent && conn.last_heard < *ping_sent) co_return "the relay stopped answering";
    ping_sent.reset();
    // ping_sent is set only if the ping found room in the queue. A full queue must not count as a
    // relay that fails to answer.
    if (now - conn.last_heard >= options.ping_interval &&
        outgoing.try_send(boost::system::error_code(), encode_relay_frame(relay_frame::Ping{random_u64()})))
      ping_sent = now;
  }
}

// ---------------------------------------------------------------------------------------------

RelayClient::RelayClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Reports bad options and unreadable certificates here, before any connection exists, so the loops
// can rely on the ranges checked below.
Outcome<std::unique_ptr<RelayClient>> RelayClient::create(asio::any_io_executor executor, RelayClientOptions options) {
  auto url = parse_relay_url(options.url);
  if (!url) return std::unexpected(url.error());
  if (!options.sign) return fail("the relay client needs a signer for the endpoint's key");
  // A step of zero would stay zero when doubled, and run() would retry without any pause.
  if (options.min_backoff.count() <= 0 || options.max_backoff < options.min_backoff)
    return fail("the relay client's back-off must be positive and its maximum at least its minimum");
  // A zero interval would make ping_loop() spin. A channel of size zero accepts a message only
  // while a receiver is already waiting, so most bursts would be lost.
  if (options.ping_interval.count() <= 0 || options.send_queue == 0 || options.receive_queue == 0)
    return fail("the relay client's ping interval and queue sizes must be positive");
  auto impl = std::make_shared<Impl>(executor, std::move(options), std::move(*url));
  if (impl->url.tls) {
    boost::system::error_code ec;
    // Set once on the shared context, before start() can create a stream: each TLS stream takes
    // its options and trust store from it. What remains enabled is TLS 1.2 and newer.
    impl->tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    impl->tls.set_default_verify_paths(ec);
    if (ec) return fail("cannot load the system's trusted certificates: " + ec.message());
    if (impl->options.extra_ca_file) {
      impl->tls.load_verify_file(impl->options.extra_ca_file->string(), ec);
      if (ec) return fail(fmt::format("cannot load the certificates in {}: {}", impl->options.extra_ca_file->string(), ec.message()));
    }
  }
  return std::unique_ptr<RelayClient>(new RelayClient(std::move(impl)));
}

RelayClient::~RelayClient() { stop(); }

void RelayClient::start() {
  if (impl_->started || impl_->stopped) return;
  impl_->started = true;
  auto impl = impl_;
  // The copied pointer is passed as an argument too, so the coroutine owns a share of Impl.
  // Connection failures come back to run() as texts; an exception that gets this far ends the
  // background task and is logged.
  asio::co_spawn(impl->executor, impl->run(impl), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logger()->error("relay client stopped by a bug: {}", ex.what());
    }
  });
}

void RelayClient::stop() { impl_->stop(); }

// Never waits: the datagram is either encoded into a queued message or counted as dropped. True
// means queued, not written, and a later disconnect may still discard it.
bool RelayClient::send(const RelayPeerId& to, std::span<const uint8_t> datagram) {
  auto& impl = *impl_;
  if (!impl.status.online || datagram.size() > relay_max_datagram_size) {
    ++impl.counters.send_dropped;
    return false;
  }
  Message message = impl.take_buffer();
  encode_relay_send_to(to, datagram, message);
  if (!impl.outgoing.try_send(boost::system::error_code(), std::move(message))) {
    ++impl.counters.send_dropped;
    return false;
  }
  ++impl.counters.sent;
  return true;
}

awaitable<io::Result<RelayDatagram>> RelayClient::receive() {
  // The body starts when the result is first awaited, so the client must still exist at that
  // moment. From then on this copy keeps Impl alive while the wait is pending.
  auto impl = impl_;
  auto [ec, datagram] = co_await impl->incoming.async_receive(nothrow);
  if (ec) co_return std::unexpected(io::Error(io::ErrorKind::NotConnected, "the relay client was stopped"));
  co_return std::move(datagram);
}

std::optional<RelayDatagram> RelayClient::try_receive() {
  std::optional<RelayDatagram> out;
  // The handler runs inside the call or not at all, so capturing `out` by reference is fine and an
  // empty queue leaves it empty.
  impl_->incoming.try_receive([&](boost::system::error_code ec, RelayDatagram d) {
    if (!ec) out = std::move(d);
  });
  return out;
}

const RelayPeerId& RelayClient::id() const { return impl_->options.id; }
// A reference to live state that changes as the executor runs; copy it to compare values across a
// co_await.
const RelayStatus& RelayClient::status() const { return impl_->status; }
watch::Receiver<bool> RelayClient::online_watch() const { return impl_->online_cell.subscribe(); }
const RelayClientCounters& RelayClient::counters() const { return impl_->counters; }

// Returns at once when `seen` is already out of date. Several changes may pass before the waiter
// resumes, so the result is the latest status and not necessarily the next one.
awaitable<io::Result<RelayStatus>> RelayClient::changed(uint64_t seen) {
  auto impl = impl_;
  while (impl->status.version == seen && !impl->stopped) co_await impl->status_signal.async_wait(nothrow);
  // stop() raises the version as well, so this test must come before the status is returned.
  if (impl->stopped) co_return std::unexpected(io::Error(io::ErrorKind::NotConnected, "the relay client was stopped"));
  co_return impl->status;
}

awaitable<io::Result<RelayStatus>> RelayClient::wait_until(std::function<bool(const RelayStatus&)> condition) {
  auto impl = impl_;
  for (;;) {
    if (impl->stopped) co_return std::unexpected(io::Error(io::ErrorKind::NotConnected, "the relay client was stopped"));
    // Sees the status only when this coroutine runs: a state that came and went between two
    // resumptions is missed. The callback gets a reference to the live status and runs on the
    // executor.
    if (condition(impl->status)) co_return impl->status;
    uint64_t seen = impl->status.version;
    while (impl->status.version == seen && !impl->stopped) co_await impl->status_signal.async_wait(nothrow);
  }
}

}  // namespace kivo::net
