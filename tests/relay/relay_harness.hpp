#pragma once
// Helpers of the relay tests: running a coroutine test body on its own io_context, endpoints
// with fresh keys, and a self-signed certificate for HTTPS relays.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/random.hpp"
#include "net/relay/relay_client.hpp"

namespace kivo::test {

// Fails the running coroutine test (and ends it) when `condition` is false. GoogleTest's
// ASSERT_* cannot be used in coroutines, since they `return`.
inline void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

// Runs the coroutine made by `body(io)` to its end. A guard of 120 s turns a hang into a test
// failure instead of a CTest time-out; it is not a timing assertion.
inline void run_async(std::function<boost::asio::awaitable<void>(boost::asio::io_context&)> body) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, body(io), [&](std::exception_ptr e) {
    done = true;
    error = e;
    io.stop();
  });
  boost::asio::steady_timer guard(io, std::chrono::seconds(120));
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  io.run();
  if (!done) {
    ADD_FAILURE() << "the test did not finish within 120 s";
    return;
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

inline net::RelaySecretKey fresh_secret() {
  net::RelaySecretKey secret;
  random_bytes(secret);
  return secret;
}

// Options for an endpoint with a fresh key, reconnecting quickly so tests of relay restarts
// do not wait for the production back-off.
inline net::RelayClientOptions endpoint_options(const std::string& url, const std::string& token = {},
                                                net::RelaySecretKey secret = fresh_secret()) {
  net::RelayClientOptions o;
  o.url = url;
  o.token = token;
  o.id = net::relay_public_key(secret);
  o.sign = net::relay_signer_from_secret(secret);
  o.min_backoff = std::chrono::milliseconds(20);
  o.max_backoff = std::chrono::milliseconds(200);
  return o;
}

inline std::unique_ptr<net::RelayClient> start_client(boost::asio::io_context& io, net::RelayClientOptions options) {
  auto client = net::RelayClient::create(io.get_executor(), std::move(options));
  require(client.has_value(), client ? "" : client.error().report());
  (*client)->start();
  return std::move(*client);
}

// Waits until the client is online (and has heard its public address).
inline boost::asio::awaitable<void> wait_online(net::RelayClient& client) {
  auto status = co_await client.wait_until([](const net::RelayStatus& s) { return s.online && s.public_address; });
  require(status.has_value(), "client stopped while waiting to go online");
}

// Writes a self-signed certificate for the given subject alternative names (OpenSSL's form) and
// its key, as PEM files.
void write_self_signed_certificate(const std::filesystem::path& cert, const std::filesystem::path& key,
                                   const std::string& names = "IP:127.0.0.1,DNS:localhost");

}  // namespace kivo::test
