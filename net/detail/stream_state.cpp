/*
 * Keeps the books for a stream's outgoing buffers and turns its end states into I/O errors.
 * fill_vecs() offers data from a cursor, advance_written() moves that cursor, and on_acked() frees
 * buffers behind it. The methods that return a byte count report window share given up, and
 * window_held shrinks with it so no byte is returned twice.
 */
#include "net/detail/stream_state.hpp"

namespace kivo::net::detail {

std::optional<io::Error> StreamState::send_error() const {
  if (lost) return StreamError::lost(*lost).to_io();
  if (stopped) return StreamError::stopped(stop_code).to_io();
  if (reset_sent) return StreamError::closed().to_io();
  return std::nullopt;
}

std::optional<io::Error> StreamState::recv_error() const {
  if (reset_received) return StreamError::reset(*reset_received).to_io();
  if (stopped_locally) return StreamError::closed().to_io();
  // After the peer's end of data has arrived, losing the connection is no error for the reader.
  if (lost && !(rx_fin)) return StreamError::lost(*lost).to_io();
  return std::nullopt;
}

// Leaves the cursor alone and does not trim the last vector, so `total` may exceed `want`. With
// buffers of 1000 and 500 bytes, offset 200 and `want` 900, it yields 800 + 500 = 1300.
size_t StreamState::fill_vecs(ngtcp2_vec* vecs, size_t max, uint64_t want, uint64_t& total) const {
  total = 0;
  size_t n = 0;
  size_t index = cursor_index;
  size_t offset = cursor_offset;
  while (n < max && index < tx.size() && total < want) {
    const Bytes& b = tx[index];
    if (offset < b.size()) {
      vecs[n].base = const_cast<uint8_t*>(b.data() + offset);
      vecs[n].len = b.size() - offset;
      total += vecs[n].len;
      ++n;
    }
    ++index;
    offset = 0;
  }
  return n;
}

void StreamState::advance_written(uint64_t n) {
  tx_written += n;
  // With the same buffers and offset, n = 900 uses up the 800 left in the first and stops at
  // offset 100 in the second.
  while (n > 0 && cursor_index < tx.size()) {
    size_t left = tx[cursor_index].size() - cursor_offset;
    if (n < left) {
      cursor_offset += n;
      return;
    }
    n -= left;
    ++cursor_index;
    cursor_offset = 0;
  }
}

uint64_t StreamState::on_acked(uint64_t offset, uint64_t len) {
  uint64_t end = offset + len;
  if (end <= tx_acked) return 0;
  uint64_t newly = end - tx_acked;
  tx_acked = end;
  // Free every buffer that lies wholly below the acknowledged offset.
  while (!tx.empty() && tx_base + tx.front().size() <= tx_acked && cursor_index > 0) {
    // Removing the front shifts every index down by one, so the cursor must follow; the loop's
    // test of cursor_index keeps it from going below zero.
    tx_base += tx.front().size();
    tx.pop_front();
    --cursor_index;
  }
  // Capped because release_window() may have given the share back already.
  uint64_t freed = std::min(newly, window_held);
  window_held -= freed;
  return freed;
}

uint64_t StreamState::drop_tx() {
  uint64_t freed = window_held;
  window_held = 0;
  tx.clear();
  // Moving both offsets to the end leaves no data counted as unsent; tx_acked stays, so dropped
  // data does not pass as acknowledged.
  tx_base = tx_queued;
  tx_written = tx_queued;
  cursor_index = 0;
  cursor_offset = 0;
  return freed;
}

uint64_t StreamState::release_window() {
  uint64_t freed = window_held;
  window_held = 0;
  return freed;
}

// Each slot is cleared only if it still holds the op that finished, so one parked there meanwhile
// is kept.
void StreamState::retry_ops() {
  // Copies keep each op alive while it runs; an op that finishes leaves its slot.
  if (auto op = reader; op && op->retry() && reader == op) reader.reset();
  if (auto op = writer; op && op->retry() && writer == op) writer.reset();
  if (auto op = stop_waiter; op && op->retry() && stop_waiter == op) stop_waiter.reset();
}

}  // namespace kivo::net::detail
