/*
 * Counts live tags per hash and format, so content stays listed while a tag in a listed scope
 * still counts it. TempTags::create counts the content in its scope first, then builds the tag
 * with a weak link back; destroying or overwriting the tag follows that link to count it out. Each
 * scope guards its counts with its own mutex, while the table of scopes has no lock.
 */
#include "blobs/src/util/temp_tag.hpp"

#include <fmt/format.h>

#include "blobs/src/util/log.hpp"

namespace kivo::blobs {

TempTag& TempTag::operator=(TempTag&& other) noexcept {
  if (this != &other) {
    // Must run before the members are replaced: it needs the old content_ and scope_ to count out
    // what this tag protected until now.
    drop();
    content_ = other.content_;
    scope_ = std::move(other.scope_);
    // other keeps its copy of the content but has no scope, so its destructor counts nothing out a
    // second time.
    other.scope_.reset();
  }
  return *this;
}

void TempTag::drop() {
  // Upgrade first: the scope cannot vanish in the middle of the count change, and a scope that
  // is already gone (ended, no batch holding it) makes the drop a no-op.
  if (auto scope = scope_.lock()) scope->on_drop(content_);
  scope_.reset();
}

void TempCounters::inc(BlobFormat format) {
  if (format == BlobFormat::Raw) ++raw;
  else ++hash_seq;
}

void TempCounters::dec(BlobFormat format) {
  uint64_t& n = format == BlobFormat::Raw ? raw : hash_seq;
  // The counts are unsigned: going below 0 would wrap to a huge number and keep the content
  // listed.
  if (n > 0) --n;
}

std::string TempCounters::debug_string() const {
  return fmt::format("TempCounters {{ raw: {}, hash_seq: {} }}", raw, hash_seq);
}

// A new hash starts with both counts at 0 and one is raised at once, so no empty entry remains.
void TempCounterMap::add(const HashAndFormat& content) { map_[content.hash].inc(content.format); }

bool TempCounterMap::dec(const HashAndFormat& content) {
  auto it = map_.find(content.hash);
  if (it == map_.end()) return false;
  it->second.dec(content.format);
  // With raw 1 and hash_seq 0, a Raw drop erases the entry; with hash_seq 2 it stays, now for
  // HashSeq alone.
  if (it->second.is_empty()) map_.erase(it);
  return true;
}

bool TempCounterMap::contains(const HashAndFormat& content) const {
  auto it = map_.find(content.hash);
  // An entry may exist for the other format only, so finding the hash is not enough.
  return it != map_.end() && it->second.count(content.format) > 0;
}

std::vector<HashAndFormat> TempCounterMap::keys() const {
  std::vector<HashAndFormat> out;
  for (const auto& [hash, counters] : map_) {
    if (counters.raw > 0) out.push_back(HashAndFormat::raw(hash));
    if (counters.hash_seq > 0) out.push_back(HashAndFormat::hash_seq(hash));
  }
  return out;
}

std::string TempCounterMap::debug_string() const {
  std::string out = "TempCounterMap({";
  bool first = true;
  for (const auto& [hash, counters] : map_) {
    if (!first) out += ", ";
    first = false;
    out += hash.debug_string() + ": " + counters.debug_string();
  }
  return out + "})";
}

void TempTagScope::on_create(const HashAndFormat& content) {
  // Every import makes and drops a tag: the debug form is built only when it is printed.
  if (log().should_log(spdlog::level::trace)) log().trace("Creating temp tag {}", content.debug_string());
  std::lock_guard lock(mutex_);
  counters_.add(content);
}

void TempTagScope::on_drop(const HashAndFormat& content) {
  if (log().should_log(spdlog::level::trace)) log().trace("Dropping temp tag {}", content.debug_string());
  // Carried out of the locked block so that the warning is logged without holding the mutex.
  bool found;
  {
    std::lock_guard lock(mutex_);
    found = counters_.dec(content);
  }
  if (!found) log().warn("Decrementing non-existent temp tag");
}

std::vector<HashAndFormat> TempTagScope::list() const {
  std::lock_guard lock(mutex_);
  return counters_.keys();
}

bool TempTagScope::contains(const HashAndFormat& content) const {
  std::lock_guard lock(mutex_);
  return counters_.contains(content);
}

std::string TempTagScope::debug_string() const {
  std::lock_guard lock(mutex_);
  return "TempTagScope(" + counters_.debug_string() + ")";
}

std::pair<Scope, std::shared_ptr<TempTagScope>> TempTags::create_scope() {
  // Incrementing first makes the first id 1 and leaves 0 to the global scope.
  Scope id{++last_scope_};
  auto scope = std::make_shared<TempTagScope>();
  scopes_[id] = scope;
  return {id, scope};
}

TempTag TempTags::create(Scope scope, const HashAndFormat& content) {
  auto& entry = scopes_[scope];
  // For an ended scope this is a fresh object: tags from before still point to the old one and
  // never change these counts.
  if (!entry) entry = std::make_shared<TempTagScope>();
  entry->on_create(content);
  return TempTag(content, std::weak_ptr<TagDrop>(entry));
}

void TempTags::end_scope(Scope scope) { scopes_.erase(scope); }

std::vector<HashAndFormat> TempTags::list() const {
  std::vector<HashAndFormat> out;
  for (const auto& [id, scope] : scopes_) {
    auto part = scope->list();
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace kivo::blobs
