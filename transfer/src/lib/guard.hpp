#pragma once
// The share side's gate: every connection of the blob protocol that a receiver opens is handed
// to `Watched`, which asks the service whether that receiver may download this share and then
// serves it, or closes the connection with a code and a reason the receiver turns into an error:
//
//   402 "the receiver's account has received all it may this month"
//   403 "not on the sender's list"
//   0   "the receiver isn't signed in"            (refused, the share is open to anyone)
//   0   "the sender couldn't check who may download"   (the check failed, the share has a list)
//
// A check that fails (no sign-in here, the service unreachable, an answer other than 200) serves
// the receiver when the share is open to anyone holding the ticket.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/executor.hpp"
#include "base/async/mpsc.hpp"
#include "base/error_chain.hpp"
#include "blobs/src/net_protocol.hpp"
#include "blobs/src/protocol/range_spec.hpp"
#include "net/router.hpp"

namespace kivo::transfer {

// What the service says of one receiver.
enum class Verdict { Allowed, OverLimit, Refused };

// The service's answer to the receiver check, or why there is none: "sign in to send" without a
// token, the service client's failure, or "the server answered ..." for a status other than 200.
asio::awaitable<Outcome<Verdict>> may_receive(std::string endpoint, std::string hash, std::vector<std::string> to);

// What the guard does with a connection.
struct Refusal {
  uint64_t code = 0;
  std::string reason;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};
// None: serve. `listed`: the share has an allow-list.
std::optional<Refusal> refusal(const Outcome<Verdict>& check, bool listed);

// The blob protocol behind the receiver check. Immutable but for its channel senders; the router
// runs `accept` for many connections at once.
class Watched final : public net::ConnectionHandler {
public:
  // `executor`: where the path watches run (a task executor of the share's runtime).
  Watched(std::shared_ptr<blobs::BlobsProtocol> blobs, mpsc::Sender<bool> paths,
          std::shared_ptr<const std::vector<std::string>> to, std::string hash, Executor executor)
      : blobs_(std::move(blobs)), paths_(std::move(paths)), to_(std::move(to)), hash_(std::move(hash)),
        executor_(std::move(executor)) {}

  std::string debug() const override;
  // The check, then serving (with a watch that offers each change of the connection's path to
  // `paths`, dropping it when the channel is full) or the close. A refusal is returned as the
  // error; it concerns this connection only.
  asio::awaitable<Result<void>> accept(net::Connection connection) override;
  // Shuts the blob protocol down, which shuts the share's store down; failures are logged.
  asio::awaitable<void> shutdown() override;

private:
  std::shared_ptr<blobs::BlobsProtocol> blobs_;
  mpsc::Sender<bool> paths_;  // capacity 8, read by the share loop; true = direct
  std::shared_ptr<const std::vector<std::string>> to_;  // empty: anyone with the ticket
  std::string hash_;  // the root hash, 64 lowercase hexadecimal characters
  Executor executor_;
};

// What one served request still has to send.
struct ProgressReport {
  uint64_t connection = 0;
  uint64_t request = 0;
  uint64_t remaining = 0;
  // Set instead of a count when the request ended because this blob's stored data no longer
  // matches its hash: the shared file was changed after it was fingerprinted.
  std::optional<blobs::Hash> changed{};
  friend bool operator==(const ProgressReport&, const ProgressReport&) = default;
};

// Follows one get request's update stream and sends what it still has to send to `progress`:
// once at the start, at every progress update, and 0 when it completes. `sizes` holds one size
// per blob index of the collection (0 for the hash sequence and the names), so only file data
// counts; a request for no file data reports nothing. A request that ended because a blob's stored
// data changed reports that blob. Ends when the update stream ends; a closed
// progress channel only loses the reports.
asio::awaitable<void> track(std::shared_ptr<const std::vector<uint64_t>> sizes, mpsc::Sender<ProgressReport> progress,
                            uint64_t connection, uint64_t request, blobs::ChunkRangesSeq ranges,
                            mpsc::Receiver<blobs::provider::events::RequestUpdate> updates);

}  // namespace kivo::transfer
