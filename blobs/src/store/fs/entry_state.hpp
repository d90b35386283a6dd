#pragma once
// What the metadata database records about one blob: complete (where its data and outboard are)
// or partial (with the size once validated). Generic over the payload of inline locations: in the
// blobs table the payload is empty (`NoPayload`; the inline bytes have tables of their own), in
// messages to and from the metadata task it is the inline bytes (`Bytes`).
//
// Stored form (compact encoding), field by field:
//   Partial:  01, then the size as an optional varint
//   Complete: 00, the data location (00 Inline | 01 Owned, size | 02 External, paths, size),
//             then the outboard location (00 Inline | 01 Owned | 02 NotNeeded)
// e.g. Partial without size = 01 00; Complete, owned data of 100000 bytes, owned outboard =
// 00 01 A0 8D 06 01.
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "blobs/src/util/compact.hpp"

namespace kivo::blobs {

// The payload of an inline location in the stored form: nothing.
struct NoPayload {
  friend bool operator==(NoPayload, NoPayload) { return true; }
};

// Data in the inline-data table under the blob's hash.
template <class I> struct DataInline {
  I payload;
  friend bool operator==(const DataInline&, const DataInline&) = default;
};
// Data in the store's own data file of the blob, `size` bytes.
struct DataOwned {
  uint64_t size;
  friend bool operator==(const DataOwned&, const DataOwned&) = default;
};
// Data in files outside the store, each holding the blob's `size` bytes. The paths are UTF-8 (the
// stored form has no other way to write them), so a path that is not is refused by `make`.
class DataExternal {
public:
  static CompactResult<DataExternal> make(std::vector<std::filesystem::path> paths, uint64_t size);
  const std::vector<std::filesystem::path>& paths() const { return paths_; }
  uint64_t size() const { return size_; }
  friend bool operator==(const DataExternal&, const DataExternal&) = default;

private:
  DataExternal(std::vector<std::filesystem::path> paths, uint64_t size) : paths_(std::move(paths)), size_(size) {}
  std::vector<std::filesystem::path> paths_;  // each valid UTF-8
  uint64_t size_ = 0;
};
template <class I> using DataLocation = std::variant<DataInline<I>, DataOwned, DataExternal>;

// Outboard in the inline-outboard table.
template <class I> struct OutboardInline {
  I payload;
  friend bool operator==(const OutboardInline&, const OutboardInline&) = default;
};
// Outboard in the store's own outboard file.
struct OutboardOwned {
  friend bool operator==(OutboardOwned, OutboardOwned) { return true; }
};
// No outboard kept (a blob of at most one chunk group).
struct OutboardNotNeeded {
  friend bool operator==(OutboardNotNeeded, OutboardNotNeeded) { return true; }
};
template <class I> using OutboardLocation = std::variant<OutboardInline<I>, OutboardOwned, OutboardNotNeeded>;

template <class I> struct EntryComplete {
  DataLocation<I> data_location;
  OutboardLocation<I> outboard_location;
  friend bool operator==(const EntryComplete&, const EntryComplete&) = default;
};
struct EntryPartial {
  // The blob's size once it has been validated.
  std::optional<uint64_t> size;
  friend bool operator==(const EntryPartial&, const EntryPartial&) = default;
};

// Two states of one blob that contradict each other. Prints as
// "inconsistent database state: " followed by `msg`.
class InconsistentState final : public ErrorValue {
public:
  explicit InconsistentState(std::string msg) : msg_(std::move(msg)) {}
  const std::string& msg() const { return msg_; }
  std::string message() const override { return "inconsistent database state: " + msg_; }

private:
  std::string msg_;
};

namespace entry_state_detail {
std::string debug_quoted(std::string_view text);
std::string paths_debug(const std::vector<std::filesystem::path>& paths);
std::string inline_short(const Bytes& bytes);
DataLocation<NoPayload> merge_data(const DataLocation<NoPayload>& stored, const DataLocation<NoPayload>& incoming,
                                   std::optional<InconsistentState>& error);
}  // namespace entry_state_detail

template <class I = NoPayload> class EntryState {
public:
  using Variant = std::variant<EntryComplete<I>, EntryPartial>;
  // The stored form of a typical value fits here without a heap allocation.
  using Encoded = boost::container::small_vector<uint8_t, 128>;

  EntryState(EntryComplete<I> complete) : value_(std::move(complete)) {}
  EntryState(EntryPartial partial) : value_(std::move(partial)) {}
  static EntryState complete(DataLocation<I> data, OutboardLocation<I> outboard) {
    return EntryComplete<I>{std::move(data), std::move(outboard)};
  }
  static EntryState partial(std::optional<uint64_t> size) { return EntryPartial{size}; }

  const Variant& value() const { return value_; }
  bool is_complete() const { return std::holds_alternative<EntryComplete<I>>(value_); }
  const EntryComplete<I>* as_complete() const { return std::get_if<EntryComplete<I>>(&value_); }
  const EntryPartial* as_partial() const { return std::get_if<EntryPartial>(&value_); }

  // The same state with the inline payloads dropped: what the blobs table stores.
  EntryState<NoPayload> without_payload() const;

  // The stored form; the payload is not part of it.
  Encoded encode() const;
  void write_compact(compact::Writer& w) const;
  // Reads the stored form from the front of `input`; bytes after the value are ignored. An
  // unknown variant is `InvalidValue`, a truncated value `EndOfInput`, a bad option byte
  // `InvalidOptionTag`, a path that is not UTF-8 `InvalidUtf8`.
  static CompactResult<EntryState> decode(std::span<const uint8_t> input)
    requires std::same_as<I, NoPayload>;
  static CompactResult<EntryState> read_compact(compact::Reader& r)
    requires std::same_as<I, NoPayload>;

  // The structural form: "Complete { data_location: Owned(100000), outboard_location: Owned }",
  // "Partial { size: Some(5) }".
  std::string debug_string() const
    requires std::same_as<I, NoPayload>;
  // The short form for trace logs of states carrying inline bytes:
  // "Complete { data: Inline(12, addr=...), outboard: NotNeeded }".
  std::string fmt_short() const
    requires std::same_as<I, Bytes>;

  // Merges a newly reported state into the stored one:
  //   partial + partial: the stored size when present, else the new one; two different sizes
  //     are "validated size mismatch {stored} {new}";
  //   partial + complete: the new state; complete + partial: the stored state;
  //   complete + complete: the data merged (an owned file outranks inline data, which outranks
  //     external files; external paths are united; two different sizes of owned or of external
  //     data are "complete size mismatch {stored} {new}") and always the stored outboard.
  std::expected<EntryState, InconsistentState> union_with(const EntryState& incoming) const
    requires std::same_as<I, NoPayload>;

  friend bool operator==(const EntryState&, const EntryState&) = default;

private:
  Variant value_;
};

// ---- implementation ----

template <class I> EntryState<NoPayload> EntryState<I>::without_payload() const {
  if (const auto* p = as_partial()) return *p;
  const auto& c = std::get<EntryComplete<I>>(value_);
  DataLocation<NoPayload> data = std::visit(
      [](const auto& d) -> DataLocation<NoPayload> {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, DataInline<I>>) return DataInline<NoPayload>{};
        else return d;
      },
      c.data_location);
  OutboardLocation<NoPayload> outboard = std::visit(
      [](const auto& o) -> OutboardLocation<NoPayload> {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, OutboardInline<I>>) return OutboardInline<NoPayload>{};
        else return o;
      },
      c.outboard_location);
  return EntryComplete<NoPayload>{std::move(data), std::move(outboard)};
}

template <class I> void EntryState<I>::write_compact(compact::Writer& w) const {
  if (const auto* p = as_partial()) {
    w.enum_index(1);
    w.option_tag(p->size.has_value());
    if (p->size) w.varint(*p->size);
    return;
  }
  const auto& c = std::get<EntryComplete<I>>(value_);
  w.enum_index(0);
  w.enum_index(static_cast<uint32_t>(c.data_location.index()));
  if (const auto* owned = std::get_if<DataOwned>(&c.data_location)) {
    w.varint(owned->size);
  } else if (const auto* ext = std::get_if<DataExternal>(&c.data_location)) {
    w.seq_count(ext->paths().size());
    for (const auto& path : ext->paths()) w.text(path.native());
    w.varint(ext->size());
  }
  w.enum_index(static_cast<uint32_t>(c.outboard_location.index()));
}

template <class I> typename EntryState<I>::Encoded EntryState<I>::encode() const {
  Encoded out;
  compact::BufferWriter<Encoded> w(out);
  write_compact(w);
  return out;
}

template <class I>
CompactResult<EntryState<I>> EntryState<I>::read_compact(compact::Reader& r)
  requires std::same_as<I, NoPayload>
{
  KIVO_COMPACT_TRY(uint32_t variant, r.enum_index());
  if (variant == 1) {
    KIVO_COMPACT_TRY(std::optional<uint64_t> size, compact::decode<std::optional<uint64_t>>(r));
    return EntryState(EntryPartial{size});
  }
  if (variant != 0) return std::unexpected(CompactError::invalid_value("unknown entry state"));
  KIVO_COMPACT_TRY(uint32_t data_variant, r.enum_index());
  DataLocation<NoPayload> data = DataInline<NoPayload>{};
  switch (data_variant) {
    case 0: break;
    case 1: {
      KIVO_COMPACT_TRY(uint64_t size, r.u64());
      data = DataOwned{size};
      break;
    }
    case 2: {
      KIVO_COMPACT_TRY(uint64_t count, r.seq_count());
      std::vector<std::filesystem::path> paths;
      paths.reserve(r.reserve_hint(count));
      for (uint64_t i = 0; i < count; ++i) {
        KIVO_COMPACT_TRY(std::string path, r.text());
        paths.emplace_back(std::move(path));
      }
      KIVO_COMPACT_TRY(uint64_t size, r.u64());
      // The reader checked every path for UTF-8 already.
      KIVO_COMPACT_TRY(data, DataExternal::make(std::move(paths), size));
      break;
    }
    default: return std::unexpected(CompactError::invalid_value("unknown data location"));
  }
  KIVO_COMPACT_TRY(uint32_t outboard_variant, r.enum_index());
  OutboardLocation<NoPayload> outboard = OutboardOwned{};
  switch (outboard_variant) {
    case 0: outboard = OutboardInline<NoPayload>{}; break;
    case 1: outboard = OutboardOwned{}; break;
    case 2: outboard = OutboardNotNeeded{}; break;
    default: return std::unexpected(CompactError::invalid_value("unknown outboard location"));
  }
  return EntryState(EntryComplete<NoPayload>{std::move(data), std::move(outboard)});
}

template <class I>
CompactResult<EntryState<I>> EntryState<I>::decode(std::span<const uint8_t> input)
  requires std::same_as<I, NoPayload>
{
  compact::Reader r(input);
  return read_compact(r);
}

template <class I>
std::string EntryState<I>::debug_string() const
  requires std::same_as<I, NoPayload>
{
  if (const auto* p = as_partial())
    return "Partial { size: " + (p->size ? "Some(" + std::to_string(*p->size) + ")" : std::string("None")) + " }";
  const auto& c = std::get<EntryComplete<I>>(value_);
  std::string data = std::visit(
      [](const auto& d) -> std::string {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, DataOwned>) return "Owned(" + std::to_string(d.size) + ")";
        else if constexpr (std::is_same_v<D, DataExternal>)
          return "External(" + entry_state_detail::paths_debug(d.paths()) + ", " + std::to_string(d.size()) + ")";
        else return "Inline(())";
      },
      c.data_location);
  static constexpr const char* kOutboard[] = {"Inline(())", "Owned", "NotNeeded"};
  return "Complete { data_location: " + data + ", outboard_location: " + kOutboard[c.outboard_location.index()] + " }";
}

template <class I>
std::string EntryState<I>::fmt_short() const
  requires std::same_as<I, Bytes>
{
  if (const auto* p = as_partial())
    return "Partial { size: " + (p->size ? "Some(" + std::to_string(*p->size) + ")" : std::string("None")) + " }";
  const auto& c = std::get<EntryComplete<I>>(value_);
  std::string data = std::visit(
      [](const auto& d) -> std::string {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, DataOwned>) return "Owned(" + std::to_string(d.size) + ")";
        else if constexpr (std::is_same_v<D, DataExternal>)
          return "External(" + entry_state_detail::paths_debug(d.paths()) + ", " + std::to_string(d.size()) + ")";
        else return entry_state_detail::inline_short(d.payload);
      },
      c.data_location);
  std::string outboard = std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, OutboardOwned>) return "Owned";
        else if constexpr (std::is_same_v<O, OutboardNotNeeded>) return "NotNeeded";
        else return "Inline(" + std::to_string(o.payload.size()) + ")";
      },
      c.outboard_location);
  return "Complete { data: " + data + ", outboard: " + outboard + " }";
}

template <class I>
std::expected<EntryState<I>, InconsistentState> EntryState<I>::union_with(const EntryState& incoming) const
  requires std::same_as<I, NoPayload>
{
  const auto* stored_partial = as_partial();
  const auto* new_partial = incoming.as_partial();
  if (stored_partial && new_partial) {
    if (stored_partial->size && new_partial->size && *stored_partial->size != *new_partial->size)
      return std::unexpected(InconsistentState("validated size mismatch " + std::to_string(*stored_partial->size) +
                                               " " + std::to_string(*new_partial->size)));
    return EntryState(EntryPartial{stored_partial->size ? stored_partial->size : new_partial->size});
  }
  if (stored_partial) return incoming;
  if (new_partial) return *this;
  const auto& stored = std::get<EntryComplete<I>>(value_);
  const auto& fresh = std::get<EntryComplete<I>>(incoming.value_);
  std::optional<InconsistentState> error;
  auto data = entry_state_detail::merge_data(stored.data_location, fresh.data_location, error);
  if (error) return std::unexpected(std::move(*error));
  return EntryState(EntryComplete<I>{std::move(data), stored.outboard_location});
}

}  // namespace kivo::blobs
