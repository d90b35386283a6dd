#include "net/detail/path_set.hpp"

namespace kivo::net::detail {

PathSet::Entry* PathSet::find(const PathAddr& addr) {
  for (auto& e : paths_)
    if (e.info.addr == addr) return &e;
  return nullptr;
}

PathSet::Entry* PathSet::find_selected() {
  if (!selected_) return nullptr;
  for (auto& e : paths_)
    if (e.info.id == *selected_) return &e;
  return nullptr;
}

std::optional<uint64_t> PathSet::add_candidate(const PathAddr& addr) {
  if (auto* e = find(addr)) return e->info.id;
  if (paths_.size() >= kMaxPaths) return std::nullopt;
  paths_.push_back(Entry{PathInfo{next_id_++, addr, false, false}, std::nullopt});
  return paths_.back().info.id;
}

bool PathSet::on_authenticated(const PathAddr& addr, Clock::time_point now) {
  Entry* e = find(addr);
  bool changed = false;
  if (!e) {
    changed = true;
    if (paths_.size() >= kMaxPaths) {
      // Make room by forgetting the longest-silent path that is not selected.
      auto victim = paths_.end();
      for (auto it = paths_.begin(); it != paths_.end(); ++it) {
        if (selected_ && it->info.id == *selected_) continue;
        if (victim == paths_.end() || it->last_recv < victim->last_recv) victim = it;
      }
      if (victim == paths_.end()) return false;  // cannot happen: kMaxPaths > 1
      paths_.erase(victim);
    }
    paths_.push_back(Entry{PathInfo{next_id_++, addr, false, false}, std::nullopt});
    e = &paths_.back();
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
  } else if (e->info.addr.kind == PathKind::Direct && cur->info.addr.kind == PathKind::Relay) {
    take = true;
  } else {
    take = !cur->last_recv || now - *cur->last_recv >= kQuiet;
  }
  if (!take) return changed;
  if (cur) cur->info.selected = false;
  e->info.selected = true;
  selected_ = e->info.id;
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

}  // namespace kivo::net::detail
