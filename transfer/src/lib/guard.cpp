/*
 * Asks the account service about each connecting receiver, then closes the connection or hands it
 * to the blob protocol while a second task watches its network path. `Watched::accept` moves this
 * work onto its own executor, where `may_receive` gets the verdict and `refusal` turns it into a
 * close code or permission to serve. `track` stands apart from that gate: it turns one request's
 * update stream into counts of file bytes still to send.
 */
#include "transfer/src/lib/guard.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base/async/task.hpp"
#include "transfer/src/account/client.hpp"
#include "transfer/src/account/token.hpp"
#include "transfer/src/lib/bytes_below.hpp"
#include "transfer/src/lib/path_checks.hpp"

namespace kivo::transfer {

namespace {

// A missing key, a body that is no object, or a non-boolean value such as 1 or "true" counts as
// false, so a malformed answer cannot become `Allowed`.
bool is_true(const account::Json& body, const char* key) {
  if (!body.is_object()) return false;
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

asio::awaitable<Outcome<Verdict>> may_receive(std::string endpoint, std::string hash, std::vector<std::string> to) {
  auto token = account::token();
  if (!token) co_return fail("sign in to send");
  account::Json body = {{"endpoint", std::move(endpoint)}, {"hash", std::move(hash)}, {"emails", std::move(to)}};
  std::string path = "/api/receivers/check";
  std::optional<account::Json> request = std::move(body);
  auto answer = co_await account::call(std::move(path), std::move(token), std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status != 200) co_return fail(account::server_answered(*answer));
  // "allowed" wins when both flags are true; a 200 answer with neither flag true is a refusal.
  if (is_true(answer->body, "allowed")) co_return Verdict::Allowed;
  if (is_true(answer->body, "limit")) co_return Verdict::OverLimit;
  co_return Verdict::Refused;
}

std::optional<Refusal> refusal(const Outcome<Verdict>& check, bool listed) {
  // A failed check holds no verdict, so this branch must return before `*check` is read.
  if (!check) {
    if (listed) return Refusal{0, "the sender couldn't check who may download"};
    return std::nullopt;
  }
  switch (*check) {
    case Verdict::Allowed: return std::nullopt;
    case Verdict::OverLimit: return Refusal{402, "the receiver's account has received all it may this month"};
    case Verdict::Refused:
      if (listed) return Refusal{403, "not on the sender's list"};
      return Refusal{0, "the receiver isn't signed in"};
  }
  return std::nullopt;
}

std::string Watched::debug() const {
  std::string to = "[";
  for (size_t i = 0; i < to_->size(); ++i) to += (i ? ", \"" : "\"") + (*to_)[i] + "\"";
  to += "]";
  return "Watched { blobs: " + blobs_->debug() + ", paths: Sender { .. }, to: " + to + ", hash: \"" + hash_ + "\" }";
}

namespace {

// Aborts a task when the scope ends, however it ends.
struct AbortOnExit {
  // A reference, so the handle must be declared before this object and outlive it.
  JoinHandle<void>& task;
  ~AbortOnExit() { task.abort(); }
};

asio::awaitable<Result<void>> guard_connection(std::shared_ptr<blobs::BlobsProtocol> blobs, mpsc::Sender<bool> paths,
                                               std::shared_ptr<const std::vector<std::string>> allowed,
                                               std::string hash, net::Connection connection) {
  std::string remote = connection.remote_id().to_string();
  // A copy, because `may_receive` consumes its list while the shared one serves other connections
  // and is read again below.
  std::vector<std::string> to = *allowed;
  auto check = co_await may_receive(std::move(remote), std::move(hash), std::move(to));
  if (auto refused = refusal(check, !allowed->empty())) {
    connection.close(refused->code, refused->reason);
    // With a verdict the reason is the whole error; after a failed check, the check's error stays
    // underneath as the cause.
    Error error = check ? Error::msg(refused->reason) : Error(check.error()).context(refused->reason);
    co_return std::unexpected(error.any());
  }
  // The path watch runs beside the serving and goes with it.
  auto ex = co_await asio::this_coro::executor;
  std::function<void(bool)> offer = [paths](bool direct) mutable { (void)paths.try_send(direct); };
  // The watch gets its own copy of the connection, taken before `accept` below moves the original
  // away.
  auto watching = report_paths(connection, std::move(offer));
  JoinHandle<void> watch = spawn(ex, std::move(watching));
  AbortOnExit stop_watch{watch};
  auto served = co_await blobs->accept(std::move(connection));
  // `report_paths` never returns by itself, so joining without this abort would wait forever.
  watch.abort();
  auto watched = co_await watch.join();
  (void)watched;
  co_return served;
}

}  // namespace

asio::awaitable<Result<void>> Watched::accept(net::Connection connection) {
  // The router's connection tasks are not tasks of our async kit, which the serving side and
  // the service client need: the guard runs as a task of the share's runtime.
  auto guarding = guard_connection(blobs_, paths_, to_, hash_, std::move(connection));
  JoinHandle<Result<void>> task = spawn(executor_, std::move(guarding));
  auto joined = co_await task.join();
  // The outer result tells whether the task ran to its end; the inner one, returned below, is the
  // guard's own success or refusal.
  if (!joined) co_return std::unexpected(AnyError::msg("the receiver guard failed: " + joined.error().message()));
  co_return std::move(*joined);
}

asio::awaitable<void> Watched::shutdown() {
  // Called from the router's own task, which is not one of our kit's: on the share's runtime.
  auto stopping = blobs_->shutdown();
  JoinHandle<void> task = spawn(executor_, std::move(stopping));
  auto joined = co_await task.join();
  (void)joined;
}

asio::awaitable<void> track(std::shared_ptr<const std::vector<uint64_t>> sizes, mpsc::Sender<ProgressReport> progress,
                            uint64_t connection, uint64_t request, blobs::ChunkRangesSeq ranges,
                            mpsc::Receiver<blobs::provider::events::RequestUpdate> updates) {
  using Update = blobs::provider::events::RequestUpdate;
  const size_t n = sizes->size();
  // File bytes requested per blob. For sizes {0, 0, 4096, 2048} requested whole, `total` is 6144;
  // progress to offset 1024 in blob 3 gives 4096 + 1024 sent, so 1024 remain.
  std::vector<uint64_t> wanted(n);
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    wanted[i] = bytes_below(ranges[i], (*sizes)[i]);
    total += wanted[i];
  }
  // A closed channel (the share loop has ended) only loses the reports.
  auto report = [&](uint64_t remaining) -> asio::awaitable<void> {
    ProgressReport r{.connection = connection, .request = request, .remaining = remaining};
    auto sent = co_await progress.send(r);
    (void)sent;
  };
  if (total > 0) co_await report(total);
  uint64_t index = 0, below = 0;
  for (;;) {
    auto update = co_await updates.recv();
    // Only the end of the stream stops the loop; a completed or aborted request keeps reading
    // until then.
    if (!update) break;
    if (const auto* started = update->get_if<Update::Started>()) {
      index = started->index;
      below = 0;
      // Summed afresh from the index, so skipped blobs need no updates of their own; the cap at
      // `n` keeps an index past the table from reading outside `wanted`.
      for (uint64_t i = 0; i < std::min<uint64_t>(index, n); ++i) below += wanted[i];
    } else if (const auto* step = update->get_if<Update::Progress>()) {
      if (total == 0) continue;
      // The current blob counts at most its size in the table: the hash sequence and the names
      // (size 0 there) are not file data, however many bytes of them go out.
      uint64_t size = index < n ? (*sizes)[index] : 0;
      uint64_t sent = below + bytes_below(ranges[index], std::min(step->end_offset, size));
      // The comparison keeps the unsigned subtraction from wrapping.
      co_await report(sent >= total ? 0 : total - sent);
    } else if (update->get_if<Update::Completed>()) {
      if (total > 0) co_await report(0);
    } else if (const auto* aborted = update->get_if<Update::Aborted>(); aborted && aborted->changed) {
      // Sent even when `total` is 0, unlike the counts; an abort without a changed blob reports
      // nothing.
      ProgressReport r{connection, request, 0, aborted->changed};
      auto sent = co_await progress.send(r);
      (void)sent;
    }
  }
}

}  // namespace kivo::transfer
