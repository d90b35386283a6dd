// A relay that a client logs in to must not be able to log in somewhere else as that client. The
// test plays such a relay: it hands a real relay's challenge to a real relay client and passes
// the client's answer back to the real relay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tests/relay/relay_harness.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace kivo::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::ip::tcp;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

awaitable<std::vector<uint8_t>> read_message(TlsWs& ws, const std::string& what) {
  std::vector<uint8_t> buffer;
  auto dyn = asio::dynamic_buffer(buffer);
  auto [ec, n] = co_await ws.async_read(dyn, nothrow);
  require(!ec, what + ": " + ec.message());
  buffer.resize(n);
  co_return buffer;
}

awaitable<void> write_message(TlsWs& ws, const std::vector<uint8_t>& message, const std::string& what) {
  ws.binary(true);
  auto [ec, n] = co_await ws.async_write(asio::buffer(message), nothrow);
  require(!ec, what + ": " + ec.message());
}

TEST(RelayLoginReplay, AnswerPassedOnToAnotherRelayIsRefused) {
  TempDir dir("kivo-relay-replay");
  const auto cert = dir / "cert.pem";
  const auto key = dir / "key.pem";
  write_self_signed_certificate(cert, key);
  RelayProcess honest({"--listen", "127.0.0.1:0", "--cert", cert.string(), "--key", key.string()});
  ASSERT_TRUE(honest.url().starts_with("https://127.0.0.1:"));

  run_async([&](asio::io_context& io) -> awaitable<void> {
    ssl::context server_tls(ssl::context::tls_server);
    server_tls.use_certificate_chain_file(cert.string());
    server_tls.use_private_key_file(key.string(), ssl::context::pem);
    ssl::context client_tls(ssl::context::tls_client);
    client_tls.load_verify_file(cert.string());
    client_tls.set_verify_mode(ssl::verify_peer);

    // The rogue relay, which the victim trusts as it would trust any relay in its settings.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto options = endpoint_options("https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    options.extra_ca_file = cert;
    const auto victim_id = options.id;
    auto victim = start_client(io, options);

    auto [aec, socket] = co_await acceptor.async_accept(nothrow);
    require(!aec, "accept: " + aec.message());
    TlsWs inbound(std::move(socket), server_tls);
    auto [ihec] = co_await inbound.next_layer().async_handshake(ssl::stream_base::server, nothrow);
    require(!ihec, "TLS with the victim: " + ihec.message());
    auto [iaec] = co_await inbound.async_accept(nothrow);
    require(!iaec, "upgrade of the victim: " + iaec.message());

    TlsWs outbound(io, client_tls);
    const tcp::endpoint honest_address(asio::ip::make_address("127.0.0.1"), honest.port());
    auto [cec] = co_await beast::get_lowest_layer(outbound).async_connect(honest_address, nothrow);
    require(!cec, "connect: " + cec.message());
    auto [ohec] = co_await outbound.next_layer().async_handshake(ssl::stream_base::client, nothrow);
    require(!ohec, "TLS with the honest relay: " + ohec.message());
    const std::string host = "127.0.0.1:" + std::to_string(honest.port());
    auto [oaec] = co_await outbound.async_handshake(host, std::string(net::relay_path), nothrow);
    require(!oaec, "upgrade at the honest relay: " + oaec.message());

    const auto challenge = co_await read_message(outbound, "the honest relay's challenge");
    co_await write_message(inbound, challenge, "challenge to the victim");
    const auto answer = co_await read_message(inbound, "the victim's answer");
    const auto auth = net::decode_relay_frame(answer);
    require(auth && std::holds_alternative<net::relay_frame::Auth>(*auth), "the victim did not answer with Auth");
    EXPECT_EQ(std::get<net::relay_frame::Auth>(*auth).id, victim_id);
    co_await write_message(outbound, answer, "answer to the honest relay");

    const auto verdict = co_await read_message(outbound, "the honest relay's verdict");
    const auto frame = net::decode_relay_frame(verdict);
    require(frame.has_value(), "the honest relay's verdict does not decode");
    EXPECT_FALSE(std::holds_alternative<net::relay_frame::AuthOk>(*frame)) << "logged in as the victim";
    require(std::holds_alternative<net::relay_frame::AuthRefused>(*frame), "the honest relay did not refuse");
    EXPECT_EQ(std::get<net::relay_frame::AuthRefused>(*frame).reason, "the signature does not match the endpoint id");
    victim->stop();
  });
}

}  // namespace
}  // namespace kivo::test
