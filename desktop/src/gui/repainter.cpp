/*
 * Merges repaint requests into one flag and one earliest deadline, both guarded by the mutex.
 * Requests call wake_ after unlocking, so it may use this object without deadlock.
 */
#include "desktop/src/gui/shell.hpp"

namespace kivo::gui {

void Repainter::request() {
  {
    std::lock_guard lock(mutex_);
    now_ = true;
  }
  if (wake_) wake_();
}

void Repainter::request_after(Clock::duration delay) {
  const Clock::time_point at = Clock::now() + delay;
  bool earlier = false;
  {
    std::lock_guard lock(mutex_);
    if (!deadline_ || at < *deadline_) {
      deadline_ = at;
      earlier = true;
    }
  }
  // Only a deadline that moved earlier changes how long the shell may sleep.
  if (earlier && wake_) wake_();
}

// Consumes what is due; a deadline still ahead survives an immediate repaint.
bool Repainter::take_due(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  bool due = now_;
  now_ = false;
  if (deadline_ && *deadline_ <= now) {
    deadline_.reset();
    due = true;
  }
  return due;
}

std::optional<Repainter::Clock::time_point> Repainter::next_deadline() const {
  std::lock_guard lock(mutex_);
  // A pending immediate request counts as a deadline of now.
  if (now_) return Clock::now();
  return deadline_;
}

}  // namespace kivo::gui
