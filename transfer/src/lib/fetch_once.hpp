#pragma once
// One download attempt of a receive: connect to the sender, make sure the data may flow over the
// connection's path, learn the collection's sizes and check them against what the service
// counted, plan what the store still lacks into parts, and download the parts at the same time
// over the one connection, with progress and path events. Nothing is kept between attempts: each
// connects anew and plans from what the store holds then.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/error_chain.hpp"
#include "blobs/src/api/store.hpp"
#include "blobs/src/ticket.hpp"
#include "net/endpoint.hpp"
#include "transfer/src/lib/events.hpp"

namespace kivo::transfer {

// The longest wait for a path the data may take, before the transfer starts.
inline constexpr std::chrono::seconds kDirectPathWait{10};
// How many parts the missing bytes are planned into.
inline constexpr uint64_t kParts = 8;

// What one attempt works with; everything is borrowed for the length of the call.
struct AttemptInputs {
  const blobs::api::Store* store = nullptr;
  net::Endpoint* endpoint = nullptr;
  const blobs::BlobTicket* ticket = nullptr;
  // The bytes of files the service counted for the share.
  uint64_t counted = 0;
  // True when a relay may carry the data; read afresh at every check, as the desktop program may
  // flip it at any time.
  std::shared_ptr<std::atomic<bool>> relay;
  const EventCallback* callback = nullptr;
  // Where the downloaded data goes (the hidden store folder): its file system must have room.
  std::filesystem::path room;
  // The free bytes there; tests replace it.
  std::function<io::Result<uint64_t>(const std::filesystem::path&)> free_space;
};

// Runs one attempt. Success: the store holds every byte the ticket names. Errors:
//   the endpoint's connect error
//   `NoDirectPath`       the relay is off and no direct path was found within 10 s, or the path
//                        stopped being direct (or the relay was switched off) during the transfer
//   `NotCounted`         the files hold more bytes than the service counted; no file data is asked
//   a `Permanent` failure: the names blob is larger than a collection of that many files needs;
//                        too little free space for what is missing (before any file data is
//                        asked); the sender's guard refused us with code 0 and one of its reasons
//   `OverLimit`, `NotListed`: the sender closed the connection with 402 / 403, whatever the
//                        transfer's own outcome was
//   the blob client's or the store's error otherwise.
// Sends `event::Path` on path changes and `event::Progress` for each progress item of a part.
// Aborting the caller drops the connection and every part at once; what the parts verified stays
// in the store.
asio::awaitable<Outcome<void>> fetch_once(const AttemptInputs& in);

}  // namespace kivo::transfer
