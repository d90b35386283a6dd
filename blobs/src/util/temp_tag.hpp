#pragma once
// Temporary tags: in-process handles that keep one `HashAndFormat` from being removed until they
// are dropped. The store counts the live tags per content in scopes: the command loop owns the
// table of scopes (`TempTags`), a batch owns one scope and ends it when it ends, and everything
// outside a batch uses the global scope 0.
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "blobs/src/hash.hpp"

namespace kivo::blobs {

// The id of a temp-tag scope. 0 is the global scope; `TempTags::create_scope` hands out 1, 2, 3,
// ... in creation order, never reusing a number within a process.
struct Scope {
  uint64_t value = 0;

  static constexpr Scope global() { return Scope{0}; }
  bool is_global() const { return value == 0; }
  friend constexpr auto operator<=>(Scope, Scope) = default;
};

// What a tag tells when it is dropped. Implemented by `TempTagScope`.
class TagDrop {
public:
  virtual ~TagDrop() = default;
  virtual std::string debug_string() const = 0;
  virtual void on_drop(const HashAndFormat& content) = 0;
};

// Protects one content while it lives. Move-only; dropping it counts it out of the scope that
// counted it, if that scope still exists. May be dropped on any thread.
class TempTag {
public:
  // A tag counted by `scope` (which must already have counted it). The link is weak: it does not
  // keep the scope alive.
  TempTag(HashAndFormat content, std::weak_ptr<TagDrop> scope) : content_(content), scope_(std::move(scope)) {}
  // A tag that no scope counts; dropping it does nothing.
  static TempTag unscoped(HashAndFormat content) { return TempTag(content, {}); }

  TempTag(TempTag&& other) noexcept : content_(other.content_), scope_(std::move(other.scope_)) { other.scope_.reset(); }
  TempTag& operator=(TempTag&& other) noexcept;
  TempTag(const TempTag&) = delete;
  TempTag& operator=(const TempTag&) = delete;
  ~TempTag() { drop(); }

  const HashAndFormat& hash_and_format() const { return content_; }
  const Hash& hash() const { return content_.hash; }
  BlobFormat format() const { return content_.format; }

  // Detaches the tag from its scope without counting it out: the content stays protected until
  // the scope ends (for the global scope, until the process ends).
  void leak() { scope_.reset(); }

private:
  void drop();

  HashAndFormat content_;
  std::weak_ptr<TagDrop> scope_;
};

// The live tags of one hash, per format.
struct TempCounters {
  uint64_t raw = 0;
  uint64_t hash_seq = 0;

  void inc(BlobFormat format);
  // Stops at 0.
  void dec(BlobFormat format);
  uint64_t count(BlobFormat format) const { return format == BlobFormat::Raw ? raw : hash_seq; }
  bool is_empty() const { return raw == 0 && hash_seq == 0; }
  std::string debug_string() const;
  friend bool operator==(const TempCounters&, const TempCounters&) = default;
};

// Live-tag counts by hash. Invariant: an entry exists only while one of its counts is above 0.
class TempCounterMap {
public:
  void add(const HashAndFormat& content);
  // Counts one tag of `content` out; false (and no change) when the hash has no entry.
  bool dec(const HashAndFormat& content);
  bool contains(const HashAndFormat& content) const;
  // Per hash: (hash, Raw) when its raw count is above 0, then (hash, HashSeq).
  std::vector<HashAndFormat> keys() const;
  bool is_empty() const { return map_.empty(); }
  std::string debug_string() const;

private:
  std::map<Hash, TempCounters> map_;
};

// One scope's counts behind a lock. Shared by the table of scopes, the batch that made it (if
// any) and, weakly, by its tags. The lock is held for one count change only.
class TempTagScope final : public TagDrop {
public:
  // Counts one more live tag of `content`.
  void on_create(const HashAndFormat& content);
  // Counts one live tag of `content` out (also called by a batch to release one count).
  void on_drop(const HashAndFormat& content) override;
  // Every content this scope protects.
  std::vector<HashAndFormat> list() const;
  bool contains(const HashAndFormat& content) const;
  std::string debug_string() const override;

private:
  mutable std::mutex mutex_;
  TempCounterMap counters_;
};

// The table of scopes. Used only by the store's command loop; not thread-safe.
class TempTags {
public:
  // The next scope number and its new scope; the table keeps a reference of its own.
  std::pair<Scope, std::shared_ptr<TempTagScope>> create_scope();
  // A tag for `content` counted in `scope`. A number not in the table (the global scope on first
  // use, or an ended scope) gets a new empty scope first.
  TempTag create(Scope scope, const HashAndFormat& content);
  // Drops the table's reference to the scope; nothing when it is not there. Once no batch holds
  // it the scope is gone, and later drops of its tags do nothing.
  void end_scope(Scope scope);
  // Every protected content of every scope in the table. Unordered across scopes and hashes;
  // within one hash Raw comes before HashSeq.
  std::vector<HashAndFormat> list() const;

private:
  std::map<Scope, std::shared_ptr<TempTagScope>> scopes_;
  uint64_t last_scope_ = 0;
};

}  // namespace kivo::blobs
