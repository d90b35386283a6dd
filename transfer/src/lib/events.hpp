#pragma once
// What a running share or receive reports to its front end: `Event` values handed to an
// `EventCallback`. The callback is called from the transfer's own tasks on runtime threads,
// one event at a time per transfer; it must be safe to share between threads and must return
// promptly (post a message, update a bar, print a line).
#include "base/async/task.hpp"
#include "blobs/src/ticket.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace kivo::transfer {

namespace event {

// While a share fingerprints its files: bytes hashed so far over all files, and their sum.
struct Hashing {
  uint64_t done = 0;
  uint64_t total = 0;
};

// Once, when the share can be received.
struct Ready {
  uint64_t files = 0;
  uint64_t bytes = 0;
  // The ticket to hand to the receiver.
  blobs::BlobTicket ticket;
};

// A receiver opened a connection to the share.
struct Connected {};

// A receiver's connection closed.
struct Disconnected {};

// A connection's selected path: direct between the computers, or through a relay server.
struct Path {
  bool direct = false;
};

// Bytes of the collection: done of total, and the number of files. Receive side: what this
// computer holds; share side: per receiver connection, what that receiver already has.
struct Progress {
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t files = 0;
};

// A receive attempt failed and the next one is scheduled; sent before the pause.
struct Retry {
  std::string error;           // the attempt's error and its causes, "a: b: c"
  std::chrono::seconds delay;  // 1, 2, 4, 8, 16, then 32
  uint32_t attempt = 0;        // from 1; starts again after an attempt that brought data
  bool no_direct = false;      // the failure was a NoDirectPath
};

}  // namespace event

// The seven kinds, in this order (their index is the variant index).
using Event = std::variant<event::Hashing, event::Ready, event::Connected, event::Disconnected, event::Path,
                           event::Progress, event::Retry>;

using EventCallback = std::function<void(Event)>;

// The stop input of `send` and `receive`: awaited inside the transfer's task beside the work;
// when it completes, whatever its outcome, the operation stops. The command line passes the
// interrupt key (`kivo::ctrl_c()`); the desktop program a coroutine that awaits the receiving
// end of a one-shot signal, so that dropping the sending end stops the transfer too.
using StopSignal = asio::awaitable<void>;

}  // namespace kivo::transfer
