// The desktop program's link to the transfer library's share and receive.
//
// The library's share and receive entry points are not part of this build yet; until they are,
// each call ends at once with a plain error, so a transfer started from the window still ends
// with its one `Update::Finished` and shows as failed.
#include "desktop/src/gui/transfer_calls.hpp"

namespace kivo::gui {

namespace {

asio::awaitable<Outcome<void>> share_unavailable(std::vector<std::filesystem::path>, std::optional<std::string>,
                                                 std::vector<std::string>, transfer::EventCallback,
                                                 transfer::StopSignal) {
  co_return fail("sharing isn't available in this build");
}

asio::awaitable<Outcome<std::filesystem::path>> receive_unavailable(blobs::BlobTicket, std::filesystem::path,
                                                                    std::shared_ptr<std::atomic<bool>>, Notify,
                                                                    transfer::EventCallback, transfer::StopSignal) {
  co_return fail("receiving isn't available in this build");
}

}  // namespace

TransferCalls library_calls() { return {.send = share_unavailable, .receive = receive_unavailable}; }

}  // namespace kivo::gui
