#pragma once
// The serving side of one connection of the blob protocol: announce it to the event consumer,
// then serve every bidirectional stream the peer opens on a task of its own, one request per
// stream, until the connection ends; then report it closed.
#include <boost/asio/awaitable.hpp>

#include "blobs/src/api/store.hpp"
#include "blobs/src/provider/events.hpp"
#include "net/connection.hpp"

namespace kivo::blobs::provider {

// Returns when the connection is over (closed by either side, lost, or refused by the consumer:
// then closed with the refusal's code and reason, without a ConnectionClosed event). Stream tasks
// are not waited for; they end with their requests. The connection's id in every event is its
// `stable_id`.
asio::awaitable<void> handle_connection(net::Connection connection, api::Store store, events::EventSender events);

}  // namespace kivo::blobs::provider
