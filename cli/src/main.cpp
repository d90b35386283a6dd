// The `kivo` command-line program: build the runtime, then on it parse, switch on the connection
// log when asked, check the account before sending or receiving, run the command, and end with
// its status.
#include "base/async/runtime.hpp"
#include "cli/src/account_commands.hpp"
#include "cli/src/cli.hpp"
#include "cli/src/transfer_commands.hpp"
#include "transfer/src/account/account.hpp"
#include "transfer/src/lib/settings.hpp"

#include <iostream>

namespace kivo {

namespace {

// Sending and receiving need a signed-in account; the service says whether the token holds.
asio::awaitable<Outcome<void>> account_gate() {
  auto current = co_await transfer::account::account();
  if (!current) co_return std::unexpected(current.error());
  if (!*current)
    co_return fail("Kivo Transfer needs a free account: run `kivo login`, or sign in to the Kivo Transfer app");
  co_return Outcome<void>();
}

asio::awaitable<Outcome<void>> run_command(const cli::Cli& cli) {
  const cli::CliCommand& command = cli.command;
  if (auto* send = std::get_if<cli::Send>(&command)) {
    auto gate = co_await account_gate();
    if (!gate) co_return gate;
    auto sent = co_await cli::send(*send, cli.verbose);
    co_return sent;
  }
  if (auto* receive = std::get_if<cli::Receive>(&command)) {
    auto gate = co_await account_gate();
    if (!gate) co_return gate;
    auto received = co_await cli::receive(*receive, cli.verbose);
    co_return received;
  }
  if (std::holds_alternative<cli::Login>(command)) co_return co_await cli::login(std::cout);
  if (std::holds_alternative<cli::Account>(command)) co_return co_await cli::account(std::cout);
  co_return co_await cli::logout(std::cout);
}

// The program body; returns the exit status.
asio::awaitable<int> body(int argc, char** argv) {
  auto parsed = cli::parse(argc, argv);
  if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    std::cout << exit->out << std::flush;
    std::cerr << exit->err << std::flush;
    co_return exit->status;
  }
  const cli::Cli& cli = std::get<cli::Cli>(parsed);
  // Nothing is logged unless the connection log is asked for; the terminal belongs to the command.
  if (cli.verbose) transfer::verbose();

  auto result = co_await run_command(cli);
  if (!result) {
    std::cerr << "Error: " << result.error().report_multiline() << std::endl;
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto runtime = Runtime::create();
  if (!runtime) {
    std::cerr << "Failed building the Runtime: " << runtime.error().report() << std::endl;
    return 101;
  }
  return runtime->block_on(body(argc, argv));
}

}  // namespace kivo

int main(int argc, char** argv) { return kivo::main(argc, argv); }
