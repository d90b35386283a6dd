// How kivo-service starts: plain HTTP only on loopback, HTTPS with a certificate.
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace kivo::test {
namespace {

const auto service = [] { return binary_dir() / "kivo-service"; };

TEST(ServiceStart, RefusesPlainHttpBeyondLoopback) {
  TempDir dir;
  for (const char* listen : {"0.0.0.0:0", "[::]:0"}) {
    auto r = run(service(), {"--listen", listen, "--db", (dir / "db").string()});
    EXPECT_EQ(r.status, 2) << listen;
    EXPECT_NE(r.err.find("plain HTTP is only served on a loopback address"), std::string::npos) << r.err;
  }
  auto bad = run(service(), {"--listen", "nowhere", "--db", (dir / "db").string()});
  EXPECT_EQ(bad.status, 2);
}

size_t ignore(char*, size_t size, size_t count, void*) { return size * count; }

TEST(ServiceStart, ServesHttpsWithACertificate) {
  TempDir dir;
  const auto cert = dir / "cert.pem";
  const auto key = dir / "key.pem";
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
  const std::string url = line->substr(13) + "/api/shares/" + std::string(64, 'a');

  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, cert.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ignore);
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 404);
  curl_easy_cleanup(c);
  p.signal();
  EXPECT_EQ(p.wait().status, 0);
}

}  // namespace
}  // namespace kivo::test
