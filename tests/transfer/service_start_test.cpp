// How kivo-service starts: plain HTTP only on loopback, HTTPS with a certificate.
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "transfer/src/account/client.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace kivo::test {
namespace {

// A function, not a path constant, so binary_dir() is called while a test runs and not during
// static initialisation.
const auto service = [] { return binary_dir() / "kivo-service"; };

TEST(ServiceStart, RefusesPlainHttpBeyondLoopback) {
  TempDir dir;
  for (const char* listen : {"0.0.0.0:0", "[::]:0"}) {
    // Both addresses are wildcards (IPv4 and IPv6) that reach past loopback, and no certificate is
    // passed, so the service has to exit with 2.
    auto r = run(service(), {"--listen", listen, "--db", (dir / "db").string()});
    EXPECT_EQ(r.status, 2) << listen;
    EXPECT_NE(r.err.find("plain HTTP is only served on a loopback address"), std::string::npos) << r.err;
  }
  auto bad = run(service(), {"--listen", "nowhere", "--db", (dir / "db").string()});
  EXPECT_EQ(bad.status, 2);
}

// libcurl treats a return other than the byte count as a write error, so the whole chunk is
// reported as taken. Without a callback the body would go to stdout.
size_t ignore(char*, size_t size, size_t count, void*) { return size * count; }

TEST(ServiceStart, ServesHttpsWithACertificate) {
  TempDir dir;
  const auto cert = dir / "cert.pem";
  const auto key = dir / "key.pem";
  // The client compares the host in the URL, here an IP address, with subjectAltName. `-nodes`
  // leaves the key without a passphrase.
  auto made = run("/usr/bin/openssl",
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", key.string(),
                   "-out", cert.string()});
  ASSERT_EQ(made.status, 0) << made.err;

  Process p(service(), {"--listen", "127.0.0.1:0", "--db", (dir / "db").string(), "--cert", cert.string(), "--key",
                        key.string()});
  auto line = p.read_line();
  ASSERT_TRUE(line);
  ASSERT_TRUE(line->starts_with("listening on https://127.0.0.1:")) << *line;
  // "listening on " is 13 characters, so substr(13) leaves the base URL with the port the system
  // chose for port 0. The fresh database holds no share, hence the 404 below.
  const std::string url = line->substr(13) + "/api/shares/" + std::string(64, 'a');

  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // A self-signed certificate is its own issuer, so naming it as the CA lets verification stay on.
  curl_easy_setopt(c, CURLOPT_CAINFO, cert.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ignore);
  // A 404 still gives CURLE_OK, so this checks TLS and the transfer, and the status is checked
  // separately.
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 404);
  curl_easy_cleanup(c);
  p.signal();
  EXPECT_EQ(p.wait().status, 0);
}

TEST(ServiceStart, CodeCommandGetsAddressAndCodeAsArgumentsWithoutAShell) {
  TempDir dir;
  const auto script = dir / "deliver";
  const auto delivered = dir / "delivered";
  const auto marker = dir / "shell-ran";
  {
    // The block closes the stream, so the script is fully written before it is run.
    std::ofstream out(script);
    out << "#!/bin/sh\nprintf '%s\\n%s\\n' \"$1\" \"$2\" > \"$0.tmp\" && mv \"$0.tmp\" " << delivered << "\n";
  }
  ::chmod(script.c_str(), 0700);

  Process p(service(), {"--listen", "127.0.0.1:0", "--db", (dir / "db").string(), "--admin-token", "adm",
                        "--code-command", script.string()});
  auto line = p.read_line();
  ASSERT_TRUE(line && line->starts_with("listening on ")) << line.value_or("");
  ScopedEnv env("KIVO_SERVICE", line->substr(13));

  // Shell syntax in the address stays text: no shell ever reads it.
  const std::string email = "a;touch${IFS}" + marker.string() + "@b.co";
  auto sent = transfer::account::call_blocking("/api/login/email", std::nullopt, transfer::account::Json{{"email", email}});
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 204) << sent->body.dump();
  // The command runs beside the service; wait for the file it writes (renamed into place whole).
  for (int i = 0; i < 600 && !std::filesystem::exists(delivered); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // If the 30 seconds (600 waits of 50 ms) run out, both strings stay empty and the comparisons
  // fail.
  std::ifstream in(delivered);
  std::string got_email, got_code;
  std::getline(in, got_email);
  std::getline(in, got_code);
  std::string lower = email;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(got_email, lower);  // the service keeps addresses in lower case
  auto pending = transfer::account::call_blocking("/admin/codes?email=" + email, std::string("adm"), std::nullopt);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->body.value("code", ""), got_code);
  EXPECT_EQ(got_code.size(), 6u);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The code went to the command, not to the log.
  p.signal();
  auto r = p.wait();
  // find("") returns 0, so an empty code would fail here too.
  EXPECT_EQ(r.err.find(got_code), std::string::npos);
}

}  // namespace
}  // namespace kivo::test
