/*
 * Limits events per key with a map that holds the counts and a queue that says which window ends
 * next. Checking and counting both drop ended windows first, then look at the map. The two
 * containers must change together: a new map entry gets one queue pair, and both go at once.
 */
#include "tools/service/src/window_counter.hpp"

#include <boost/asio/ip/address.hpp>

namespace kivo::service {

void WindowCounter::forget_ended(int64_t now) {
  // A window of 60 seconds opened at 100 ends at 160, and an event at 160 already opens a new one.
  while (!order_.empty() && order_.front().first <= now) {
    entries_.erase(order_.front().second);
    order_.pop_front();
  }
}

bool WindowCounter::allows(const std::string& key, int64_t now) {
  forget_ended(now);
  auto it = entries_.find(key);
  if (it == entries_.end()) return entries_.size() < max_keys_ && limit_ > 0;
  return it->second.count < limit_;
}

bool WindowCounter::take(const std::string& key, int64_t now) {
  if (!allows(key, now)) return false;
  add(key, now);
  return true;
}

// Doesn't look at either limit, so callers that need them go through take or allows. Later events
// leave the end of the window where it is.
void WindowCounter::add(const std::string& key, int64_t now) {
  forget_ended(now);
  auto [it, fresh] = entries_.try_emplace(key);
  if (fresh) {
    it->second.ends = now + window_;
    order_.emplace_back(it->second.ends, key);
  }
  ++it->second.count;
}

std::string client_key(const std::string& address) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(address, ec);
  if (ec) return address;
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
  }
  return ip.to_string();
}

}  // namespace kivo::service
