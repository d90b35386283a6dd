// Clients that break the protocol, written directly on a WebSocket: each is refused or cut off,
// and the relay goes on serving everyone else.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/hex.hpp"
#include "tests/relay/relay_harness.hpp"
#include "tests/relay/relay_process.hpp"

namespace kivo::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
using Message = std::vector<uint8_t>;

// A relay client with no rules of its own.
class RawClient {
public:
  explicit RawClient(asio::io_context& io) : ws_(io) {}

  awaitable<void> connect(uint16_t port) {
    auto [ec] = co_await beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), nothrow);
    require(!ec, "connect: " + ec.message());
    ws_.read_message_max(1 << 20);
    auto [hec] = co_await ws_.async_handshake("127.0.0.1", "/relay", nothrow);
    require(!hec, "upgrade: " + hec.message());
  }

  // Answers the challenge with `secret` and waits for AuthOk. The answer is of the first
  // version, without a channel binding, as clients that predate it send: the relay still takes it.
  awaitable<void> authenticate(const net::RelaySecretKey& secret) {
    auto challenge = co_await read_frame<net::relay_frame::Challenge>();
    net::relay_frame::Auth auth;
    auth.version = net::relay_unbound_auth_version;
    auth.id = net::relay_public_key(secret);
    auth.signature = net::relay_signer_from_secret(secret)(net::relay_auth_message(challenge.nonce, auth.id));
    co_await write(net::encode_relay_frame(auth));
    co_await read_frame<net::relay_frame::AuthOk>();
  }

  template <class Frame> awaitable<Frame> read_frame() {
    auto message = co_await read();
    require(message.has_value(), "the relay closed the connection");
    auto frame = net::decode_relay_frame(*message);
    require(frame.has_value() && std::holds_alternative<Frame>(*frame), "unexpected frame");
    co_return std::get<Frame>(*frame);
  }

  // The next message, or nothing once the connection is closed.
  awaitable<std::optional<Message>> read() {
    Message buffer;
    auto dyn = asio::dynamic_buffer(buffer);
    auto [ec, n] = co_await ws_.async_read(dyn, nothrow);
    if (ec) co_return std::nullopt;
    buffer.resize(n);
    co_return buffer;
  }

  // A ping with the largest payload a control frame may carry; false once the connection is gone.
  awaitable<bool> ping() {
    websocket::ping_data payload;
    payload.resize(payload.capacity(), 'p');
    auto [ec] = co_await ws_.async_ping(payload, nothrow);
    co_return !ec;
  }

  // One empty frame of a binary message that never ends (the first starts it, the rest
  // continue it); false once the connection is gone.
  awaitable<bool> empty_fragment() {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write_some(false, asio::const_buffer(), nothrow);
    co_return !ec;
  }

  // One binary message written as fragments of the given sizes (the last takes the rest).
  awaitable<void> write_fragmented(const Message& message, std::vector<size_t> sizes) {
    ws_.binary(true);
    size_t at = 0;
    for (size_t i = 0; i <= sizes.size(); ++i) {
      const bool last = i == sizes.size();
      const size_t n = last ? message.size() - at : std::min(sizes[i], message.size() - at);
      auto piece = asio::buffer(message.data() + at, n);
      auto [ec, written] = co_await ws_.async_write_some(last, piece, nothrow);
      require(!ec, "write: " + ec.message());
      at += n;
    }
  }

  awaitable<void> write(const Message& message, bool text = false) {
    ws_.text(text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message), nothrow);
    require(!ec, "write: " + ec.message());
  }

  // Reads until the relay ends the connection; returns the AuthRefused reason if one came.
  awaitable<std::string> until_closed() {
    std::string refused;
    while (auto message = co_await read()) {
      auto frame = net::decode_relay_frame(*message);
      if (frame && std::holds_alternative<net::relay_frame::AuthRefused>(*frame))
        refused = std::get<net::relay_frame::AuthRefused>(*frame).reason;
    }
    co_return refused;
  }

  // Closes the socket under the WebSocket, as a client that goes away without a close frame.
  void drop() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  std::string close_reason() const { return std::string(ws_.reason().reason.data(), ws_.reason().reason.size()); }

private:
  websocket::stream<beast::tcp_stream> ws_;
};

// Two well-behaved endpoints still reach each other.
awaitable<void> relay_still_serves(asio::io_context& io, const std::string& url) {
  auto a = start_client(io, endpoint_options(url));
  auto b = start_client(io, endpoint_options(url));
  co_await wait_online(*a);
  co_await wait_online(*b);
  std::vector<uint8_t> packet(1200, 0x33);
  require(a->send(b->id(), packet), "send refused");
  auto got = co_await b->receive();
  require(got.has_value() && got->from == a->id() && got->data.size() == packet.size(), "datagram lost");
}

TEST(RelayHostileClients, BadFramesAfterAuthenticationCutTheClientOff) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  struct Case {
    std::string name;
    Message message;
    bool text = false;
  };
  net::relay_frame::Challenge challenge;
  net::relay_frame::Auth auth;
  std::vector<uint8_t> payload(100, 1);
  Message oversize(net::relay_max_frame_size + 1, 0);
  oversize[0] = static_cast<uint8_t>(net::RelayFrameType::SendTo);
  std::vector<Case> cases = {
      {"unknown type", {0x7f, 1, 2, 3}},
      {"empty message", {}},
      {"send-to cut short", {5, 1, 2, 3}},
      {"challenge from a client", net::encode_relay_frame(challenge)},
      {"second auth", net::encode_relay_frame(auth)},
      {"recv-from claiming another sender", net::encode_relay_frame(net::relay_frame::RecvFrom{{}, payload})},
      {"your-address from a client",
       net::encode_relay_frame(net::relay_frame::YourAddress{asio::ip::make_address("127.0.0.1"), 1})},
      {"ping of the wrong length", {9, 1, 2}},
      {"text message", {'h', 'i'}, true},
      {"larger than the largest frame", oversize},
  };
  run_async([&](asio::io_context& io) -> awaitable<void> {
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      RawClient raw(io);
      co_await raw.connect(relay.port());
      co_await raw.authenticate(fresh_secret());
      co_await raw.write(c.message, c.text);
      co_await raw.until_closed();
      co_await relay_still_serves(io, relay.url());
    }
  });
}

TEST(RelayHostileClients, UnauthenticatedClientsAreRefused) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    {
      // Data before authentication.
      RawClient raw(io);
      co_await raw.connect(relay.port());
      co_await raw.read_frame<net::relay_frame::Challenge>();
      co_await raw.write(net::encode_relay_send_to(net::relay_public_key(fresh_secret()), std::vector<uint8_t>(10)));
      EXPECT_EQ(co_await raw.until_closed(), "expected an authentication frame");
    }
    {
      // A protocol version this relay does not speak.
      RawClient raw(io);
      co_await raw.connect(relay.port());
      auto challenge = co_await raw.read_frame<net::relay_frame::Challenge>();
      auto secret = fresh_secret();
      net::relay_frame::Auth auth;
      auth.version = 3;
      auth.id = net::relay_public_key(secret);
      auth.signature = net::relay_signer_from_secret(secret)(net::relay_auth_message(challenge.nonce, auth.id));
      co_await raw.write(net::encode_relay_frame(auth));
      auto refused = co_await raw.until_closed();
      EXPECT_TRUE(refused.starts_with("unsupported protocol version 3")) << refused;
    }
    {
      // A signature over an earlier challenge: replaying a recorded answer does not work.
      auto secret = fresh_secret();
      RawClient first(io);
      co_await first.connect(relay.port());
      auto old_challenge = co_await first.read_frame<net::relay_frame::Challenge>();
      RawClient raw(io);
      co_await raw.connect(relay.port());
      co_await raw.read_frame<net::relay_frame::Challenge>();
      net::relay_frame::Auth auth;
      auth.version = net::relay_unbound_auth_version;
      auth.id = net::relay_public_key(secret);
      auth.signature = net::relay_signer_from_secret(secret)(net::relay_auth_message(old_challenge.nonce, auth.id));
      co_await raw.write(net::encode_relay_frame(auth));
      EXPECT_EQ(co_await raw.until_closed(), "the signature does not match the endpoint id");
    }
    {
      // Not HTTP at all.
      tcp::socket socket(io);
      co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()), asio::use_awaitable);
      std::string junk = "\x16\x03\x01 not a request\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(junk), asio::use_awaitable);
      char byte;
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), nothrow);
      EXPECT_TRUE(ec) << "the relay answered junk";
    }
    co_await relay_still_serves(io, relay.url());
  });
}

// An id of small order verifies signatures that nobody's key made: with the identity point as
// the id, the base point and the scalar 1 "sign" every message; with a point of order 2, 4 or 8
// the same forgery matches a share of the challenges. Every small-order point is refused, in
// its canonical and its other encodings, on many challenges each, so nobody can log in as one.
TEST(RelayHostileClients, SmallOrderIdsCannotLogInWithoutAKey) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  net::RelaySignature forged{};
  forged[0] = 0x58;  // the base point, y = 4/5
  std::fill(forged.begin() + 1, forged.begin() + 32, 0x66);
  forged[32] = 1;  // S = 1
  auto id_of = [](const std::string& hex) {
    const auto bytes = hex_decode(hex);
    net::RelayPeerId id{};
    require(bytes.has_value() && bytes->size() == id.size(), "bad test id " + hex);
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
  };
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000"},
      {"identity, sign bit set", "0100000000000000000000000000000000000000000000000000000000000080"},
      {"identity as y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"order 4", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"order 4, other sign", "0000000000000000000000000000000000000000000000000000000000000080"},
      {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
      {"order 8, other sign", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
      {"order 8, second", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
      {"order 8, second, other sign", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"},
  };
  // A point of order 8 matches the forgery on about one challenge in eight: 64 challenges miss
  // every acceptance with a chance below one in five thousand.
  constexpr int challenges = 64;
  run_async([&](asio::io_context& io) -> awaitable<void> {
    for (const auto& [name, hex] : ids) {
      SCOPED_TRACE(name + " " + hex);
      int accepted = 0, refused = 0;
      for (int attempt = 0; attempt < challenges; ++attempt) {
        RawClient raw(io);
        co_await raw.connect(relay.port());
        co_await raw.read_frame<net::relay_frame::Challenge>();
        net::relay_frame::Auth auth;
        auth.id = id_of(hex);
        auth.signature = forged;
        const auto frame = net::encode_relay_frame(auth);
        co_await raw.write(frame);
        // The one reply, read as it comes: an AuthOk must fail the test, not leave it waiting.
        const auto reply = co_await raw.read();
        if (!reply) continue;
        const auto decoded = net::decode_relay_frame(*reply);
        if (decoded && std::holds_alternative<net::relay_frame::AuthOk>(*decoded)) {
          ++accepted;
        } else if (decoded && std::holds_alternative<net::relay_frame::AuthRefused>(*decoded)) {
          EXPECT_EQ(std::get<net::relay_frame::AuthRefused>(*decoded).reason, "the signature does not match the endpoint id");
          ++refused;
        }
      }
      EXPECT_EQ(accepted, 0);
      EXPECT_EQ(refused, challenges);
    }
    co_await relay_still_serves(io, relay.url());
  });
}

// Opens `count` TCP connections to the relay from 127.0.0.2 that never send a byte.
awaitable<std::vector<std::unique_ptr<tcp::socket>>> idle_sockets(asio::io_context& io, uint16_t port, int count) {
  std::vector<std::unique_ptr<tcp::socket>> idle;
  const tcp::endpoint relay_address(asio::ip::make_address("127.0.0.1"), port);
  for (int i = 0; i < count; ++i) {
    auto socket = std::make_unique<tcp::socket>(io);
    socket->open(tcp::v4());
    socket->bind(tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
    auto [ec] = co_await socket->async_connect(relay_address, nothrow);
    require(!ec, "connect: " + ec.message());
    idle.push_back(std::move(socket));
  }
  co_return idle;
}

// Sockets that never log in fill a relay with room for four clients: they do not take the
// clients' places, so a real client gets in on its first attempt.
TEST(RelayHostileClients, IdleSocketsDoNotLockClientsOut) {
  RelayProcess relay({"--listen", "127.0.0.1:0", "--max-connections", "4"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto idle = co_await idle_sockets(io, relay.port(), 4);
    auto client = start_client(io, endpoint_options(relay.url()));
    // Either the first attempt got in, or it was refused and the client is trying again.
    auto first_attempt_over = [](const net::RelayStatus& s) { return s.connections > 0 || s.attempts > 1; };
    auto status = co_await client->wait_until(first_attempt_over);
    require(status.has_value(), "client stopped");
    EXPECT_GT(status->connections, 0u) << status->last_error;
    EXPECT_EQ(status->attempts, 1u) << status->last_error;
  });
}

// Idle sockets from one address do not stay open beyond that address's own room, even where
// the connection limit would leave space for all of them.
TEST(RelayHostileClients, IdleSocketsOfOneSourceAreCapped) {
  RelayProcess relay({"--listen", "127.0.0.1:0", "--max-connections", "64"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto idle = co_await idle_sockets(io, relay.port(), 40);
    co_await relay_still_serves(io, relay.url());
    // The relay accepts in order: by now it has closed every idle socket beyond the room of one
    // source address (and, on a slow machine, perhaps more whose handshake time ran out).
    size_t closed = 0;
    for (auto& socket : idle) {
      char byte;
      socket->non_blocking(true);
      boost::system::error_code ec;
      socket->read_some(asio::buffer(&byte, 1), ec);
      if (ec && ec != asio::error::would_block) ++closed;
    }
    EXPECT_GE(closed, 40u - 16u);
  });
}

// Pings cost like messages: a client that sends nothing but pings, before or after logging in,
// is held to its rate and cut off once far over it, instead of making the relay answer without end.
TEST(RelayHostileClients, PingFloodIsChargedToTheClientsRate) {
  RelayProcess relay({"--listen", "127.0.0.1:0", "--client-rate", "1"});
  constexpr size_t flood = 100'000;  // 19 MB of pings with their charge: 19 s at 1 MiB/s
  run_async([&](asio::io_context& io) -> awaitable<void> {
    for (bool log_in : {false, true}) {
      SCOPED_TRACE(log_in ? "after logging in" : "before logging in");
      RawClient raw(io);
      co_await raw.connect(relay.port());
      if (log_in) co_await raw.authenticate(fresh_secret());
      size_t pings = 0;
      auto reader = [&]() -> awaitable<void> { co_await raw.until_closed(); };
      auto pinger = [&]() -> awaitable<void> {
        while (pings < flood) {
          const bool sent = co_await raw.ping();
          if (!sent) break;
          ++pings;
        }
        // A relay that never cut the client off has the reader still waiting: end it here.
        raw.drop();
      };
      auto both = reader() && pinger();
      co_await std::move(both);
      EXPECT_LT(pings, flood);
    }
    co_await relay_still_serves(io, relay.url());
  });
}

TEST(RelayHostileClients, PlainHttpRequests) {
  RelayProcess relay({"--listen", "127.0.0.1:0", "--token", "t0ken"});
  struct Case {
    std::string target;
    bool upgrade;
    std::string authorization;
    http::status status;
  };
  std::vector<Case> cases = {
      {"/", false, "", http::status::ok},
      {"/other", false, "", http::status::not_found},
      {"/relay", false, "Bearer t0ken", http::status::upgrade_required},
      {"/relay", true, "", http::status::unauthorized},
      {"/relay", true, "Bearer t0ke", http::status::unauthorized},
      {"/relay", true, "Basic t0ken", http::status::unauthorized},
      {"/relay", true, "bearer t0ken", http::status::switching_protocols},
      {"/relay?x=1", true, "Bearer t0ken", http::status::switching_protocols},
  };
  run_async([&](asio::io_context& io) -> awaitable<void> {
    for (auto& c : cases) {
      SCOPED_TRACE(c.target + " " + c.authorization);
      beast::tcp_stream stream(io);
      co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()), asio::use_awaitable);
      http::request<http::empty_body> request(http::verb::get, c.target, 11);
      request.set(http::field::host, "127.0.0.1");
      if (c.upgrade) {
        request.set(http::field::connection, "Upgrade");
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::sec_websocket_version, "13");
        request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
      }
      if (!c.authorization.empty()) request.set(http::field::authorization, c.authorization);
      co_await http::async_write(stream, request, asio::use_awaitable);
      beast::flat_buffer buffer;
      http::response_parser<http::string_body> parser;
      parser.skip(c.status == http::status::switching_protocols);
      co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
      EXPECT_EQ(parser.get().result(), c.status);
      // Refusals never echo the token back.
      if (c.status != http::status::switching_protocols) {
        co_await http::async_read(stream, buffer, parser, nothrow);
        EXPECT_EQ(parser.get().body().find("t0ken"), std::string::npos);
      }
    }
  });
}

TEST(RelayHostileClients, EmptyFragmentsCutTheClientOff) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    for (bool log_in_first : {false, true}) {
      SCOPED_TRACE(log_in_first ? "after logging in" : "before logging in");
      RawClient raw(io);
      co_await raw.connect(relay.port());
      if (log_in_first) {
        co_await raw.authenticate(fresh_secret());
      } else {
        co_await raw.read_frame<net::relay_frame::Challenge>();
      }
      // Six bytes each on the wire: 500,000 of them are more than ten times what any message
      // may take, and would keep a relay without the bound reading for ever.
      constexpr size_t attempts = 500'000;
      size_t sent = 0;
      while (sent < attempts) {
        const bool written = co_await raw.empty_fragment();
        if (!written) break;
        ++sent;
      }
      EXPECT_LT(sent, attempts);
    }
    co_await relay_still_serves(io, relay.url());
  });
}

// Fragmenting is allowed, if unusual: the relay forwards a message only once it is whole, and
// forwards it whole, at sizes on either side of where it stops copying datagrams.
TEST(RelayHostileClients, FragmentedMessagesAreForwardedWhole) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto secret = fresh_secret();
    RawClient raw(io);
    co_await raw.connect(relay.port());
    co_await raw.authenticate(secret);
    auto peer = start_client(io, endpoint_options(relay.url()));
    co_await wait_online(*peer);

    const std::vector<std::pair<size_t, std::vector<size_t>>> cases = {
        {net::relay_max_datagram_size, {1, 32, 1000, 30000}},
        {20000, {5000, 5000}},
        {40000, {33}},
        {10, {1, 1, 1}},
    };
    for (const auto& [size, fragments] : cases) {
      SCOPED_TRACE("datagram of " + std::to_string(size) + " bytes");
      std::vector<uint8_t> datagram(size);
      for (size_t i = 0; i < size; ++i) datagram[i] = static_cast<uint8_t>(i * 37 + size);
      co_await raw.write_fragmented(net::encode_relay_send_to(peer->id(), datagram), fragments);
      auto got = co_await peer->receive();
      require(got.has_value(), "receive failed");
      EXPECT_EQ(got->from, net::relay_public_key(secret));
      EXPECT_TRUE(std::ranges::equal(got->data.span(), datagram));
    }
  });
}

TEST(RelayHostileClients, NewestConnectionOfAnEndpointWins) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto secret = fresh_secret();
    RawClient old_connection(io);
    co_await old_connection.connect(relay.port());
    co_await old_connection.authenticate(secret);

    auto newer = start_client(io, endpoint_options(relay.url(), "", secret));
    auto peer = start_client(io, endpoint_options(relay.url()));
    co_await wait_online(*newer);
    co_await wait_online(*peer);
    co_await old_connection.until_closed();
    EXPECT_EQ(old_connection.close_reason(), "replaced by a newer connection of the same endpoint");

    std::vector<uint8_t> packet(500, 0x77);
    require(peer->send(newer->id(), packet), "send refused");
    auto got = co_await newer->receive();
    require(got.has_value() && got->from == peer->id(), "the newer connection did not get the datagram");
  });
}

}  // namespace
}  // namespace kivo::test
