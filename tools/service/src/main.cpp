// kivo-service: the account service that the Kivo programs talk to, for tests, first runs and
// self-hosting.
//
//   kivo-service --listen ADDR:PORT --db FILE [--admin-token TOKEN] [--cert FILE --key FILE]
//                [--code-command CMD] [--public-url URL] [--device-interval SECONDS]
//
// Prints "listening on http://ADDR:PORT" (or https) on standard output once it accepts
// connections; port 0 picks a free port and the line names the real one. Plain HTTP is served
// only on a loopback address: anywhere else tokens would cross the network in the clear.
#include "tools/service/src/accounts.hpp"
#include "tools/service/src/api.hpp"
#include "tools/service/src/codes.hpp"
#include "tools/service/src/db.hpp"
#include "tools/service/src/server.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct ListenAddress {
  asio::ip::address address;
  unsigned short port = 0;
};

// Splits at the last colon, so the colons inside an IPv6 address stay with the host: "[::1]:8080"
// gives "[::1]" and "8080", and the brackets then come off because make_address wants the bare
// address. The host must be a numeric address. No name is looked up, so "localhost:8080" gives
// nullopt, as does an empty host.
std::optional<ListenAddress> parse_listen(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Digits only, because stoul would also take a sign or leading spaces. The five-digit cap keeps
  // the number within stoul's range, so it can't throw here; 65536 to 99999 still get through and
  // are refused by the range check below.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long p = std::stoul(port);
  if (p > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return ListenAddress{address, static_cast<unsigned short>(p)};
}

std::string url_of(const tcp::endpoint& ep, bool https) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return fmt::format("{}://{}:{}", https ? "https" : "http", host, ep.port());
}

// Returns the process's exit code: 2 for options that don't fit together, 1 when a file, the
// database or the socket fails, 0 after a signal stops the service. The objects built here refer
// to one another and are used by the connections, so they live in this frame until io.run()
// returns.
int run(int argc, char** argv) {
  CLI::App app{"Kivo Transfer account service"};
  std::string listen, db_path, admin_token, cert, key, code_command, public_url;
  int device_interval = 1;
  app.add_option("--listen", listen, "Address and port to listen on, e.g. 127.0.0.1:8080 (port 0: any free port)")
      ->required();
  app.add_option("--db", db_path, "SQLite database file (created when missing)")->required();
  app.add_option("--admin-token", admin_token,
                 "Bearer token of the admin interface (off without one); KIVO_SERVICE_ADMIN_TOKEN keeps it "
                 "out of the process list");
  app.add_option("--cert", cert, "TLS certificate chain (PEM) for HTTPS");
  app.add_option("--key", key, "TLS private key (PEM) for HTTPS");
  app.add_option("--code-command", code_command,
                 "Program that delivers sign-in codes; run with the e-mail and the code as arguments");
  app.add_option("--public-url", public_url, "Base URL that browsers use (default: the listening URL)");
  app.add_option("--device-interval", device_interval, "Seconds between a device's sign-in polls")
      ->check(CLI::Range(1, 60));
  try {
    // CLI11 also reports --help by throwing a ParseError. app.exit prints the help or the error
    // and picks the matching exit code.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  // The option wins over the environment, and a variable that is set but empty counts as not set.
  if (admin_token.empty())
    if (const char* t = std::getenv("KIVO_SERVICE_ADMIN_TOKEN"); t && *t) admin_token = t;

  // The log goes to standard error, which leaves standard output to the "listening on" line that a
  // calling program may read.
  auto logger = spdlog::stderr_color_mt("service");
  spdlog::set_default_logger(logger);
  if (const char* level = std::getenv("KIVO_SERVICE_LOG"); level && *level)
    spdlog::set_level(spdlog::level::from_str(level));

  auto where = parse_listen(listen);
  if (!where) {
    std::cerr << "error: --listen wants ADDRESS:PORT, e.g. 127.0.0.1:8080 or [::1]:8080\n";
    return 2;
  }
  if (cert.empty() != key.empty()) {
    std::cerr << "error: HTTPS needs both --cert and --key\n";
    return 2;
  }
  const bool https = !cert.empty();
  if (!https && !where->address.is_loopback()) {
    std::cerr << "error: plain HTTP is only served on a loopback address; give --cert and --key for HTTPS\n";
    return 2;
  }

  asio::io_context io(1);
  std::optional<asio::ssl::context> tls;
  if (https) {
    tls.emplace(asio::ssl::context::tls_server);
    // With these versions switched off, TLS 1.2 is the oldest a client can negotiate.
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    tls->use_certificate_chain_file(cert, ec);
    if (ec) {
      std::cerr << "error: cannot load the certificate " << cert << ": " << ec.message() << "\n";
      return 1;
    }
    tls->use_private_key_file(key, asio::ssl::context::pem, ec);
    if (ec) {
      std::cerr << "error: cannot load the key " << key << ": " << ec.message() << "\n";
      return 1;
    }
  }

  // Held in an optional so that opening can fail inside the try block while the database itself
  // lives on for the rest of the function.
  std::optional<kivo::service::Db> db;
  try {
    db.emplace(db_path);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  kivo::service::Accounts accounts(*db);
  if (code_command.empty())
    spdlog::warn("no --code-command: sign-in codes are written to this log; use it for development only");
  kivo::service::Codes codes(code_command);

  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint endpoint(where->address, where->port);
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure when
  // it is reported. The address reuse option must be set before bind to have effect; it lets a
  // restarted service bind while old connections linger in TIME_WAIT.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "error: cannot listen on " << listen << ": " << ec.message() << "\n";
    return 1;
  }
  // Read back from the bound socket, not from the option: with port 0 the system has only now
  // chosen the number.
  const std::string url = url_of(acceptor.local_endpoint(), https);

  kivo::service::Options options;
  // Trailing slashes go, so that a path beginning with "/" can be appended without doubling it.
  // The scheme of this URL also decides whether session cookies are marked Secure, so behind a
  // proxy that ends TLS it should be given as https even though this process serves plain HTTP.
  options.public_url = public_url.empty() ? url : public_url;
  while (options.public_url.ends_with('/')) options.public_url.pop_back();
  options.admin_token = admin_token;
  options.device_interval = device_interval;
  kivo::service::Service service(accounts, codes, options);
  // Only queues the accept loop; no connection is taken before io.run(). A null TLS pointer
  // selects plain HTTP.
  kivo::service::serve(io, acceptor, service, tls ? &*tls : nullptr);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Stopping makes io.run() return without waiting for open connections, so requests under way are
  // cut off.
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  // endl flushes, so a program waiting on a pipe sees the line at once. The socket is already
  // listening, so a client that connects before io.run() waits in the backlog.
  std::cout << "listening on " << url << std::endl;
  io.run();
  spdlog::info("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
