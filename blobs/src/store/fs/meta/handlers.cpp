#include "blobs/src/store/fs/meta/handlers.hpp"

#include <fmt/format.h>

#include "blobs/src/util/log.hpp"

namespace kivo::blobs::store::fs::meta {

namespace {

template <class... F> struct Overload : F... {
  using F::operator()...;
};
template <class... F> Overload(F...) -> Overload<F...>;

using db::Bound;

bool tracing() { return blobs::log().should_log(spdlog::level::trace); }

// The command's debug form is built only when trace logging is on: a state's short form hashes
// bytes.
template <class C> void trace_command(TxnNum op, const C& cmd) {
  if (tracing()) blobs::log().trace("tx{{op={}}}: {}", op.debug_string(), debug_string(cmd));
}

// The answer refers to the command's reply, which stays in the command until the answer is
// sent: a batch that has to run again drops its answers and makes new ones.
template <class T> Answer answer(Reply<T>& reply, T value) {
  return [reply = &reply, value = std::move(value)](const ActorError* failed) mutable {
    if (!failed) {
      reply->send(std::move(value));
    } else if (auto e = error_answer<T>(*failed)) {
      reply->send(std::move(*e));
    } else {
      // No error form: dropping the reply tells the caller.
      *reply = Reply<T>();
    }
  };
}

}  // namespace

SplitState split(const State& state) {
  SplitState out{state.without_payload(), std::nullopt, std::nullopt};
  if (const auto* c = state.as_complete()) {
    if (const auto* d = std::get_if<DataInline<Bytes>>(&c->data_location)) out.data = d->payload;
    if (const auto* o = std::get_if<OutboardInline<Bytes>>(&c->outboard_location)) out.outboard = o->payload;
  }
  return out;
}

State with_inline(const StoredState& stored, std::optional<Bytes> data, std::optional<Bytes> outboard) {
  if (const auto* p = stored.as_partial()) return State(*p);
  const auto& c = *stored.as_complete();
  DataLocation<Bytes> d = std::visit(Overload{
                                         [&](const DataInline<NoPayload>&) -> DataLocation<Bytes> {
                                           return DataInline<Bytes>{data.value_or(Bytes())};
                                         },
                                         [](const DataOwned& x) -> DataLocation<Bytes> { return x; },
                                         [](const DataExternal& x) -> DataLocation<Bytes> { return x; },
                                     },
                                     c.data_location);
  OutboardLocation<Bytes> o = std::visit(Overload{
                                             [&](const OutboardInline<NoPayload>&) -> OutboardLocation<Bytes> {
                                               return OutboardInline<Bytes>{outboard.value_or(Bytes())};
                                             },
                                             [](const OutboardOwned& x) -> OutboardLocation<Bytes> { return x; },
                                             [](const OutboardNotNeeded& x) -> OutboardLocation<Bytes> { return x; },
                                         },
                                         c.outboard_location);
  return State::complete(std::move(d), std::move(o));
}

// ---- reads ----

template <class T> GetResult handle_get(T& tables, const Hash& hash) {
  auto row = tables.blobs.get(hash);
  if (!row) return std::unexpected(ActorError::storage(row.error()));
  if (!*row) return std::optional<State>();
  const StoredState& stored = **row;
  const auto* complete = stored.as_complete();
  if (!complete) return std::optional<State>(with_inline(stored, std::nullopt, std::nullopt));
  // The data row is read before the outboard row, so a blob lacking both reports the data.
  std::optional<Bytes> data, outboard;
  if (std::holds_alternative<DataInline<NoPayload>>(complete->data_location)) {
    auto d = tables.inline_data.get(hash);
    if (!d) return std::unexpected(ActorError::storage(d.error()));
    if (!*d) return std::unexpected(ActorError::inconsistent(hash.to_hex() + " should have inline data but does not"));
    data = std::move(**d);
  }
  if (std::holds_alternative<OutboardInline<NoPayload>>(complete->outboard_location)) {
    auto o = tables.inline_outboard.get(hash);
    if (!o) return std::unexpected(ActorError::storage(o.error()));
    if (!*o)
      return std::unexpected(ActorError::inconsistent(hash.to_hex() + " should have inline outboard but does not"));
    outboard = std::move(**o);
  }
  return std::optional<State>(with_inline(stored, std::move(data), std::move(outboard)));
}

template <class T> ActorResult<BlobStatus> handle_get_blob_status(T& tables, const Hash& hash) {
  auto row = tables.blobs.get(hash);
  if (!row) return std::unexpected(ActorError::storage(row.error()));
  if (!*row) return BlobStatus{BlobStatus::NotFound{}};
  if (const auto* p = (*row)->as_partial()) return BlobStatus{BlobStatus::Partial{p->size}};
  const auto& c = *(*row)->as_complete();
  if (const auto* owned = std::get_if<DataOwned>(&c.data_location)) return BlobStatus{BlobStatus::Complete{owned->size}};
  if (const auto* ext = std::get_if<DataExternal>(&c.data_location)) return BlobStatus{BlobStatus::Complete{ext->size()}};
  auto d = tables.inline_data.get(hash);
  if (!d) return std::unexpected(ActorError::storage(d.error()));
  if (!*d) return std::unexpected(ActorError::inconsistent(hash.to_hex() + " not found"));
  return BlobStatus{BlobStatus::Complete{(*d)->size()}};
}

template <class T>
ActorResult<std::vector<io::Result<TagInfo>>> handle_list_tags(T& tables, const ListTags& cmd) {
  auto range = tables.tags.range(Bound<Tag>::included_or_open(cmd.from), Bound<Tag>::excluded_or_open(cmd.to));
  if (!range) return std::unexpected(ActorError::storage(range.error()));
  std::vector<io::Result<TagInfo>> out;
  for (;;) {
    auto row = range->next();
    if (!row) {
      // A row that fails to read is listed as an error in its place; the scan goes on.
      out.push_back(std::unexpected(api_error_from_storage_error(row.error())));
      continue;
    }
    if (!*row) break;
    auto& [name, value] = **row;
    bool wanted = value.format == BlobFormat::Raw ? cmd.raw : cmd.hash_seq;
    if (wanted) out.push_back(TagInfo{std::move(name), value.format, value.hash});
  }
  return out;
}

template <class T>
ActorResult<Answer> handle_readonly(T& tables, Protected& protected_hashes, ReadOnlyCommand& cmd, TxnNum op) {
  trace_command(op, cmd);
  return std::visit(Overload{
                        [&](Get& x) -> ActorResult<Answer> {
                          auto r = handle_get(tables, x.hash);
                          if (!r) return std::unexpected(std::move(r.error()));
                          return answer(x.tx, std::move(r));
                        },
                        [&](ListTags& x) -> ActorResult<Answer> {
                          auto r = handle_list_tags(tables, x);
                          if (!r) return std::unexpected(std::move(r.error()));
                          return answer(x.tx, std::move(*r));
                        },
                        [&](ClearProtected& x) -> ActorResult<Answer> {
                          protected_hashes.clear();
                          return answer(x.tx, io::Result<void>());
                        },
                        [&](GetBlobStatus& x) -> ActorResult<Answer> {
                          auto r = handle_get_blob_status(tables, x.hash);
                          if (!r) return std::unexpected(std::move(r.error()));
                          return answer(x.tx, std::move(*r));
                        },
                    },
                    cmd);
}

template GetResult handle_get(Tables&, const Hash&);
template GetResult handle_get(ReadOnlyTables&, const Hash&);
template ActorResult<BlobStatus> handle_get_blob_status(Tables&, const Hash&);
template ActorResult<BlobStatus> handle_get_blob_status(ReadOnlyTables&, const Hash&);
template ActorResult<Answer> handle_readonly(Tables&, Protected&, ReadOnlyCommand&, TxnNum);
template ActorResult<Answer> handle_readonly(ReadOnlyTables&, Protected&, ReadOnlyCommand&, TxnNum);

// ---- writes ----

ActorResult<void> handle_set(Tables& tables, Protected& protected_hashes, const Hash& hash, const State& state) {
  protected_hashes.insert(hash);
  SplitState s = split(state);
  // The previous state is replaced without a look (a row that no longer decodes included); old
  // inline rows stay until the blob is deleted, and readers only look at them when the state says
  // inline.
  if (auto r = tables.blobs.put(hash, s.stored); !r) return std::unexpected(ActorError::storage(r.error()));
  if (s.data)
    if (auto r = tables.inline_data.put(hash, *s.data); !r) return std::unexpected(ActorError::storage(r.error()));
  if (s.outboard)
    if (auto r = tables.inline_outboard.put(hash, *s.outboard); !r)
      return std::unexpected(ActorError::storage(r.error()));
  return {};
}

ActorResult<void> handle_update(Tables& tables, Protected& protected_hashes, const Hash& hash, const State& state) {
  protected_hashes.insert(hash);
  if (tracing()) blobs::log().trace("updating hash {} to {}", hash.to_hex(), state.fmt_short());
  auto row = tables.blobs.get(hash);
  if (!row) return std::unexpected(ActorError::storage(row.error()));
  SplitState s = split(state);
  StoredState merged = s.stored;
  if (*row) {
    auto u = (*row)->union_with(s.stored);
    if (!u) return std::unexpected(ActorError::inconsistent(u.error().msg()));
    merged = std::move(*u);
    // A partial blob became complete: its sizes and bitfield files go once this commits.
    if (!(*row)->is_complete() && s.stored.is_complete())
      tables.file_transaction->del(hash, {TreeFilePart::Sizes, TreeFilePart::Bitfield});
  }
  if (auto r = tables.blobs.insert(hash, merged); !r) return std::unexpected(ActorError::storage(r.error()));
  // The inline rows come from the received state even when the merge kept another location.
  if (s.data)
    if (auto r = tables.inline_data.insert(hash, *s.data); !r) return std::unexpected(ActorError::storage(r.error()));
  if (s.outboard)
    if (auto r = tables.inline_outboard.insert(hash, *s.outboard); !r)
      return std::unexpected(ActorError::storage(r.error()));
  return {};
}

namespace {

ActorResult<void> delete_blobs(Tables& tables, const Protected& protected_hashes, const BlobDelete& cmd) {
  for (const Hash& hash : cmd.hashes) {
    if (!cmd.force && protected_hashes.contains(hash)) {
      blobs::log().trace("delete {}: skip (protected)", hash.to_hex());
      continue;
    }
    auto removed = tables.blobs.remove(hash);
    if (!removed) {
      // A row that no longer decodes cannot say where its data is: drop it with its inline rows
      // and every file the store may own for the hash (external files are outside the data
      // folder and never touched).
      auto erased = tables.blobs.erase(hash);
      if (!erased) return std::unexpected(ActorError::storage(removed.error()));
      blobs::log().warn("delete {}: its entry could not be read ({}); removing whatever it had",
                        hash.to_hex(), removed.error().message());
      if (auto r = tables.inline_data.erase(hash); !r) return std::unexpected(ActorError::storage(r.error()));
      if (auto r = tables.inline_outboard.erase(hash); !r) return std::unexpected(ActorError::storage(r.error()));
      tables.file_transaction->del(
          hash, {TreeFilePart::Outboard, TreeFilePart::Data, TreeFilePart::Sizes, TreeFilePart::Bitfield});
      continue;
    }
    if (!*removed) continue;
    const StoredState& state = **removed;
    if (const auto* c = state.as_complete()) {
      blobs::log().trace("delete {}: currently complete. will be deleted.", hash.to_hex());
      if (std::holds_alternative<DataInline<NoPayload>>(c->data_location)) {
        if (auto r = tables.inline_data.remove(hash); !r) return std::unexpected(ActorError::storage(r.error()));
      } else if (std::holds_alternative<DataOwned>(c->data_location)) {
        tables.file_transaction->del(hash, {TreeFilePart::Data});
      }  // external files are never ours to delete
      if (std::holds_alternative<OutboardInline<NoPayload>>(c->outboard_location)) {
        if (auto r = tables.inline_outboard.remove(hash); !r) return std::unexpected(ActorError::storage(r.error()));
      } else if (std::holds_alternative<OutboardOwned>(c->outboard_location)) {
        tables.file_transaction->del(hash, {TreeFilePart::Outboard});
      }
    } else {
      blobs::log().trace("delete {}: currently partial. will be deleted.", hash.to_hex());
      tables.file_transaction->del(
          hash, {TreeFilePart::Outboard, TreeFilePart::Data, TreeFilePart::Sizes, TreeFilePart::Bitfield});
    }
  }
  return {};
}

}  // namespace

ActorResult<Answer> handle_readwrite(Tables& tables, Protected& protected_hashes, ReadWriteCommand& cmd, TxnNum op,
                                     const Clock& now) {
  if (!std::holds_alternative<BlobDelete>(cmd)) trace_command(op, cmd);
  return std::visit(
      Overload{
          [&](Update& x) -> ActorResult<Answer> {
            if (auto r = handle_update(tables, protected_hashes, x.hash, x.state); !r) return std::unexpected(r.error());
            return answer(x.tx, ActorResult<void>());
          },
          [&](Set& x) -> ActorResult<Answer> {
            if (auto r = handle_set(tables, protected_hashes, x.hash, x.state); !r) return std::unexpected(r.error());
            return answer(x.tx, ActorResult<void>());
          },
          [&](BlobDelete& x) -> ActorResult<Answer> {
            if (auto r = delete_blobs(tables, protected_hashes, x); !r) return std::unexpected(r.error());
            return answer(x.tx, io::Result<void>());
          },
          [&](SetTag& x) -> ActorResult<Answer> {
            if (auto r = tables.tags.insert(x.name, x.value); !r) return std::unexpected(ActorError::storage(r.error()));
            return answer(x.tx, io::Result<void>());
          },
          [&](DeleteTags& x) -> ActorResult<Answer> {
            auto n = tables.tags.remove_range(Bound<Tag>::included_or_open(x.from), Bound<Tag>::excluded_or_open(x.to));
            if (!n) return std::unexpected(ActorError::storage(n.error()));
            return answer(x.tx, io::Result<uint64_t>(*n));
          },
          [&](RenameTag& x) -> ActorResult<Answer> {
            auto value = tables.tags.remove(x.from);
            if (!value) return std::unexpected(ActorError::storage(value.error()));
            if (!*value)
              return answer(x.tx, io::Result<void>(std::unexpected(io::Error(io::ErrorKind::NotFound, "tag not found"))));
            if (auto r = tables.tags.insert(x.to, **value); !r) return std::unexpected(ActorError::storage(r.error()));
            return answer(x.tx, io::Result<void>());
          },
          [&](CreateTag& x) -> ActorResult<Answer> {
            // A name whose lookup fails is not known to be free: the command fails instead of
            // taking it (which could overwrite an existing tag).
            std::optional<db::Error> lookup_error;
            Tag tag = Tag::make_auto(now(), [&](std::span<const uint8_t> candidate) {
              if (lookup_error) return false;
              auto row = tables.tags.get(Tag::from_bytes(candidate));
              if (!row) {
                lookup_error = row.error();
                return false;
              }
              return row->has_value();
            });
            if (lookup_error) return std::unexpected(ActorError::storage(std::move(*lookup_error)));
            if (auto r = tables.tags.insert(tag, x.value); !r) return std::unexpected(ActorError::storage(r.error()));
            return answer(x.tx, io::Result<Tag>(std::move(tag)));
          },
      },
      cmd);
}

}  // namespace kivo::blobs::store::fs::meta
