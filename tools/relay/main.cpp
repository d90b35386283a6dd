// kivo-relay: the relay server that carries QUIC packets between Kivo endpoints that cannot
// reach each other directly. It sees only the encrypted packets and the endpoint ids.
//
//   kivo-relay --listen ADDR:PORT [--token TOKEN | --token-file FILE] [--cert FILE --key FILE]
//
// The access token may also come from the environment variable KIVO_RELAY_TOKEN, which keeps it
// out of the process list; --token-file reads it from the file's first line. Without --cert and
// --key the relay speaks plain HTTP and refuses to listen on anything but a loopback address.
// When it is ready it prints one line, "listening on http://ADDR:PORT" (or https), with the
// real port when 0 was given.
#include <CLI/CLI.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "tools/relay/relay_server.hpp"

int main(int argc, char** argv) {
  CLI::App app("Kivo Transfer relay server", "kivo-relay");
  std::string listen;
  std::string token;
  std::string token_file;
  std::string cert;
  std::string key;
  double client_mib = 64;
  double global_mib = 1024;
  size_t max_connections = 4096;
  bool verbose = false;
  app.add_option("--listen", listen, "address and port to listen on, e.g. 127.0.0.1:3340 ([::1]:0 picks a free port)")
      ->required();
  auto* token_opt = app.add_option("--token", token, "access token that clients must present (prefer KIVO_RELAY_TOKEN)");
  app.add_option("--token-file", token_file, "read the access token from this file's first line")->excludes(token_opt);
  auto* cert_opt = app.add_option("--cert", cert, "TLS certificate chain (PEM) for HTTPS");
  auto* key_opt = app.add_option("--key", key, "TLS private key (PEM) for HTTPS");
  cert_opt->needs(key_opt);
  key_opt->needs(cert_opt);
  app.add_option("--client-rate", client_mib, "per-client limit in MiB/s (0 = none)")->check(CLI::NonNegativeNumber);
  app.add_option("--global-rate", global_mib, "whole-server limit in MiB/s (0 = none)")->check(CLI::NonNegativeNumber);
  app.add_option("--max-connections", max_connections, "authenticated connections at most")->check(CLI::PositiveNumber);
  app.add_flag("-v,--verbose", verbose, "log every connection");
  CLI11_PARSE(app, argc, argv);

  auto log = spdlog::stderr_color_mt("kivo-relay");
  spdlog::set_default_logger(log);
  spdlog::set_level(verbose ? spdlog::level::debug : spdlog::level::info);
  std::signal(SIGPIPE, SIG_IGN);

  auto endpoint = kivo::relay::parse_listen_address(listen);
  if (!endpoint) {
    std::cerr << "kivo-relay: " << endpoint.error().report() << "\n";
    return 2;
  }
  kivo::relay::ServerOptions options;
  options.listen = *endpoint;
  if (!token_file.empty()) {
    std::ifstream in(token_file);
    if (!in || !std::getline(in, token)) {
      std::cerr << "kivo-relay: cannot read the token file " << token_file << "\n";
      return 2;
    }
    // Files written on Windows end their lines in "\r\n", and editors leave stray blanks; neither
    // is part of a token that clients could send.
    const char* blank = " \t\r\n\v\f";
    const size_t first = token.find_first_not_of(blank);
    token = first == std::string::npos ? std::string() : token.substr(first, token.find_last_not_of(blank) - first + 1);
    if (token.empty()) {
      std::cerr << "kivo-relay: the token file " << token_file << " starts with an empty line\n";
      return 2;
    }
  } else if (!*token_opt) {
    if (const char* env = std::getenv("KIVO_RELAY_TOKEN")) token = env;
  }
  options.token = token;
  if (!cert.empty()) options.cert_file = cert;
  if (!key.empty()) options.key_file = key;
  constexpr double mib = 1024.0 * 1024;
  options.limits.client_rate = client_mib * mib;
  options.limits.global_rate = global_mib * mib;
  // A sixteenth of a second at the full rate, and never less than one largest message with its
  // charge: a fixed burst would let a client limited to 1 MiB/s send 4 MiB at once.
  options.limits.client_burst = kivo::relay::burst_for(options.limits.client_rate);
  options.limits.global_burst = std::max(kivo::relay::burst_for(options.limits.global_rate), options.limits.client_burst);
  options.limits.max_connections = max_connections;

  boost::asio::io_context io(1);
  auto server = kivo::relay::Server::create(io, std::move(options));
  if (!server) {
    std::cerr << "kivo-relay: " << server.error().report() << "\n";
    return 1;
  }
  (*server)->start();
  if (token.empty()) spdlog::warn("no access token: any client may use this relay");
  std::cout << "listening on " << (*server)->url() << std::endl;

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) { io.stop(); });
  io.run();
  const auto& c = (*server)->counters();
  spdlog::info("stopped: {} connections, {} datagrams forwarded ({} bytes), {} dropped, {} refused, {} protocol errors",
               c.connections, c.forwarded, c.forwarded_bytes, c.dropped, c.refused, c.protocol_errors);
  return 0;
}
