// The real `kivo` program against a real kivo-service: the command line, the account gate and
// the login, account and logout commands.
#include "blobs/src/ticket.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/process.hpp"
#include "tests/support/service_test.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

// Runs the built `kivo` binary as a child process and checks its exit status, standard output and
// standard error word for word or by prefix. The fixture points each run at a service address and
// a configuration directory through the environment, so runs share nothing but the token file and
// what the service remembers. A test puts the token file in the state it needs, runs a command,
// then looks at the output and at whether the token is still there. Where no request may be sent,
// a listener takes the service's place and reports whether it was contacted.
const std::string free_account_message =
    "Error: Kivo Transfer needs a free account: run `kivo login`, or sign in to the Kivo Transfer app\n";

// A whole ticket: the Ed25519 base point as endpoint id, any hash.
std::string some_ticket() {
  std::array<uint8_t, 32> id;
  id.fill(0x66);
  id[0] = 0x58;
  blobs::BlobTicket ticket(net::EndpointAddr(*net::EndpointId::from_bytes(id)), blobs::Hash::make("files"),
                           blobs::BlobFormat::HashSeq);
  return ticket.to_string();
}

class Kivo : public ServiceTest {
protected:
  // Suits commands that end by themselves. Each call is a new process, so a sign-in carries over
  // to the next call only through the token file.
  ProcessResult kivo(const std::vector<std::string>& args) { return run(binary_dir() / "kivo", args, env()); }
  // Both variables matter: one picks the service, the other keeps the token under the test's own
  // directory and away from the developer's real sign-in.
  EnvChanges env() const {
    return {{"KIVO_SERVICE", service_.url()}, {"XDG_CONFIG_HOME", (config_ / "config").string()}};
  }
  fs::path token_path() const { return config_ / "config" / "KivoTransfer" / "token"; }
  // Replaces any earlier token. The temporary stream closes at the end of its statement, so the
  // whole token is on disk before a command is started.
  void write_token(const std::string& token) {
    fs::create_directories(token_path().parent_path());
    std::ofstream(token_path()) << token;
  }
};

TEST_F(Kivo, CommandLineStatuses) {
  auto bare = kivo({});
  EXPECT_EQ(bare.status, 2) << bare.err;
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Usage:"), std::string::npos) << bare.err;
  EXPECT_NE(bare.err.find("login"), std::string::npos) << bare.err;

  auto version = kivo({"--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "1.0.1\n");

  auto help = kivo({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_NE(help.out.find("Fast, end-to-end encrypted file and folder transfer"), std::string::npos);

  // Status 2 marks a command line that can't be used, as opposed to status 1 for a valid command
  // that fails. `-v` is here because it names no command; next to one it is accepted.
  const std::vector<std::vector<std::string>> usage_errors = {
      {"--bogus"}, {"account", "--bogus"}, {"launch"}, {"send"}, {"receive"}, {"send", "x", "--to"}, {"-v"},
      {"receive", "nonsense"}, {"receive", "blobabc"},  // no whole ticket: refused before any request
  };
  for (const auto& args : usage_errors) {
    auto r = kivo(args);
    EXPECT_EQ(r.status, 2) << args.front();
    EXPECT_FALSE(r.err.empty()) << args.front();
    EXPECT_EQ(r.out, "") << args.front();
  }
}

TEST_F(Kivo, SendAndReceiveStopAtTheAccountGate) {
  // No token has been written yet, so these well-formed commands get past parsing and stop for
  // want of an account. The ticket has to be whole, or `receive` would end with status 2 instead.
  const std::vector<std::vector<std::string>> commands = {
      {"send", "somefile"}, {"send", "-v", "somefile", "--to", "a@b.co"}, {"receive", some_ticket()},
      {"-v", "receive", "--relay", some_ticket()}};
  for (const auto& args : commands) {
    auto r = kivo(args);
    EXPECT_EQ(r.status, 1) << args.front();
    EXPECT_EQ(r.err, free_account_message) << args.front();
    EXPECT_EQ(r.out, "");
  }
  // A token the service no longer takes is no account either, and is removed.
  write_token("stale");
  auto stale = kivo({"send", "somefile"});
  EXPECT_EQ(stale.status, 1) << stale.err;
  EXPECT_EQ(stale.err, free_account_message);
  EXPECT_FALSE(fs::exists(token_path()));
}

TEST_F(Kivo, LoginShowsTheCodeAndSignsInOnceConfirmed) {
  // `login` prints its code and then waits for the confirmation, so the test must read its output
  // while it is still running.
  Process login(binary_dir() / "kivo", {"login"}, env());
  auto first = login.read_line();
  ASSERT_TRUE(first);
  const std::string prefix = "to sign in, open this page and check it shows the code ";
  ASSERT_TRUE(first->starts_with(prefix) && first->ends_with(":")) << *first;
  // Cuts out what lies between the prefix and the final colon: for a 4-character code the line is
  // prefix + 5 long, and 5 - 1 leaves 4. The prefix ends in a space, so a line that passed the
  // check above is at least one longer and the subtraction can't wrap.
  const std::string code = first->substr(prefix.size(), first->size() - prefix.size() - 1);
  EXPECT_EQ(login.read_line(), "");
  EXPECT_EQ(login.read_line(), "  " + service_.url() + "/device?code=" + code);
  EXPECT_EQ(login.read_line(), "");

  admin("/admin/device/confirm", Json{{"user_code", code}, {"email", "dev@example.com"}});
  auto done = login.wait();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "signed in as dev@example.com\n");
  EXPECT_EQ(done.err, "");

  struct stat st{};
  ASSERT_EQ(::stat(token_path().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto shown = kivo({"account"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(shown.out.starts_with("dev@example.com · Free · ")) << shown.out;
}

TEST_F(Kivo, AccountShowsPlanUsageAndPage) {
  // 1ULL << 30 is 1073741824 bytes, shown as 1.00 GiB sent; the 0 after it is the amount received.
  write_token(account_token("ann@example.com", false, 1ULL << 30, 0));
  auto free = kivo({"account"});
  EXPECT_EQ(free.status, 0) << free.err;
  EXPECT_EQ(free.out, "ann@example.com · Free · 1.00 GiB sent, 0 B received, of 50.00 GiB each this month\n"
                      "manage it at " + service_.url() + "/account\n");

  write_token(account_token("pro@example.com", true));
  auto pro = kivo({"account"});
  EXPECT_EQ(pro.out, "pro@example.com · Pro · unlimited sending and receiving\nmanage it at " + service_.url() +
                         "/account\n");
}

TEST_F(Kivo, AccountWithARejectedTokenSignsOut) {
  write_token("made-up-token");
  auto r = kivo({"account"});
  // For `account`, being signed out is an answer and not a failure, so the status is 0 where
  // `send` with a refused token gives 1.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "not signed in; run `kivo login`\n");
  EXPECT_FALSE(fs::exists(token_path()));
}

TEST_F(Kivo, SignedOutCommandsSendNoRequest) {
  Listener listener;
  EnvChanges changes = env();
  changes["KIVO_SERVICE"] = listener.url();
  for (const char* command : {"account", "logout"}) {
    auto r = run(binary_dir() / "kivo", {command}, changes);
    EXPECT_EQ(r.status, 0) << command << r.err;
    EXPECT_EQ(r.out, std::string(command) == "account" ? "not signed in; run `kivo login`\n" : "signed out\n");
  }
  EXPECT_FALSE(listener.was_contacted());
}

TEST_F(Kivo, LogoutTwice) {
  // Kept in a variable because logout deletes the file, and the test still needs the token to ask
  // the service about it.
  const std::string token = account_token("ann@example.com");
  write_token(token);
  auto first = kivo({"logout"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "signed out\n");
  EXPECT_FALSE(fs::exists(token_path()));
  EXPECT_EQ(call("/api/account", token, std::nullopt).status, 401);  // the service forgot it too

  Listener listener;
  EnvChanges changes = env();
  changes["KIVO_SERVICE"] = listener.url();
  auto second = run(binary_dir() / "kivo", {"logout"}, changes);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "signed out\n");
  EXPECT_FALSE(listener.was_contacted());
}

TEST_F(Kivo, LogoutIgnoresAnUnreachableService) {
  write_token("some-token");
  service_.stop();
  auto r = kivo({"logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "signed out\n");
  EXPECT_FALSE(fs::exists(token_path()));
}

TEST_F(Kivo, UnreachableServiceIsAnErrorChain) {
  // Without a token `account` would report not being signed in with status 0, and `send` would
  // stop at the account gate, so neither would show the connection error.
  write_token("some-token");
  service_.stop();  // nothing listens on its port any more
  for (const std::vector<std::string>& args : {std::vector<std::string>{"account"}, {"send", "x"}}) {
    auto r = kivo(args);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string head = "Error: can't reach 127.0.0.1; check the internet connection\n\nCaused by:\n    ";
    EXPECT_TRUE(r.err.starts_with(head)) << r.err;
    // The extra 1 is the closing newline, so at least one character of an actual cause must follow
    // the heading.
    EXPECT_GT(r.err.size(), head.size() + 1);
    EXPECT_TRUE(r.err.ends_with("\n"));
    EXPECT_TRUE(fs::exists(token_path()));  // not being able to ask is no sign-out
  }
  write_token("some-token");
  Process login(binary_dir() / "kivo", {"login"}, env());
  auto r = login.wait();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");  // nothing printed before the failure
  EXPECT_TRUE(r.err.starts_with("Error: can't reach 127.0.0.1")) << r.err;
}

TEST_F(Kivo, ServiceRefusalsAreReported) {
  EnvChanges changes = env();
  // Names under .invalid never resolve, so an error about plain http shows the address was refused
  // for its scheme, not after a failed lookup.
  changes["KIVO_SERVICE"] = "http://kivo.invalid";
  auto r = run(binary_dir() / "kivo", {"login"}, changes);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "Error: KIVO_SERVICE http://kivo.invalid uses plain http:// for a host that isn't this computer; "
                   "use https://\n");
}

}  // namespace
}  // namespace kivo::test
