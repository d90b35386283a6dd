#include "tools/service/src/server.hpp"

#include "tools/service/src/window_counter.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace kivo::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Every request of the API is a small JSON object; forms are smaller still.
constexpr uint64_t body_limit = 64 * 1024;
constexpr uint32_t header_limit = 16 * 1024;
// What one connection may make the service hold at once: a whole request and some slack. The
// parser limits the head and the body, but not the lines of a chunked body (chunk extensions,
// trailers), which wait in the read buffer until they end; without a cap that buffer grows as
// long as the client sends.
constexpr size_t read_buffer_limit = header_limit + body_limit + 16 * 1024;
constexpr auto idle_timeout = 30s;

void log_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::error("connection failed: {}", ex.what());
  }
}

http::response<http::string_body> to_http(const Response& r, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  res.set(http::field::server, "kivo-service");
  if (r.status != 204 && r.status != 304) {
    res.set(http::field::content_type, r.content_type);
    res.body() = r.body;
  }
  for (const auto& [name, value] : r.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

template <class Stream>
asio::awaitable<void> exchange(Stream& stream, Service& service) {
  boost::system::error_code pec;
  const auto remote = beast::get_lowest_layer(stream).socket().remote_endpoint(pec);
  const std::string peer = pec ? std::string() : remote.address().to_string();
  beast::flat_buffer buffer(read_buffer_limit);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    parser.header_limit(header_limit);
    beast::get_lowest_layer(stream).expires_after(idle_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated)
        co_return;
      // A malformed or oversized request gets one answer, then the connection ends.
      const bool too_large = ec == http::error::body_limit || ec == http::error::buffer_overflow;
      Response bad;
      bad.status = too_large ? 413 : 400;
      bad.body = too_large ? R"({"error":"the request is too large"})" : R"({"error":"malformed request"})";
      auto res = to_http(bad, 11, false);
      co_await http::async_write(stream, res, use_tuple);
      co_return;
    }
    auto req = parser.release();
    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.authorization = std::string(req[http::field::authorization]);
    request.cookie = std::string(req[http::field::cookie]);
    request.body = std::move(req.body());
    request.peer = peer;
    Response response = service.handle(request);
    spdlog::debug("{} {} {}", request.method, request.target.substr(0, request.target.find('?')), response.status);
    auto res = to_http(response, req.version(), req.keep_alive());
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    if (wec || !req.keep_alive()) co_return;
  }
}

// Open connections, in total and per client address. Every connection holds a descriptor for
// as long as its client keeps it (up to the idle time-out), so without caps a few clients with
// idle sockets use up the descriptors and nobody else gets in.
struct ConnectionCounts {
  size_t total_limit = 0;
  size_t open = 0;
  std::unordered_map<std::string, size_t> by_client;
};
constexpr size_t connections_per_client = 32;
constexpr size_t max_connections = 1024;

// A connection's place in the counts; given back when the last copy goes.
using Slot = std::shared_ptr<void>;

std::optional<Slot> admit(const std::shared_ptr<ConnectionCounts>& counts, const std::string& client) {
  auto it = counts->by_client.find(client);
  if (counts->open >= counts->total_limit || (it != counts->by_client.end() && it->second >= connections_per_client))
    return std::nullopt;
  ++counts->open;
  ++counts->by_client[client];
  return Slot(nullptr, [counts, client](void*) {
    --counts->open;
    auto it = counts->by_client.find(client);
    if (it != counts->by_client.end() && --it->second == 0) counts->by_client.erase(it);
  });
}

// Room for the listening socket, the database, the log and the mail commands' pipes.
size_t connection_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return max_connections;
  const size_t usable = limit.rlim_cur > 64 ? static_cast<size_t>(limit.rlim_cur) - 64 : 1;
  return std::min(max_connections, usable);
}

asio::awaitable<void> plain_session(tcp::socket socket, Service& service) {
  beast::tcp_stream stream(std::move(socket));
  co_await exchange(stream, service);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> tls_session(tcp::socket socket, Service& service, asio::ssl::context& tls) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
  beast::get_lowest_layer(stream).expires_after(idle_timeout);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (ec) {
    spdlog::debug("TLS handshake failed: {}", ec.message());
    co_return;
  }
  co_await exchange(stream, service);
  beast::get_lowest_layer(stream).expires_after(5s);
  co_await stream.async_shutdown(use_tuple);
}

// One connection, holding its slot until it ends.
asio::awaitable<void> session(tcp::socket socket, Service& service, asio::ssl::context* tls, Slot slot) {
  if (tls) {
    co_await tls_session(std::move(socket), service, *tls);
  } else {
    co_await plain_session(std::move(socket), service);
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Service& service, asio::ssl::context* tls) {
  auto counts = std::make_shared<ConnectionCounts>();
  counts->total_limit = connection_limit();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of file descriptors and the like: pause instead of spinning on the error.
      spdlog::warn("accept failed: {}", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), 100ms);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code pec;
    const auto peer = socket.remote_endpoint(pec);
    if (pec) continue;
    auto slot = admit(counts, client_key(peer.address().to_string()));
    if (!slot) {
      // Closed unanswered: an answer would cost as much as the connection it refuses.
      spdlog::debug("refused a connection from {}: too many open", peer.address().to_string());
      continue;
    }
    auto executor = acceptor.get_executor();
    asio::co_spawn(executor, session(std::move(socket), service, tls, std::move(*slot)), log_exception);
  }
}

}  // namespace

void serve(asio::io_context& io, tcp::acceptor& acceptor, Service& service, asio::ssl::context* tls) {
  asio::co_spawn(io, accept_loop(acceptor, service, tls), log_exception);
}

}  // namespace kivo::service
