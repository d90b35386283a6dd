// The desktop program's link to the transfer library's share and receive. The wrappers take
// their arguments by value so that they live in the coroutine for the whole transfer.
#include "desktop/src/gui/transfer_calls.hpp"

#include "transfer/src/lib/receive.hpp"
#include "transfer/src/lib/share.hpp"

namespace kivo::gui {

namespace {

asio::awaitable<Outcome<void>> library_send(std::vector<std::filesystem::path> paths, std::optional<std::string> name,
                                            std::vector<std::string> to, transfer::EventCallback callback,
                                            transfer::StopSignal stop) {
  auto shared = co_await transfer::send(std::move(paths), std::move(name), std::move(to), std::move(callback),
                                        std::move(stop));
  co_return shared;
}

asio::awaitable<Outcome<std::filesystem::path>> library_receive(blobs::BlobTicket ticket, std::filesystem::path dest,
                                                                std::shared_ptr<std::atomic<bool>> relay,
                                                                Notify retry_now, transfer::EventCallback callback,
                                                                transfer::StopSignal stop) {
  auto saved = co_await transfer::receive(ticket, dest, std::move(relay), std::move(retry_now), std::move(callback),
                                          std::move(stop));
  co_return saved;
}

}  // namespace

TransferCalls library_calls() { return {.send = library_send, .receive = library_receive}; }

}  // namespace kivo::gui
