#pragma once
// The two calls into the transfer library that the desktop program's transfers make, kept
// behind function values so that tests can run the program's side of a transfer against their
// own stand-ins.
#include "base/async/notify.hpp"
#include "base/error_chain.hpp"
#include "blobs/src/ticket.hpp"
#include "transfer/src/lib/events.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::gui {

struct TransferCalls {
  // Shares `paths` (below one top folder `name` when given) with the receivers in `to`, or with
  // anyone holding the ticket when `to` is empty, until `stop` completes.
  std::function<asio::awaitable<Outcome<void>>(std::vector<std::filesystem::path> paths,
                                               std::optional<std::string> name, std::vector<std::string> to,
                                               transfer::EventCallback callback, transfer::StopSignal stop)>
      send;
  // Receives what `ticket` names into `dest`; yields the path of what was saved.
  std::function<asio::awaitable<Outcome<std::filesystem::path>>(
      blobs::BlobTicket ticket, std::filesystem::path dest, std::shared_ptr<std::atomic<bool>> relay,
      Notify retry_now, transfer::EventCallback callback, transfer::StopSignal stop)>
      receive;
};

// The library's `send` and `receive`.
TransferCalls library_calls();

}  // namespace kivo::gui
