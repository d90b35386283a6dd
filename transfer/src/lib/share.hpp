#pragma once
// Sharing files: `send` fingerprints the given files and folders into a private temporary blob
// store, registers the share with the service, serves it to the receivers that the service
// admits and reports through the callback until the stop signal completes:
//
//   Event::Hashing ... Event::Ready{files, bytes, ticket}, then Connected, Path, Progress and
//   Disconnected for each receiver, interleaved.
//
// A stop at any stage ends the share without an error. Whatever the end, the store is shut down
// and its folder removed; the shared files themselves are only read, never changed or moved.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/task.hpp"
#include "base/error_chain.hpp"
#include "blobs/src/api/store.hpp"
#include "transfer/src/lib/events.hpp"

namespace kivo::transfer {

struct SendOptions {
  // How long the share waits for its endpoint to be reachable through a relay.
  std::chrono::milliseconds online_timeout{30'000};
  // Told of each stage as it begins: "importing", "registering", "binding", "waiting online",
  // "serving". For tests that act at a given stage; the programs leave it empty.
  std::function<void(std::string_view stage)> stage;
};

// Shares `paths` (files or folders, in the caller's order). `name`: when given, every entry goes
// below one top folder of that name. `to`: the e-mail addresses that may download; empty = anyone
// holding the ticket. Errors: "sign in to send" (nothing is created), "cannot read <path>" for a
// path that cannot be resolved, the temporary folder's and the store's errors, the import's, the
// registration's (see `allow_share`), the endpoint's, and "could not reach the relay server;
// check the internet connection and any KIVO_RELAY settings".
asio::awaitable<Outcome<void>> send(std::vector<std::filesystem::path> paths, std::optional<std::string> name,
                                    std::vector<std::string> to, EventCallback callback, StopSignal stop);
asio::awaitable<Outcome<void>> send(std::vector<std::filesystem::path> paths, std::optional<std::string> name,
                                    std::vector<std::string> to, EventCallback callback, StopSignal stop,
                                    SendOptions options);

// The body of `send` on an open store and resolved paths; `stop` is the running stop signal.
asio::awaitable<Outcome<void>> share(blobs::api::Store store, std::vector<std::filesystem::path> paths,
                                     std::optional<std::string> name, std::vector<std::string> to,
                                     EventCallback callback, JoinHandle<void>& stop, SendOptions options);

// Registers the share (root hash text, total size) with the service. Errors: "sign in to send";
// "sign in to send; you were signed out" (the service refused the token, which is deleted);
// "monthly limit reached: this is <size>, and <used> of your <limit> is used"; the service
// client's failures and "the server answered ...".
asio::awaitable<Outcome<void>> allow_share(std::string hash, uint64_t size);

}  // namespace kivo::transfer
