#pragma once
// The state of one QUIC stream, shared by the connection (which feeds it from ngtcp2's
// callbacks) and the application's stream handles (whose operations park here). Touched only on
// the endpoint's strand.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <ngtcp2/ngtcp2.h>

#include "base/bytes.hpp"
#include "net/detail/byte_queue.hpp"
#include "net/detail/pending_op.hpp"
#include "net/error.hpp"

namespace kivo::net::detail {

class ConnectionState;

class StreamState : public std::enable_shared_from_this<StreamState> {
public:
  explicit StreamState(int64_t id) : id(id) {}

  const int64_t id;
  // The connection; null once it has ended, and then `lost` says why.
  ConnectionState* conn = nullptr;
  std::optional<ConnectionError> lost;

  // ---- sending half
  // Data not yet acknowledged: tx.front() starts at stream offset `tx_base`. ngtcp2 keeps
  // pointers into these buffers for retransmission, so they stay until acknowledged, until the
  // stream closes, or until we reset it.
  std::deque<Bytes> tx;
  uint64_t tx_base = 0;
  uint64_t tx_acked = 0;    // offset up to which the peer acknowledged
  uint64_t tx_written = 0;  // offset up to which ngtcp2 took the data
  uint64_t tx_queued = 0;   // offset of the end of the data written by the application
  size_t cursor_index = 0;  // the element of `tx` holding `tx_written`
  size_t cursor_offset = 0; // and the position in it
  uint64_t window_held = 0; // bytes counted against the connection's send window
  bool fin_requested = false;
  bool fin_sent = false;
  bool in_send_list = false;
  bool flow_blocked = false;  // the peer's stream window is closed
  std::optional<uint64_t> reset_sent;   // we reset the sending half with this code
  bool stopped = false;                 // the peer stopped reading (write side shut by ngtcp2)
  std::optional<uint64_t> stop_code;    // its code, once ngtcp2 told us (at stream close)

  // ---- receiving half
  ByteQueue rx;
  bool rx_fin = false;                     // the peer's end of data has arrived
  std::optional<uint64_t> reset_received;  // the peer reset its sending half with this code
  bool stopped_locally = false;            // we stopped reading

  bool closed = false;  // ngtcp2 has forgotten the stream
  bool dirty = false;   // queued for its parked operations to be retried

  // ---- parked operations
  std::shared_ptr<OpBase> reader;
  std::shared_ptr<OpBase> writer;
  std::shared_ptr<OpBase> stop_waiter;

  bool send_terminated() const { return reset_sent || stopped || lost; }
  bool has_unsent() const {
    return !send_terminated() && !flow_blocked && (tx_written < tx_queued || (fin_requested && !fin_sent));
  }
  bool send_complete() const { return fin_sent && tx_acked == tx_queued; }
  bool recv_ended() const { return (rx_fin && rx.empty()) || reset_received || stopped_locally || lost; }

  // The I/O error for an operation on the sending half that cannot go on, or nullopt.
  std::optional<io::Error> send_error() const;
  std::optional<io::Error> recv_error() const;

  // Fills `vecs` with unsent data from `tx_written` on, stopping once `want` bytes are covered
  // (ngtcp2 walks every vector it is given); returns the count and sets `total`.
  size_t fill_vecs(ngtcp2_vec* vecs, size_t max, uint64_t want, uint64_t& total) const;
  // ngtcp2 took `n` more bytes.
  void advance_written(uint64_t n);
  // The peer acknowledged [offset, offset + len). Returns the bytes that left the window.
  uint64_t on_acked(uint64_t offset, uint64_t len);
  // Forgets all unacknowledged data (the stream is reset or closed). Returns the bytes that left
  // the window.
  uint64_t drop_tx();
  // Gives back the window share without freeing the buffers ngtcp2 may still point at.
  uint64_t release_window();

  // Retries every parked operation.
  void retry_ops();
};

}  // namespace kivo::net::detail
