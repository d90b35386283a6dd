#pragma once
// The garbage collector: a background task of a store that removes the blobs nothing keeps alive.
// A blob is alive when a tag or temporary tag names it, when a hash sequence so named lists it,
// or when the protect callback adds it. It talks to the store only through client requests:
//
//   clear protected   from here on the store protects every blob whose entry it writes
//   mark              tags and temporary tags are the roots; each hash-sequence root is read
//                     (verified export) and its children are live too
//   sweep             every listed blob that is not live is deleted, 100 per request (the store
//                     passes over protected blobs and blobs whose worker is running), then the
//                     database is synced
//
// A failed run is logged ("error during gc run: {}") and ends the collector.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "blobs/src/api/store.hpp"
#include "blobs/src/store/gc_config.hpp"

namespace kivo::blobs::store::gc {

using LiveSet = std::unordered_set<Hash>;

// The events of the mark and sweep phases. A warning lets the phase go on; an error ends it.
struct GcDebug {
  std::string text;
};
struct GcWarning {
  std::string text;
  std::optional<api::Error> error;
};
struct GcError {
  api::Error error;
};
using GcMarkEvent = std::variant<GcDebug, GcWarning, GcError>;
using GcSweepEvent = std::variant<GcDebug, GcWarning, GcError>;

// Each phase hands its events to `emit` one at a time, in order, and goes on only once `emit`
// has returned. A phase that fails emits one `GcError` with its failure last.
using GcEventSink = std::function<void(const GcMarkEvent&)>;

// Adds to `live` every root (tags and temporary tags) and the children of every hash-sequence
// root; a hash sequence that cannot be read whole gives one warning per error and the mark goes
// on.
asio::awaitable<void> gc_mark(api::Store store, LiveSet& live, const GcEventSink& emit);
// Deletes every blob of the store that is not in `live`, then syncs the database.
asio::awaitable<void> gc_sweep(api::Store store, const LiveSet& live, const GcEventSink& emit);

// One run: clear protected, mark, sweep. `live` holds what the protect callback added.
asio::awaitable<std::expected<void, api::Error>> gc_run_once(api::Store store, LiveSet& live);

// Runs a collection every `config.interval` until a run fails. Holds the store only weakly
// between runs, so it never keeps a store open that every other handle has let go: it ends then.
asio::awaitable<void> run_gc(mpsc::WeakSender<api::proto::Command> store, GcConfig config);

}  // namespace kivo::blobs::store::gc
