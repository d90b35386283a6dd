// kivo-service against a hostile client on loopback: each test performs an attack that worked
// once and counts what the service let through.
#include "tests/support/process.hpp"
#include "tests/support/service_test.hpp"
#include "tests/support/temp_dir.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

namespace kivo::test {
namespace {

using Json = transfer::account::Json;
constexpr int guesses_per_code = 5;

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// A browser's form POST to one of the service's pages; returns the status.
long post_form(const std::string& url, const std::string& form) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, form.c_str());
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK) << url;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status;
}

// A TCP connection to the service from a chosen loopback address (all of 127.0.0.0/8 is this
// machine), with blocking reads and writes that give up after a minute instead of hanging.
class RawConnection {
public:
  RawConnection(const std::string& service_url, const std::string& from = "127.0.0.1") {
    const auto colon = service_url.rfind(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(service_url.substr(colon + 1))));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval minute{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &minute, sizeof minute);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &minute, sizeof minute);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // False once the service no longer takes data (it closed or reset the connection).
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything the service sends until it closes the connection (or a minute of silence).
  std::string receive_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  int fd() const { return fd_; }

private:
  int fd_ = -1;
  bool connected_ = false;
};

// The status of an HTTP answer, or 0.
int status_of(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// A JSON POST on a fresh connection from the given loopback address; returns the status.
int post_from(const std::string& url, const std::string& from, const std::string& path, const std::string& json) {
  RawConnection raw(url, from);
  if (!raw.connected()) return 0;
  raw.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
           "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json);
  return status_of(raw.receive_all());
}

// A chunked body whose chunk extension never ends: the service must stop reading at its request
// limit and answer, not buffer what the client sends until the read time-out.
TEST_F(ServiceTest, EndlessChunkExtensionIsCutOffAtTheRequestLimit) {
  RawConnection raw(service_.url());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.send("POST /api/login/email HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n1;ext="));
  const std::string piece(64 * 1024, 'x');
  size_t sent = 0;
  while (sent < 16 * 1024 * 1024 && raw.send(piece)) sent += piece.size();
  const std::string answer = raw.receive_all();
  // Either the answer came, or the service reset the connection before 16 MiB were taken.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413") || sent < 16 * 1024 * 1024) << sent << " bytes taken: " << answer;
  EXPECT_LT(sent, 16u * 1024 * 1024);
  // The service is still there and well.
  EXPECT_EQ(call("/api/shares/" + std::string(64, 'a'), std::nullopt, std::nullopt).status, 404);
}

// The attacker asks for a fresh code for the victim whenever the old one has used up its five
// guesses, and guesses on. Neither fresh codes nor the web pages give it more guesses: once the
// address's budget is gone, not even the right code signs in.
TEST_F(ServiceTest, CodeGuessingEndsAtTheAddressBudgetWhateverFreshCodesAreAskedFor) {
  const std::string victim = "victim@example.com";
  int codes_sent = 0, guesses_judged = 0, guesses_refused = 0;
  for (int round = 0; round < 8; ++round) {
    // Every other round through the web pages' send step, which must share the budget.
    const unsigned asked = round % 2 ? static_cast<unsigned>(post_form(service_.url() + "/auth/email/send",
                                                                       "email=victim%40example.com&next=/account"))
                                     : call("/api/login/email", std::nullopt, Json{{"email", victim}}).status;
    if (round % 2 ? asked == 200 : asked == 204) ++codes_sent;
    else EXPECT_EQ(asked, 429u) << "round " << round;
    // The last round leaves one guess of the code's own, so the right code is still pending:
    // a service whose budget a fresh code resets would now let it sign in.
    const int guesses = round == 7 ? guesses_per_code - 1 : guesses_per_code;
    for (int i = 0; i < guesses; ++i) {
      // Letters: never the right code by chance.
      auto guess = call("/api/login/code", std::nullopt, Json{{"email", victim}, {"code", "guess" + std::to_string(i)}});
      if (guess.status == 400) ++guesses_judged;
      else if (guess.status == 429) ++guesses_refused;
      else ADD_FAILURE() << "guess answered " << guess.status;
    }
  }
  EXPECT_LE(codes_sent, 5);
  EXPECT_LE(guesses_judged, 20);
  EXPECT_EQ(guesses_judged + guesses_refused, 8 * guesses_per_code - 1);

  // The right code of the last code sent, read by the operator, is refused as well now.
  auto pending = transfer::account::call_blocking("/admin/codes?email=victim%40example.com",
                                                  std::string(LocalService::admin_token), std::nullopt);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->status, 200);
  auto right = call("/api/login/code", std::nullopt, Json{{"email", victim}, {"code", pending->body["code"]}});
  EXPECT_EQ(right.status, 429);
  EXPECT_FALSE(right.body.contains("token"));
}

// One client spraying many addresses is held by its own budgets: code requests and guesses.
TEST_F(ServiceTest, OneClientGetsBoundedCodeRequestsAndGuessesAcrossAddresses) {
  int sent = 0, judged = 0;
  for (int i = 0; i < 30; ++i) {
    const std::string email = "user" + std::to_string(i) + "@example.com";
    auto asked = call("/api/login/email", std::nullopt, Json{{"email", email}});
    if (asked.status == 204) ++sent;
    else EXPECT_EQ(asked.status, 429);
    for (int g = 0; g < 2; ++g) {
      auto guess = call("/api/login/code", std::nullopt, Json{{"email", email}, {"code", "no"}});
      if (guess.status == 400) ++judged;
      else EXPECT_EQ(guess.status, 429);
    }
  }
  EXPECT_LE(sent, 20);
  EXPECT_GE(sent, 1);
  EXPECT_LE(judged, 50);
  EXPECT_GE(judged, 1);
}

// A free account registers someone else's hash with 50 GiB: the share keeps its real size, so its
// receivers are not refused for a monthly limit they have not reached.
TEST_F(ServiceTest, AnotherAccountCannotChangeTheCountedSizeOfAShare) {
  constexpr uint64_t GiB = 1ULL << 30;
  const std::string ann = account_token("ann@example.com");
  const std::string eve = account_token("eve@example.com");
  const std::string bob = account_token("bob@example.com", false, 0, GiB);
  const std::string hash(64, 'd');
  ASSERT_EQ(call("/api/shares", ann, Json{{"hash", hash}, {"size", 1000}}).status, 200);
  auto inflated = call("/api/shares", eve, Json{{"hash", hash}, {"size", 50 * GiB}});
  EXPECT_EQ(inflated.status, 409);
  EXPECT_TRUE(inflated.body["error"].is_string());
  EXPECT_EQ(call("/api/shares/" + hash, std::nullopt, std::nullopt).body, (Json{{"size", 1000}}));
  EXPECT_EQ(call("/api/receivers", bob, Json{{"endpoint", "bob-ep"}, {"hash", hash}}).status, 204);
  EXPECT_EQ(call("/api/account", bob, std::nullopt).body["received"], GiB + 1000);
  // The true size from another account is an ordinary share of the same content.
  EXPECT_EQ(call("/api/shares", eve, Json{{"hash", hash}, {"size", 1000}}).status, 200);
  EXPECT_EQ(call("/api/account", eve, std::nullopt).body["used"], 1000);
}

// A flood of anonymous device sign-ins: each would be a row and a disk flush. One client gets a
// bounded number; the rest are refused, and the service answers everyone else as before.
TEST_F(ServiceTest, DeviceSignInFloodFromOneClientIsCapped) {
  int started = 0, refused = 0;
  for (int i = 0; i < 60; ++i) {
    auto answer = call("/api/device", std::nullopt, Json::object());
    if (answer.status == 200) ++started;
    else if (answer.status == 429) ++refused;
    else ADD_FAILURE() << "answered " << answer.status;
  }
  EXPECT_EQ(started, 30);
  EXPECT_EQ(refused, 30);
  EXPECT_EQ(post_from(service_.url(), "127.0.0.2", "/api/device", "{}"), 200);
}

// One client opens idle connections until the service would run out of descriptors: the service
// keeps a bounded number of them and closes the rest at once, and other clients are served.
TEST_F(ServiceTest, IdleConnectionsOfOneClientAreCapped) {
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<RawConnection>(service_.url(), "127.0.0.3"));
    ASSERT_TRUE(idle.back()->connected());
  }
  // The service accepts in order, so once this is answered it has seen every idle socket.
  EXPECT_EQ(post_from(service_.url(), "127.0.0.4", "/api/device", "{}"), 200);
  int closed = 0;
  for (auto& c : idle) {
    pollfd p{c->fd(), POLLIN, 0};
    char byte;
    if (::poll(&p, 1, 0) == 1 && ::recv(c->fd(), &byte, 1, MSG_DONTWAIT) <= 0) ++closed;
  }
  EXPECT_GE(closed, 100 - 32);  // more only when the idle time-out ran out on a slow machine
}

// Addresses that are not clean UTF-8 would reach the log raw and later make answers that carry
// the address unwritable as JSON: they are refused where they enter, on the pages and the API.
TEST_F(ServiceTest, AddressesThatAreNotCleanUtf8AreRefusedWhereTheyEnter) {
  for (const char* address : {"a%FF%FE%40b.co", "a%C2%85b%40c.co", "a%C0%AFb%40c.co", "a%ED%A0%80b%40c.co", "a%E2%82%40b.co"})
    EXPECT_EQ(post_form(service_.url() + "/auth/email/send", std::string("email=") + address + "&next=/account"), 400)
        << address;
  EXPECT_EQ(call("/api/login/email", std::nullopt, Json{{"email", "a\u0085b@c.co"}}).status, 400);
  EXPECT_EQ(call("/api/login/email", std::nullopt, Json{{"email", "zo\u00eb@example.com"}}).status, 204);
}

// Many clients ask for codes while the mail command hangs: the service runs a few commands at
// once and queues a bounded number, and refuses the rest, instead of a process and a thread for
// every request.
TEST(ServiceAttack, CodeDeliveriesAreBoundedWhileTheMailCommandHangs) {
  TempDir dir;
  const auto script = dir / "deliver";
  const auto release = dir / "release";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nwhile [ ! -e " << release << " ]; do sleep 0.1; done\n";
  }
  ::chmod(script.c_str(), 0700);
  Process service(binary_dir() / "kivo-service", {"--listen", "127.0.0.1:0", "--db", (dir / "db").string(),
                                                  "--code-command", script.string()});
  auto line = service.read_line();
  ASSERT_TRUE(line && line->starts_with("listening on ")) << line.value_or("");
  const std::string url = line->substr(13);

  int sent = 0, busy = 0;
  for (int client = 0; client < 6; ++client) {
    for (int i = 0; i < 20; ++i) {
      const std::string email = "u" + std::to_string(client) + "x" + std::to_string(i) + "@example.com";
      const int status = post_from(url, "127.0.0." + std::to_string(10 + client), "/api/login/email",
                                   "{\"email\":\"" + email + "\"}");
      if (status == 204) ++sent;
      else if (status == 503) ++busy;
      else ADD_FAILURE() << "answered " << status;
    }
  }
  // Four commands running and 64 waiting at most.
  EXPECT_LE(sent, 68);
  EXPECT_GE(sent, 64);
  EXPECT_EQ(sent + busy, 120);

  std::ofstream{release};
  service.signal();
  EXPECT_EQ(service.wait().status, 0);
}

}  // namespace
}  // namespace kivo::test
