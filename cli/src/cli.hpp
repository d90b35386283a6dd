#pragma once
// The `kivo` command line: its definition, and parsing the process arguments into a `Cli`.
#include "blobs/src/ticket.hpp"

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace kivo::cli {

struct Send {
  std::filesystem::path path;  // not examined here: the share tests it when it starts
  std::vector<std::string> to;  // every "--to" value, raw, in command-line order
};

struct Receive {
  blobs::BlobTicket ticket;  // read at parse time: a text that is no ticket is a usage error
  bool relay = false;
};

struct Login {};
struct Account {};
struct Logout {};

using CliCommand = std::variant<Send, Receive, Login, Account, Logout>;

struct Cli {
  bool verbose = false;
  CliCommand command;
};

// What parsing ends with when no command is to run: the text to show and the exit status
// (help 0 on stdout, version 0 on stdout, usage errors 2 on stderr).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Reads the process arguments (argv[0] names the program). Touches nothing but its arguments.
std::variant<Cli, ParseExit> parse(int argc, const char* const* argv);

}  // namespace kivo::cli
