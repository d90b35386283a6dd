#pragma once
// The relay clients of one endpoint, on the endpoint's strand.
//
// The configured relays are all dialled at once; the first one in the list that lets us in
// becomes the home relay (a relay earlier in the list wins while it has not yet failed once),
// and the others are stopped. The home client is kept for the endpoint's life and reconnects by
// itself. A peer whose home relay is another one is reached through a client opened for that
// relay on demand; such clients never get our access token, which belongs to our own relays
// only (a ticket could otherwise name a server that collects it).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error_chain.hpp"
#include "net/detail/common.hpp"
#include "net/relay/relay_client.hpp"
#include "net/secret_key.hpp"

namespace kivo::net::detail {

class RelaySet {
public:
  struct Settings {
    std::vector<std::string> urls;
    std::string token;
    std::optional<std::string> ca_file;
    std::chrono::milliseconds max_backoff{10'000};
  };
  // A datagram from `from` through the relay at `url`. Runs on the strand.
  using OnDatagram = std::function<void(const std::string& url, const RelayPeerId& from, std::span<const uint8_t>)>;
  // After each batch of datagrams, and after the home relay was chosen or went on or offline.
  using OnEvent = std::function<void()>;

  RelaySet(Strand strand, Settings settings, const SecretKey& key);
  ~RelaySet();

  // Checks every configured URL and starts dialling them. Fails with the client's text for a
  // URL it refuses (such as plain http:// to a host that is not loopback).
  Outcome<void> start(OnDatagram on_datagram, OnEvent on_batch_end, OnEvent on_change);
  void stop();

  bool configured() const { return !settings_.urls.empty(); }
  const std::optional<std::string>& home() const { return home_; }
  bool home_online() const;
  // The address the home relay sees us at, while it is online.
  std::optional<asio::ip::udp::endpoint> public_address() const;
  // Queues a datagram for `to` through the relay at `url`, opening a client for it when it is
  // not one of ours. False when it was dropped (offline, queue full, unusable URL).
  bool send(const std::string& url, const RelayPeerId& to, std::span<const uint8_t> datagram);

private:
  std::shared_ptr<RelayClient> open(const std::string& url);
  void choose_home();
  static asio::awaitable<void> receive_loop(std::shared_ptr<RelayClient> client, std::string url,
                                            std::shared_ptr<bool> alive, RelaySet* self);
  static asio::awaitable<void> watch_loop(std::shared_ptr<RelayClient> client, std::string url,
                                          std::shared_ptr<bool> alive, RelaySet* self);

  Strand strand_;
  Settings settings_;
  RelayPeerId id_{};
  RelaySigner sign_;
  OnDatagram on_datagram_;
  OnEvent on_batch_end_;
  OnEvent on_change_;
  std::map<std::string, std::shared_ptr<RelayClient>> clients_;
  std::set<std::string> refused_;  // URLs no client could be made for; not tried again
  std::optional<std::string> home_;
  // Cleared by stop(): the receive loops check it before calling back, since a loop may resume
  // after the endpoint has let go of us.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kivo::net::detail
