/*
 * Opens relay connections, settles on one as home and passes datagrams between them and the
 * endpoint's callbacks. start() opens a client for each configured URL, and open() gives every
 * client a coroutine that hands received datagrams on, plus, for a configured relay, one that
 * watches its status and drives choose_home(). send() draws on the same map of clients and adds to
 * it on demand. The coroutines share a flag that stop() clears, and they test it after each wait
 * before touching the object.
 */
#include "net/detail/relay_set.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "net/detail/log.hpp"

namespace kivo::net::detail {

namespace {

// Datagrams handed over before the endpoint gets to write: large enough to amortise a write
// round, small enough that reading does not starve the timers.
constexpr size_t kBatch = 256;
// Relay queues in datagrams. A bulk transfer keeps a congestion window of packets in flight;
// the client's default of 1024 would drop them at a few MB of window.
constexpr size_t kRelayQueue = 4096;

// Completion handler of both coroutines. A null pointer means the coroutine returned normally;
// otherwise rethrowing is the way to reach the exception's text.
void log_crash(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    log().error("relay task stopped by a bug: {}", ex.what());
  } catch (...) {
    log().error("relay task stopped by a bug");
  }
}

}  // namespace

RelaySet::RelaySet(Strand strand, Settings settings, const SecretKey& key)
    : strand_(std::move(strand)), settings_(std::move(settings)), id_(key.public_key().as_bytes()),
      sign_(relay_signer_from_secret(key.seed())) {}

RelaySet::~RelaySet() { stop(); }

Outcome<void> RelaySet::start(OnDatagram on_datagram, OnEvent on_batch_end, OnEvent on_change) {
  on_datagram_ = std::move(on_datagram);
  on_batch_end_ = std::move(on_batch_end);
  on_change_ = std::move(on_change);
  // Every URL is parsed before any client is opened, so a malformed second entry fails the call
  // without the first being dialled.
  for (const auto& url : settings_.urls) {
    auto parts = parse_relay_url(url);
    if (!parts) return std::unexpected(parts.error());
  }
  for (const auto& url : settings_.urls) {
    // A URL listed twice gets one client; a second open() would replace the first in the map while
    // its loops still ran.
    if (clients_.contains(url)) continue;
    if (!open(url)) return fail("cannot use the relay " + url);
  }
  return {};
}

void RelaySet::stop() {
  // The destructor calls this again after an explicit stop, and the flag turns that second call
  // into a no-op.
  if (!*alive_) return;
  *alive_ = false;
  // The flag is already false here, so a loop that resumes because its client stopped returns
  // without calling back.
  for (auto& [url, c] : clients_) c->stop();
  clients_.clear();
}

bool RelaySet::home_online() const {
  if (!home_) return false;
  auto it = clients_.find(*home_);
  // stop() empties the map but leaves home_ set, so the lookup can miss.
  return it != clients_.end() && it->second->online();
}

std::optional<asio::ip::udp::endpoint> RelaySet::public_address() const {
  if (!home_) return std::nullopt;
  auto it = clients_.find(*home_);
  if (it == clients_.end() || !it->second->online()) return std::nullopt;
  return it->second->status().public_address;
}

std::shared_ptr<RelayClient> RelaySet::open(const std::string& url) {
  bool ours = std::ranges::find(settings_.urls, url) != settings_.urls.end();
  RelayClientOptions o;
  o.url = url;
  if (ours) o.token = settings_.token;
  o.id = id_;
  o.sign = sign_;
  if (settings_.ca_file) o.extra_ca_file = *settings_.ca_file;
  o.max_backoff = settings_.max_backoff;
  // Lowers the minimum when the configured maximum is below it, so the two bounds stay in order.
  o.min_backoff = std::min(o.min_backoff, o.max_backoff);
  o.send_queue = kRelayQueue;
  o.receive_queue = kRelayQueue;
  auto made = RelayClient::create(strand_, std::move(o));
  if (!made) {
    log().warn("cannot use the relay {}: {}", url, made.error().report());
    return nullptr;
  }
  std::shared_ptr<RelayClient> client(std::move(*made));
  client->start();
  clients_[url] = client;
  asio::co_spawn(strand_, receive_loop(client, url, alive_, this), log_crash);
  // Only configured relays can become home, so a client opened for a peer's relay gets no watcher.
  if (ours) asio::co_spawn(strand_, watch_loop(client, url, alive_, this), log_crash);
  return client;
}

asio::awaitable<void> RelaySet::receive_loop(std::shared_ptr<RelayClient> client, std::string url,
                                             std::shared_ptr<bool> alive, RelaySet* self) {
  for (;;) {
    auto first = co_await client->receive();
    if (!first || !*alive) co_return;
    self->on_datagram_(url, first->from, first->data.span());
    // Counting starts at 1 because the awaited datagram belongs to the batch: at most 255 more
    // follow before on_batch_end_ runs. The flag is tested on each turn since a callback may
    // itself stop the set.
    for (size_t n = 1; n < kBatch && *alive; ++n) {
      auto more = client->try_receive();
      if (!more) break;
      self->on_datagram_(url, more->from, more->data.span());
    }
    if (!*alive) co_return;
    self->on_batch_end_();
  }
}

asio::awaitable<void> RelaySet::watch_loop(std::shared_ptr<RelayClient> client, std::string url,
                                           std::shared_ptr<bool> alive, RelaySet* self) {
  uint64_t seen = 0;
  for (;;) {
    auto status = co_await client->changed(seen);
    if (!status || !*alive) co_return;
    seen = status->version;
    // Until a home exists, a status change on any configured relay can settle the choice;
    // afterwards only the home relay's own changes are reported.
    if (!self->home_) {
      self->choose_home();
    } else if (*self->home_ == url) {
      log().debug("home relay {} {}", url, status->online ? "online" : "offline");
      self->on_change_();
    }
  }
}

// Walks the URLs in configured order. With A, B, C configured and B online, an A that has no error
// yet ends the call undecided; once A reports an error, the next status change passes over it and
// picks B, and the clients of A and C are stopped.
void RelaySet::choose_home() {
  for (const auto& url : settings_.urls) {
    auto it = clients_.find(url);
    if (it == clients_.end()) continue;
    const RelayStatus& s = it->second->status();
    if (s.online) {
      home_ = url;
      break;
    }
    if (s.last_error.empty()) return;  // not failed yet: it keeps its place in the list
  }
  // Every relay has failed so far; a later status change brings us back here.
  if (!home_) return;
  log().debug("home relay is {}", *home_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->first != *home_) {
      it->second->stop();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
  on_change_();
}

bool RelaySet::send(const std::string& url, const RelayPeerId& to, std::span<const uint8_t> datagram) {
  if (!*alive_) return false;
  std::shared_ptr<RelayClient> client;
  if (auto it = clients_.find(url); it != clients_.end()) {
    client = it->second;
  } else {
    // One failed open() is remembered, so repeated datagrams for an unusable URL do not each build
    // a client and log a warning.
    if (refused_.contains(url)) return false;
    client = open(url);
    if (!client) {
      refused_.insert(url);
      return false;
    }
  }
  return client->send(to, datagram);
}

}  // namespace kivo::net::detail
