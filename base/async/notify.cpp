#include "base/async/notify.hpp"

namespace kivo {

struct Notify::Shared {
  std::mutex mutex;
  detail::WaitList waiters;  // the node of every Notified not notified yet, oldest first
  bool permit = false;       // a notify_one that found nobody waiting
};

// One waiter. Everything here is guarded by the notifier's mutex.
struct Notified::State final : detail::Waker {
  std::shared_ptr<Notify::Shared> shared;
  detail::WaitNode node;  // in shared->waiters until notified; its waker is this state
  bool notified = false;
  bool by_one = false;    // notified by notify_one, whose wake-up must reach somebody
  bool consumed = false;  // the owner has seen the notification
  detail::WaitNode* select_node = nullptr;  // the select currently waiting on this waiter

  void wake() noexcept override {
    notified = true;
    if (select_node) select_node->waker->wake();
  }
};

namespace {

// With the lock held: gives one notify_one wake-up to the oldest waiter, or keeps it as the permit.
void wake_one_or_keep(Notify::Shared& s) {
  detail::WaitNode* n = s.waiters.pop_front();
  if (!n) {
    s.permit = true;
    return;
  }
  auto* waiter = static_cast<Notified::State*>(n->waker);
  waiter->by_one = true;
  waiter->wake();
}

}  // namespace

Notify::Notify() : shared_(std::make_shared<Shared>()) {}

void Notify::notify_waiters() {
  std::lock_guard lock(shared_->mutex);
  shared_->waiters.wake_all();
}

void Notify::notify_one() {
  std::lock_guard lock(shared_->mutex);
  wake_one_or_keep(*shared_);
}

Notified Notify::notified() const {
  auto state = std::make_unique<Notified::State>();
  state->shared = shared_;
  state->node.waker = state.get();
  std::lock_guard lock(shared_->mutex);
  if (shared_->permit) {
    shared_->permit = false;
    state->notified = true;
    state->by_one = true;
  } else {
    shared_->waiters.push(state->node);
  }
  return Notified(std::move(state));
}

asio::awaitable<void> Notify::wait() const {
  Notified n = notified();
  co_await n.wait();
}

Notified::Notified(std::unique_ptr<State> state) : state_(std::move(state)) {}
Notified::Notified(Notified&&) noexcept = default;

Notified& Notified::operator=(Notified&& o) noexcept {
  if (this != &o) {
    Notified dropped(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

Notified::~Notified() {
  if (!state_) return;
  std::lock_guard lock(state_->shared->mutex);
  state_->shared->waiters.remove(state_->node);
  // A notify_one wake-up that nobody used goes to the next waiter instead of being lost.
  if (state_->notified && state_->by_one && !state_->consumed) wake_one_or_keep(*state_->shared);
}

asio::awaitable<void> Notified::wait() {
  co_await detail::wait_one(*this);
}

bool Notified::is_notified() const {
  std::lock_guard lock(state_->shared->mutex);
  return state_->notified;
}

std::optional<Notified::select_type> Notified::select_poll() {
  std::lock_guard lock(state_->shared->mutex);
  if (!state_->notified) return std::nullopt;
  state_->consumed = true;
  return select_type();
}

bool Notified::select_register(detail::WaitNode& n, const Executor&) {
  std::lock_guard lock(state_->shared->mutex);
  if (state_->notified) return true;
  state_->select_node = &n;
  return false;
}

void Notified::select_unregister(detail::WaitNode& n) {
  std::lock_guard lock(state_->shared->mutex);
  if (state_->select_node == &n) state_->select_node = nullptr;
}

}  // namespace kivo
