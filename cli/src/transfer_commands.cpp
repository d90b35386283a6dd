#include "cli/src/transfer_commands.hpp"

#include "base/async/interrupt.hpp"
#include "base/async/notify.hpp"
#include "base/error.hpp"
#include "cli/src/progress_bar.hpp"
#include "cli/src/transfer_output.hpp"
#include "transfer/src/account/account.hpp"
#include "transfer/src/lib/receive.hpp"
#include "transfer/src/lib/share.hpp"

#include <atomic>
#include <iostream>
#include <memory>

namespace kivo::cli {

namespace fs = std::filesystem;

asio::awaitable<Outcome<void>> send(const Send& command, bool verbose) {
  // A bad address ends the command before anything is printed, hashed or registered.
  auto allowed = allow_list(command.to);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto shared_allowed = std::make_shared<const std::vector<std::string>>(*allowed);

  auto made = bar(hashing_template, verbose);
  if (!made) co_return std::unexpected(made.error());
  std::shared_ptr<ProgressBar> hashing = *made;

  std::vector<fs::path> paths{command.path};
  auto callback = share_event_handler(hashing, shared_allowed, std::cout);
  auto shared = co_await run_share(std::move(paths), *allowed, std::move(callback));
  if (!shared) {
    // Printed while the bar may still stand, above it, so that clearing the bar keeps it.
    share_failure_hint(*hashing, shared.error(), transfer::account::account_url());
    hashing->finish_and_clear();
    co_return std::unexpected(shared.error());
  }
  // Stopped by the interrupt key: nothing more to say.
  hashing->finish_and_clear();
  co_return Outcome<void>();
}

asio::awaitable<Outcome<void>> receive(const Receive& command, bool verbose) {
  auto made = bar(download_template, verbose);
  if (!made) co_return std::unexpected(made.error());
  std::shared_ptr<ProgressBar> download = *made;

  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) co_return std::unexpected(Error(io::Error::from_error_code(ec)));

  auto callback = receive_event_handler(download);
  auto saved = co_await run_receive(command.ticket, std::move(here), command.relay, std::move(callback));
  if (!saved) {
    // The bar goes before the entry prints the error; the lines above it stay.
    download->finish_and_clear();
    co_return std::unexpected(saved.error());
  }
  print_saved(*download, *saved, std::cout);
  co_return Outcome<void>();
}

// The two calls into the library. The interrupt key stops either: the share then ends without
// an error, the receive with "stopped by user" under its resume hint. The command line never
// asks for an early retry, so the receive's retry-now signal is never fired.
asio::awaitable<Outcome<void>> run_share(std::vector<fs::path> paths, std::vector<std::string> allow_list,
                                         transfer::EventCallback callback) {
  auto shared = co_await transfer::send(std::move(paths), std::nullopt, std::move(allow_list), std::move(callback),
                                        kivo::ctrl_c());
  co_return shared;
}

asio::awaitable<Outcome<fs::path>> run_receive(blobs::BlobTicket ticket, fs::path destination, bool relay,
                                               transfer::EventCallback callback) {
  auto relay_switch = std::make_shared<std::atomic<bool>>(relay);
  auto saved = co_await transfer::receive(ticket, destination, std::move(relay_switch), Notify(), std::move(callback),
                                          kivo::ctrl_c());
  co_return saved;
}

}  // namespace kivo::cli
