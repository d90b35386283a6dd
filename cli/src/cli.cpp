/*
 * Defines the command line with CLI11 and turns the arguments into either a command to run or a
 * text with an exit status. Options write into local variables during the parse; afterwards the
 * subcommand that was given decides which of them go into the result. Nothing is printed here:
 * help, version and usage errors go back to the caller as a ParseExit.
 */
#include "cli/src/cli.hpp"

#include <CLI/CLI.hpp>

#include <sstream>

namespace kivo::cli {

namespace {

constexpr const char* version = "1.0.1";

ParseExit usage_error(const CLI::App& app, const std::string& message) {
  return ParseExit{2, "", "error: " + message + "\n\nFor more information, try '--help'.\n"};
}

}  // namespace

std::variant<Cli, ParseExit> parse(int argc, const char* const* argv) {
  CLI::App app{"Fast, end-to-end encrypted file and folder transfer", "kivotransfer"};
  app.set_version_flag("-V,--version", version);
  app.require_subcommand(1);
  app.fallthrough();  // "-v" is accepted after the subcommand name too

  // The options below hold references to cli, send, ticket_text and relay, so these locals must
  // stay alive until app.parse has returned.
  Cli cli;
  app.add_flag("-v,--verbose", cli.verbose,
               "Print the connection log on stderr (relay, hole punching, which path the data takes)");

  Send send;
  auto* send_cmd = app.add_subcommand("send", "Share a file or folder and print a ticket for the receiver");
  send_cmd->add_option("path", send.path, "The file or folder to share")->required()->type_name("PATH");
  // Each "--to" takes exactly one value, so a path after it is not swallowed, and TakeAll keeps
  // the repeats: "--to a,b --to c file" gives "a,b" and "c" with path "file". Commas are not split
  // here.
  send_cmd
      ->add_option("--to", send.to,
                   "Only these accounts may download (emails, comma-separated or repeated); by default anyone with "
                   "the ticket")
      ->type_name("EMAILS")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  std::string ticket_text;
  bool relay = false;
  auto* receive_cmd = app.add_subcommand("receive", "Download a ticket's files into the current directory");
  receive_cmd->add_option("ticket", ticket_text, "The ticket the sender got")
      ->required()
      ->type_name("TICKET")
      ->check(
          [](const std::string& text) {
            // A CLI11 check returns an empty string to accept and a message to refuse. It only
            // judges the text, which is why the ticket is parsed again below to get its value.
            auto ticket = blobs::BlobTicket::parse(text);
            return ticket ? std::string() : ticket.error().report();
          },
          "TICKET");
  receive_cmd->add_flag("--relay", relay,
                        "If the computers can't connect directly, send the data through the relay (much slower: the "
                        "networking provider's free relay carries about 1 MB/s)");

  auto* login_cmd = app.add_subcommand(
      "login",
      "Sign in or create a free account through the browser. Sending and receiving need one; signing in to the app "
      "signs in here too");
  auto* account_cmd = app.add_subcommand("account", "Show the signed-in account and this month's use");
  auto* logout_cmd = app.add_subcommand("logout", "Sign out on this computer");

  // Answered before the parse, which would report the missing subcommand as an error instead of
  // showing the whole help.
  if (argc <= 1) return ParseExit{2, "", app.help()};

  // CLI11's help and version exceptions derive from ParseError, so their handlers must come first;
  // otherwise asking for help would end as a usage error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Help of the subcommand that was named, if any.
    const CLI::App* target = &app;
    // Only subcommands met in the parse are listed here, so "send --help" shows the help of send
    // and a bare "--help" that of the program.
    for (const auto* sub : app.get_subcommands()) target = sub;
    return ParseExit{0, target->help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, app.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::CallForVersion&) {
    return ParseExit{0, std::string(version) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(app, e.what());
  }

  // A default Cli already holds an empty Send, so a subcommand missing from this chain must end in
  // the error and not fall through to the return.
  if (send_cmd->parsed()) cli.command = send;
  else if (receive_cmd->parsed()) {
    auto ticket = blobs::BlobTicket::parse(ticket_text);
    if (!ticket) return usage_error(app, ticket.error().report());
    cli.command = Receive{std::move(*ticket), relay};
  }
  else if (login_cmd->parsed()) cli.command = Login{};
  else if (account_cmd->parsed()) cli.command = Account{};
  else if (logout_cmd->parsed()) cli.command = Logout{};
  else return usage_error(app, "a subcommand is required but one was not provided");
  return cli;
}

}  // namespace kivo::cli
