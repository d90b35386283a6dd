// The `kivo` command-line program: parse, switch on the connection log when asked, check the
// account before sending or receiving, run the command, and end with its status.
#include "cli/src/account_commands.hpp"
#include "cli/src/cli.hpp"
#include "transfer/src/account/account.hpp"
#include "transfer/src/lib/settings.hpp"

#include <spdlog/spdlog.h>

#include <iostream>

namespace kivo {

namespace {

template <class... F> struct Overloaded : F... {
  using F::operator()...;
};
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// Sending and receiving need a signed-in account; the service says whether the token holds.
Outcome<void> account_gate() {
  auto current = transfer::account::account();
  if (!current) return std::unexpected(current.error());
  if (!*current) return fail("Kivo Transfer needs a free account: run `kivo login`, or sign in to the Kivo Transfer app");
  return {};
}

Outcome<void> body(const cli::Cli& cli) {
  // Nothing is logged unless the connection log is asked for; the terminal belongs to the command.
  if (cli.verbose) transfer::verbose();
  else spdlog::set_level(spdlog::level::off);
  return std::visit(
      Overloaded{
          [&](const cli::Send&) -> Outcome<void> {
            if (auto gate = account_gate(); !gate) return gate;
            return fail("sending isn't available in this build yet");
          },
          [&](const cli::Receive&) -> Outcome<void> {
            if (auto gate = account_gate(); !gate) return gate;
            return fail("receiving isn't available in this build yet");
          },
          [&](const cli::Login&) { return cli::login(std::cout); },
          [&](const cli::Account&) { return cli::account(std::cout); },
          [&](const cli::Logout&) { return cli::logout(std::cout); },
      },
      cli.command);
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = cli::parse(argc, argv);
  if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    std::cout << exit->out << std::flush;
    std::cerr << exit->err << std::flush;
    return exit->status;
  }
  auto result = body(std::get<cli::Cli>(parsed));
  if (!result) {
    std::cerr << "Error: " << result.error().report_multiline() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace kivo

int main(int argc, char** argv) { return kivo::main(argc, argv); }
