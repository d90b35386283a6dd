// kivo-service's browser pages: signing in a device through a provider page (which confirms by
// an e-mail code here), the account page, and where a sign-in may lead afterwards.
#include "tests/support/service_test.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace kivo::test {
namespace {

// Plays the browser with libcurl, while the fixture's JSON calls play the waiting device and the
// operator who reads codes. browse() returns the status, raw headers and body of one answer, and
// the tests take Location and Set-Cookie from it and pass the cookie on themselves. A sign-in runs
// from the provider's send step to its verify step, with the code fetched in between and the same
// `next` given to both.
struct Page {
  long status = 0;
  std::string headers;
  std::string body;
  std::string header(const std::string& name) const {
    // The leading newline ties the name to the start of a line, so Location does not match inside
    // Content-Location. The match is case-sensitive.
    const std::string key = "\n" + name + ": ";
    size_t at = ("\n" + headers).find(key);
    if (at == std::string::npos) return {};
    // `at` counts in a copy with one extra character in front, hence the -1. With headers "X\r\nA:
    // b\r\n" and name A, at is 3 and the key 4 long, so start is 6, the position of b.
    size_t start = at + key.size() - 1;
    return headers.substr(start, headers.find("\r\n", start) - start);
  }
};

size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  // curl takes any other count than the one it passed in as an error and aborts the transfer.
  return size * count;
}

// One browser request: a form POST when `form` is given, else a GET; no redirects followed.
Page browse(const std::string& url, const std::optional<std::string>& form = std::nullopt,
            const std::string& cookie = "") {
  Page page;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &page.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &page.headers);
  if (!cookie.empty()) curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());
  // Setting the form data also turns the request into a POST.
  if (form) curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, form->c_str());
  // A failure is recorded without leaving the function, so the handle is still cleaned up.
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK) << url;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &page.status);
  curl_easy_cleanup(c);
  return page;
}

TEST_F(ServiceTest, DeviceSignInThroughAProviderPage) {
  const std::string base = service_.url();
  auto device = call("/api/device", std::nullopt, Json::object());
  ASSERT_EQ(device.status, 200);
  const std::string user_code = device.body["user_code"];
  const std::string device_code = device.body["device_code"];

  // Not signed in: the device page offers the sign-in pages, which come back to it.
  Page offer = browse(base + "/device?code=" + user_code);
  EXPECT_EQ(offer.status, 200);
  EXPECT_NE(offer.body.find("/auth/google?next=%2Fdevice%3Fcode%3D" + user_code), std::string::npos) << offer.body;

  // Encoded so that the inner ? and = stay part of the one `next` value.
  const std::string next = "%2Fdevice%3Fcode%3D" + user_code;
  EXPECT_EQ(browse(base + "/auth/google?next=" + next).status, 200);
  EXPECT_EQ(browse(base + "/auth/google/send", "email=Eve%40Example.com&next=" + next).status, 200);
  const std::string code = admin("/admin/codes?email=eve@example.com").value("code", "");
  ASSERT_FALSE(code.empty());
  Page signed_in = browse(base + "/auth/google/verify", "email=eve%40example.com&code=" + code + "&next=" + next);
  EXPECT_EQ(signed_in.status, 303);
  EXPECT_EQ(signed_in.header("Location"), "/device?code=" + user_code);
  const std::string set_cookie = signed_in.header("Set-Cookie");
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos);
  // Keeps name=value; the attributes after the first semicolon are not sent back.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));

  // Signing in to the browser alone does not release the token; the device has to be confirmed
  // first.
  EXPECT_EQ(call("/api/device/token", std::nullopt, Json{{"device_code", device_code}}).status, 428);
  Page confirm = browse(base + "/device?code=" + user_code, std::nullopt, cookie);
  EXPECT_NE(confirm.body.find("eve@example.com"), std::string::npos);
  EXPECT_EQ(browse(base + "/device/confirm", "code=" + user_code, cookie).status, 200);

  auto token = call("/api/device/token", std::nullopt, Json{{"device_code", device_code}});
  ASSERT_EQ(token.status, 200);
  EXPECT_EQ(token.body["email"], "eve@example.com");
  // The browser's session is no API token.
  EXPECT_EQ(call("/api/account", cookie.substr(cookie.find('=') + 1), std::nullopt).status, 401);

  Page account = browse(base + "/account", std::nullopt, cookie);
  EXPECT_NE(account.body.find("eve@example.com"), std::string::npos);
  EXPECT_NE(account.body.find("50.00 GiB"), std::string::npos);
}

TEST_F(ServiceTest, SignInLeadsOnlyToPagesOfThisSite) {
  const std::string base = service_.url();
  for (const std::string next : {"%2F%2Fevil.example%2F", "https%3A%2F%2Fevil.example", "%2F%5Cevil.example", ""}) {
    ASSERT_EQ(browse(base + "/auth/apple/send", "email=a%40b.co&next=" + next).status, 200);
    const std::string code = admin("/admin/codes?email=a@b.co").value("code", "");
    Page done = browse(base + "/auth/apple/verify", "email=a%40b.co&code=" + code + "&next=" + next);
    EXPECT_EQ(done.status, 303);
    EXPECT_EQ(done.header("Location"), "/account") << next;
  }
  // Page texts are escaped: a code cannot smuggle markup in.
  Page page = browse(base + "/device?code=%3Cscript%3E");
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  // The escaped text has to be present, so dropping the code from the page would not pass either.
  EXPECT_NE(page.body.find("&lt;script&gt;"), std::string::npos);
}

}  // namespace
}  // namespace kivo::test
