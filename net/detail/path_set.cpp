/*
 * Holds a connection's paths in a small vector and marks at most one as selected. Arriving packets
 * (on_authenticated) and probe answers (on_proven) refresh a path's last_recv and may move the
 * selection to it; check_selected moves it back to a relay when a direct path goes silent, and
 * targets() turns the result into send addresses. The selection is stored as an id, because adding
 * or erasing entries moves them in memory.
 */
#include "net/detail/path_set.hpp"

namespace kivo::net::detail {

PathSet::Entry* PathSet::find(const PathAddr& addr) {
  for (auto& e : paths_)
    if (e.info.addr == addr) return &e;
  return nullptr;
}

PathSet::Traffic* PathSet::traffic(const PathAddr& addr) {
  Entry* e = find(addr);
  return e ? &e->traffic : nullptr;
}

const PathSet::Traffic* PathSet::traffic(const PathAddr& addr) const {
  for (const auto& e : paths_)
    if (e.info.addr == addr) return &e.traffic;
  return nullptr;
}

PathSet::Entry* PathSet::find_selected() {
  if (!selected_) return nullptr;
  for (auto& e : paths_)
    if (e.info.id == *selected_) return &e;
  return nullptr;
}

// Unlike add(), this does not push out an older path when the set is full.
std::optional<uint64_t> PathSet::add_candidate(const PathAddr& addr) {
  if (auto* e = find(addr)) return e->info.id;
  if (paths_.size() >= kMaxPaths) return std::nullopt;
  paths_.push_back(Entry{PathInfo{next_id_++, addr, false, false}, std::nullopt, false, {}});
  return paths_.back().info.id;
}

// Expects an address that is not in the set yet. Returns nullptr when the set is full and each
// path is selected or a relay. Entry pointers obtained earlier are invalid afterwards.
PathSet::Entry* PathSet::add(const PathAddr& addr) {
  if (paths_.size() >= kMaxPaths) {
    // Make room by forgetting the longest-silent path that is neither selected nor a relay.
    auto victim = paths_.end();
    for (auto it = paths_.begin(); it != paths_.end(); ++it) {
      if ((selected_ && it->info.id == *selected_) || it->info.addr.kind == PathKind::Relay) continue;
      // An empty last_recv sorts before any time, so candidates that were never heard from go
      // first.
      if (victim == paths_.end() || it->last_recv < victim->last_recv) victim = it;
    }
    if (victim == paths_.end()) return nullptr;
    paths_.erase(victim);
  }
  paths_.push_back(Entry{PathInfo{next_id_++, addr, false, false}, std::nullopt, false, {}});
  return &paths_.back();
}

// Keeps the `selected` flag in PathInfo in step with selected_; changing either one alone would
// make snapshot() disagree with targets().
void PathSet::select(Entry* e) {
  if (Entry* cur = find_selected()) cur->info.selected = false;
  e->info.selected = true;
  selected_ = e->info.id;
}

bool PathSet::on_authenticated(const PathAddr& addr, Clock::time_point now) {
  Entry* e = find(addr);
  bool changed = false;
  if (!e) {
    e = add(addr);
    if (!e) return false;
    changed = true;
  }
  if (!e->info.validated) changed = true;
  e->info.validated = true;
  e->last_recv = now;

  Entry* cur = find_selected();
  bool take = false;
  if (!cur) {
    take = true;
  } else if (cur == e) {
    take = false;
  } else if (e->info.addr.kind == PathKind::Direct && !e->proven) {
    // This test must stay ahead of the next two: it stops an unproven direct path from replacing a
    // selected one, however long that one has been silent.
    take = false;
  } else if (e->info.addr.kind == PathKind::Direct && cur->info.addr.kind == PathKind::Relay) {
    take = true;
  } else {
    // With the selected path last heard at 5.0 s, a packet here at 5.9 s changes nothing and one
    // at 6.0 s takes over. last_recv is empty when check_selected chose a relay that has not
    // delivered yet.
    take = !cur->last_recv || now - *cur->last_recv >= kQuiet;
  }
  if (!take) return changed;
  select(e);
  return true;
}

bool PathSet::on_proven(const PathAddr& addr, Clock::time_point now) {
  Entry* e = find(addr);
  if (!e || addr.kind != PathKind::Direct) return false;
  bool changed = !e->info.validated;
  e->info.validated = true;
  // The proof is kept even if the selection stays put, so a later packet on this path can take
  // over in on_authenticated.
  e->proven = true;
  e->last_recv = now;
  Entry* cur = find_selected();
  if (cur == e) return changed;
  bool take = !cur || cur->info.addr.kind == PathKind::Relay || !cur->last_recv || now - *cur->last_recv >= kQuiet;
  if (!take) return changed;
  select(e);
  return true;
}

bool PathSet::check_selected(Clock::time_point now) {
  Entry* cur = find_selected();
  if (!cur || cur->info.addr.kind != PathKind::Direct) return false;
  if (cur->last_recv && now - *cur->last_recv < kDirectDead) return false;
  Entry* relay = nullptr;
  // Takes the first validated relay, or the first relay of any kind if none is validated.
  for (auto& e : paths_)
    if (e.info.addr.kind == PathKind::Relay && (!relay || (e.info.validated && !relay->info.validated))) relay = &e;
  if (!relay) return false;
  // Without this, one late packet on the direct path would win over the relay at once in
  // on_authenticated.
  cur->proven = false;
  select(relay);
  return true;
}

boost::container::small_vector<PathAddr, 4> PathSet::targets() const {
  boost::container::small_vector<PathAddr, 4> out;
  for (const auto& e : paths_) {
    if (selected_) {
      if (e.info.id == *selected_) {
        out.push_back(e.info.addr);
        break;
      }
    } else {
      out.push_back(e.info.addr);
    }
  }
  return out;
}

std::optional<uint64_t> PathSet::selected() const { return selected_; }

// The pointer refers into paths_, so it must not be kept across a call that adds a path; the same
// goes for relay_path().
const PathAddr* PathSet::selected_addr() const {
  if (!selected_) return nullptr;
  for (const auto& e : paths_)
    if (e.info.id == *selected_) return &e.info.addr;
  return nullptr;
}

std::vector<PathInfo> PathSet::snapshot() const {
  std::vector<PathInfo> out;
  out.reserve(paths_.size());
  for (const auto& e : paths_) out.push_back(e.info);
  return out;
}

std::vector<PathAddr> PathSet::direct_paths() const {
  std::vector<PathAddr> out;
  for (const auto& e : paths_)
    if (e.info.addr.kind == PathKind::Direct) out.push_back(e.info.addr);
  return out;
}

const PathAddr* PathSet::relay_path() const {
  for (const auto& e : paths_)
    if (e.info.addr.kind == PathKind::Relay) return &e.info.addr;
  return nullptr;
}

}  // namespace kivo::net::detail
