#pragma once
// Suspended operations of the QUIC layer. An application call (read, write, accept, ...) runs
// its attempt on the endpoint's strand; when the state cannot satisfy it yet, the operation is
// parked with the object it waits on and retried whenever that object changes. Completion is
// always posted to the caller's executor, never run inline, so a caller never re-enters the
// QUIC state while it is being updated.
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "net/detail/common.hpp"

namespace kivo::net::detail {

class OpBase {
public:
  virtual ~OpBase() = default;
  // Tries to finish with the current state. True once the operation is done.
  virtual bool retry() = 0;
  bool done() const { return done_; }

protected:
  bool done_ = false;
};

template <class R, class Handler>
class Op final : public OpBase, public std::enable_shared_from_this<Op<R, Handler>> {
public:
  using Attempt = std::function<std::optional<R>()>;
  using Cancelled = R (*)();
  using Executor = asio::associated_executor_t<Handler, Strand>;
  using WorkExecutor = std::decay_t<decltype(asio::prefer(std::declval<Executor>(),
                                                          asio::execution::outstanding_work.tracked))>;

  Op(const Strand& strand, Handler handler, Attempt attempt, Cancelled cancelled)
      : strand_(strand), handler_(std::move(handler)), attempt_(std::move(attempt)), cancelled_(cancelled),
        work_(asio::prefer(asio::get_associated_executor(handler_, strand_),
                           asio::execution::outstanding_work.tracked)) {}

  // Hooks the caller's cancellation (a timeout or a race that another branch won) to the op.
  void connect_cancellation() {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (!slot.is_connected()) return;
    slot.assign([weak = this->weak_from_this(), strand = strand_](asio::cancellation_type) {
      asio::post(strand, [weak] {
        if (auto op = weak.lock()) op->complete(op->cancelled_());
      });
    });
  }

  bool retry() override {
    if (done_) return true;
    std::optional<R> r = attempt_();
    if (!r) return false;
    complete(std::move(*r));
    return true;
  }

  // Finishes the operation with `r` unless it is done already.
  void complete(R r) {
    if (done_) return;
    done_ = true;
    attempt_ = nullptr;  // releases what the attempt captured
    auto ex = asio::get_associated_executor(handler_, strand_);
    asio::post(ex, [h = std::move(handler_), r = std::move(r), work = std::move(work_)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(r));
    });
  }

private:
  Strand strand_;
  Handler handler_;
  Attempt attempt_;
  Cancelled cancelled_;
  WorkExecutor work_;  // keeps the caller's executor from running out of work
};

// Starts an operation whose result type is R: `attempt` runs on the strand at once and again on
// every retry; while it yields nothing, `park(op)` must keep the op where the next change of state
// retries it. `cancelled` makes the result of an operation the caller cancelled.
template <class R, class Token, class Attempt, class Park>
auto async_attempt(const Strand& strand, Token&& token, Attempt attempt, Park park, R (*cancelled)()) {
  return asio::async_initiate<Token, void(R)>(
      [strand, cancelled](auto handler, Attempt attempt, Park park) {
        using Handler = decltype(handler);
        asio::dispatch(strand, [strand, cancelled, h = std::move(handler), attempt = std::move(attempt),
                                park = std::move(park)]() mutable {
          auto op = std::make_shared<Op<R, Handler>>(strand, std::move(h), std::move(attempt), cancelled);
          if (op->retry()) return;
          op->connect_cancellation();
          park(std::static_pointer_cast<OpBase>(op));
        });
      },
      token, std::move(attempt), std::move(park));
}

// Retries every parked op in `ops` (oldest first) and drops the finished ones.
template <class Container>
void retry_all(Container& ops) {
  for (auto it = ops.begin(); it != ops.end();) {
    auto op = *it;  // keeps the op alive while it runs
    if (op->retry()) it = ops.erase(it);
    else ++it;
  }
}

}  // namespace kivo::net::detail
