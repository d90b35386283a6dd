#pragma once
// Counts events per key (an e-mail address, a client address) in fixed windows of time: the
// first event of a key opens its window, and the key is forgotten when the window ends. Keys are
// forgotten in the order their windows end (one fixed window length makes insertion order that
// order), so a check costs the same with one key or a million. Pure logic: the caller passes the
// time, in seconds.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace kivo::service {

class WindowCounter {
public:
  // `limit` events per key and window; at most `max_keys` keys at once, beyond which a new key
  // is refused (memory stays bounded when many addresses are used at once).
  WindowCounter(int64_t window_seconds, int limit, size_t max_keys)
      : window_(window_seconds), limit_(limit), max_keys_(max_keys) {}

  // True when the key still has room in its window, without counting anything.
  bool allows(const std::string& key, int64_t now);
  // Counts one event when the key has room; false (and nothing counted) when it has none.
  bool take(const std::string& key, int64_t now);
  // Counts one event whatever the room (a wrong guess happened; it must count).
  void add(const std::string& key, int64_t now);

  size_t keys() const { return entries_.size(); }

private:
  struct Entry {
    int64_t ends = 0;  // the window ends at this second; the entry then goes
    int count = 0;
  };
  void forget_ended(int64_t now);

  int64_t window_;
  int limit_;
  size_t max_keys_;
  std::unordered_map<std::string, Entry> entries_;
  // (end of window, key) in the order the windows end; each key appears exactly once.
  std::deque<std::pair<int64_t, std::string>> order_;
};

// The client part of a peer address that limits apply to: an IPv4 address as it is, an IPv6
// address by its /64 prefix (one subscriber usually holds a whole /64).
std::string client_key(const std::string& address);

}  // namespace kivo::service
