#include "cli/src/transfer_commands.hpp"

#include "base/error.hpp"
#include "cli/src/progress_bar.hpp"
#include "cli/src/transfer_output.hpp"
#include "transfer/src/account/account.hpp"

#include <iostream>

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

// Until the library's share and receive are in this build, the commands end here, after their
// argument checks. Wiring them: hand the arguments on, with kivo::ctrl_c() as the stop signal
// and, for the receive, the relay switch and a fresh retry-now signal.
asio::awaitable<Outcome<void>> run_share(std::vector<fs::path> paths, std::vector<std::string> allow_list,
                                         transfer::EventCallback callback) {
  co_return fail("sending isn't available in this build yet");
}

asio::awaitable<Outcome<fs::path>> run_receive(blobs::BlobTicket ticket, fs::path destination, bool relay,
                                               transfer::EventCallback callback) {
  co_return fail("receiving isn't available in this build yet");
}

}  // namespace kivo::cli
