#pragma once
// The commands of the metadata task, in three classes: read-only commands (batched into read
// transactions), read-write commands (batched into write transactions, each committed once) and
// top-level commands (handled alone, between batches).
//
// Every answer travels through a `Reply`: a one-shot callback that the sender binds to its own
// reply channel. The metadata task sends each answer exactly once, or drops the reply unanswered
// when the task ends with the command still queued.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "blobs/src/api/tags.hpp"
#include "blobs/src/hash.hpp"
#include "blobs/src/store/fs/meta/error.hpp"
#include "blobs/src/store/fs/meta/tables.hpp"

namespace kivo::blobs::store::fs::meta {

template <class T> using ActorResult = std::expected<T, ActorError>;

// A one-shot answer. Empty when nobody waits for one. Sending to a receiver that has gone is the
// receiver's business (the callback ignores it).
template <class T> class Reply {
public:
  Reply() = default;
  explicit Reply(std::move_only_function<void(T)> send) : send_(std::move(send)) {}
  explicit operator bool() const { return static_cast<bool>(send_); }
  // Sends the answer; a second send, or a send on an empty reply, does nothing.
  void send(T value) {
    if (!send_) return;
    auto f = std::move(send_);
    send_ = nullptr;
    f(std::move(value));
  }

private:
  std::move_only_function<void(T)> send_;
};

// The number of one transaction of the metadata task: "r7", "w8", "t9".
struct TxnNum {
  enum class Kind : uint8_t { Read, Write, TopLevel };
  Kind kind;
  uint64_t number;
  std::string debug_string() const;
};

// The answer to a blob status request.
struct BlobStatus {
  struct NotFound {
    friend bool operator==(NotFound, NotFound) { return true; }
  };
  struct Partial {
    std::optional<uint64_t> size;
    friend bool operator==(const Partial&, const Partial&) = default;
  };
  struct Complete {
    uint64_t size;
    friend bool operator==(const Complete&, const Complete&) = default;
  };
  std::variant<NotFound, Partial, Complete> value;
  friend bool operator==(const BlobStatus&, const BlobStatus&) = default;
};

// One entry of a tag listing.
struct TagInfo {
  Tag name;
  BlobFormat format = BlobFormat::Raw;
  Hash hash;
  friend bool operator==(const TagInfo&, const TagInfo&) = default;
};

// The answer of a `Get`: the state with its inline bytes, none for an unknown hash.
using GetResult = ActorResult<std::optional<State>>;

// ---- read-only commands ----

struct Get {
  Hash hash;
  Reply<GetResult> tx;
  std::string debug_string() const;  // "Get { hash: <hex>, .. }"
};
struct ListTags {
  bool hash_seq = true;
  bool raw = true;
  std::optional<Tag> from;  // included
  std::optional<Tag> to;    // excluded
  Reply<std::vector<io::Result<TagInfo>>> tx;
  std::string debug_string() const;
};
struct ClearProtected {
  Reply<io::Result<void>> tx;
  std::string debug_string() const { return "ClearProtected"; }
};
struct GetBlobStatus {
  Hash hash;
  Reply<BlobStatus> tx;
  std::string debug_string() const;
};
using ReadOnlyCommand = std::variant<Get, ListTags, ClearProtected, GetBlobStatus>;

// ---- read-write commands ----

// Merges a newly observed state into the stored one. Without a reply nobody waits.
struct Update {
  Hash hash;
  State state;
  Reply<ActorResult<void>> tx;
  std::string debug_string() const;  // "Update { hash: .., state: .., tx: true }"
};
// Replaces the stored state.
struct Set {
  Hash hash;
  State state;
  Reply<ActorResult<void>> tx;
  std::string debug_string() const;
};
struct BlobDelete {
  std::vector<Hash> hashes;
  bool force = false;
  Reply<io::Result<void>> tx;
  std::string debug_string() const;
};
struct SetTag {
  Tag name;
  HashAndFormat value;
  Reply<io::Result<void>> tx;
  std::string debug_string() const;
};
struct DeleteTags {
  std::optional<Tag> from;  // included
  std::optional<Tag> to;    // excluded
  Reply<io::Result<uint64_t>> tx;
  std::string debug_string() const;
};
struct RenameTag {
  Tag from;
  Tag to;
  Reply<io::Result<void>> tx;
  std::string debug_string() const;
};
struct CreateTag {
  HashAndFormat value;
  Reply<io::Result<Tag>> tx;
  std::string debug_string() const;
};
using ReadWriteCommand = std::variant<Update, Set, BlobDelete, SetTag, DeleteTags, RenameTag, CreateTag>;

// ---- top-level commands ----

struct SyncDb {
  Reply<io::Result<void>> tx;
  std::string debug_string() const { return "SyncDb"; }
};
// Closes the database and answers afterwards; commands queued behind it are never handled.
struct Shutdown {
  Reply<std::monostate> tx;
  std::string debug_string() const { return "Shutdown"; }
};
// A read snapshot of the four tables, for a listing.
struct Snapshot {
  Reply<ActorResult<ReadOnlyTables>> tx;
  std::string debug_string() const { return "Snapshot { tx: .. }"; }
};
using TopLevelCommand = std::variant<SyncDb, Shutdown, Snapshot>;

using NonTopLevelCommand = std::variant<ReadOnlyCommand, ReadWriteCommand>;
using Command = std::variant<ReadOnlyCommand, ReadWriteCommand, TopLevelCommand>;

// The debug form of any command.
std::string debug_string(const ReadOnlyCommand& c);
std::string debug_string(const ReadWriteCommand& c);
std::string debug_string(const TopLevelCommand& c);
std::string debug_string(const Command& c);

// The error form of an answer of type T for a caller whose command failed; none when the answer
// has no error form (a blob status), so the reply is dropped and its caller sees it closed.
template <class T> std::optional<T> error_answer(const ActorError& e) {
  if constexpr (std::is_same_v<T, GetResult> || std::is_same_v<T, ActorResult<void>> ||
                std::is_same_v<T, ActorResult<ReadOnlyTables>>) {
    return T(std::unexpected(e));
  } else if constexpr (std::is_same_v<T, std::vector<io::Result<TagInfo>>>) {
    T items;
    items.push_back(std::unexpected(to_io_error(e)));
    return items;
  } else if constexpr (requires { T(std::unexpected(io::Error())); }) {
    return T(std::unexpected(to_io_error(e)));
  } else {
    return std::nullopt;
  }
}

// Answers a command that could not be handled (its batch failed, or its own handling did) with
// the error in the form its caller expects. A status request, whose answer has no error form, is
// dropped: its caller sees the reply channel closed.
void fail(ReadOnlyCommand& c, const ActorError& e);
void fail(ReadWriteCommand& c, const ActorError& e);
void fail(NonTopLevelCommand& c, const ActorError& e);

}  // namespace kivo::blobs::store::fs::meta
