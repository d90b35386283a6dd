#pragma once
// `kivo send` and `kivo receive`, after the entry's account gate. They show the share's and the
// download's progress on standard error and their results on standard output (see
// transfer_output.hpp), and return a failure for the entry to print.
#include "base/async/task.hpp"
#include "base/error_chain.hpp"
#include "cli/src/cli.hpp"
#include "transfer/src/lib/events.hpp"

#include <filesystem>
#include <vector>

namespace kivo::cli {

asio::awaitable<Outcome<void>> send(const Send& command, bool verbose);
asio::awaitable<Outcome<void>> receive(const Receive& command, bool verbose);

// The two calls into the transfer library's operations, each running until the transfer ends
// or the interrupt key stops it (the share then ends without error, the receive with its
// resume error). They are the only place the commands reach the library's share and receive.
asio::awaitable<Outcome<void>> run_share(std::vector<std::filesystem::path> paths, std::vector<std::string> allow_list,
                                         transfer::EventCallback callback);
asio::awaitable<Outcome<std::filesystem::path>> run_receive(blobs::BlobTicket ticket, std::filesystem::path destination,
                                                            bool relay, transfer::EventCallback callback);

}  // namespace kivo::cli
