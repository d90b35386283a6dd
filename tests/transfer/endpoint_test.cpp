/*
 * Checks how KIVO_RELAY, KIVO_RELAY_TOKEN and KIVO_RELAY_ONLY turn into endpoint options, and what
 * binding with them does. The table test compares the fields endpoint_options returns, or the
 * error it gives for a bad relay list. The last two tests go on to endpoint() itself, run to its
 * end on an AsyncLoop. A test that depends on the environment sets it before the call under test,
 * because the settings are read during that call.
 */
#include "transfer/src/lib/endpoint.hpp"

#include <gtest/gtest.h>

#include "tests/support/async_loop.hpp"
#include "tests/support/env.hpp"

namespace kivo::transfer {
namespace {

using Strings = std::vector<std::string>;
const Strings kDefaultRelays = {"https://relay1.kivo.example", "https://relay2.kivo.example"};

struct SettingsCase {
  const char* name;
  // No value means the variable is absent, which is not the same as set but empty. An absent
  // KIVO_RELAY gives the built-in relays with their token, while an empty one gives the preset's
  // relays and no token.
  std::optional<std::string> relay, token, relay_only;
  // Expected: the relays and token, or the error's cause when `error` is set.
  Strings relays;
  std::string expected_token;
  // Any of the non-empty texts tried here turns relay-only on, even "0" and "false"; absent and
  // empty leave it off.
  bool expected_relay_only = false;
  bool error = false;
};

TEST(EndpointSettings, ComeFromTheEnvironment) {
  // Expected only when no token is set and the relay list is the whole built-in one. Naming just
  // one of the two built-in relays already gives an empty token.
  const std::string builtin(default_relay_token);
  const SettingsCase cases[] = {
      {"unset", {}, {}, {}, kDefaultRelays, builtin},
      // Relays of someone else's never see the built-in token.
      {"two URLs with spaces", " http://127.0.0.1:3340 ,\thttps://relay.example.org:8443/base ", {}, {},
       {"http://127.0.0.1:3340", "https://relay.example.org:8443/base"}, ""},
      {"the built-in relays named", " https://relay1.kivo.example, https://relay2.kivo.example", {}, {},
       kDefaultRelays, builtin},
      {"one built-in relay alone", "https://relay1.kivo.example", {}, {}, {"https://relay1.kivo.example"}, ""},
      {"own token to the built-in relays", {}, "abc", {}, kDefaultRelays, "abc"},
      {"own token", "https://relay.example.org", "abc", {}, {"https://relay.example.org"}, "abc"},
      {"empty token", "https://relay.example.org", "", {}, {"https://relay.example.org"}, ""},
      // The preset's relays stay, and the token is not read at all.
      {"empty relay list", "", "abc", {}, net::preset_relay_urls(), ""},
      {"relay-only 0", {}, {}, "0", kDefaultRelays, builtin, true},
      {"relay-only false", {}, {}, "false", kDefaultRelays, builtin, true},
      {"relay-only empty", {}, {}, "", kDefaultRelays, builtin, false},
      {"trailing comma", "https://a.example,", {}, {}, {}, "", false, true},
      {"doubled comma", "https://a.example,,https://b.example", {}, {}, {}, "", false, true},
      {"not a URL", "relay.example.org", {}, {}, {}, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    env.set("KIVO_RELAY", c.relay);
    env.set("KIVO_RELAY_TOKEN", c.token);
    env.set("KIVO_RELAY_ONLY", c.relay_only);
    auto options = endpoint_options({"/oruk-bytes/4"});
    if (c.error) {
      ASSERT_FALSE(options.has_value());
      EXPECT_EQ(options.error().message(), "KIVO_RELAY is not a comma-separated list of URLs");
      // The message is the fixed text about the list, so the cause from the URL parser has to be a
      // second entry in the chain.
      EXPECT_GE(options.error().chain().size(), 2u) << "the parse error is missing";
      continue;
    }
    ASSERT_TRUE(options.has_value()) << options.error().report();
    EXPECT_EQ(options->relay_urls, c.relays);
    EXPECT_EQ(options->relay_token, c.expected_token);
    EXPECT_EQ(options->relay_only, c.expected_relay_only);
    EXPECT_EQ(options->alpns, Strings{"/oruk-bytes/4"});
    EXPECT_EQ(options->transport.stream_receive_window, 2u * 1024 * 1024);
    EXPECT_EQ(options->transport.send_window, 32u * 1024 * 1024);
  }
}

TEST(EndpointSettings, BuiltInDefaultsHaveTheirForm) {
  EXPECT_EQ(default_relay_token.size(), 64u);
  for (char ch : default_relay_token) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << ch;
  EXPECT_EQ(std::string(default_relays).find(' '), std::string::npos);
}

TEST(EndpointSettings, EveryBindHasAFreshId) {
  // A relay on a loopback port where nothing listens: binding does not wait for it.
  test::ScopedEnv env("KIVO_RELAY", "http://127.0.0.1:9");
  test::AsyncLoop loop;
  auto bind_two = [&]() -> boost::asio::awaitable<std::pair<net::EndpointId, net::EndpointId>> {
    auto a = co_await endpoint({});
    auto b = co_await endpoint({});
    // ASSERT_TRUE can't be used here: it expands to a plain return, which a coroutine doesn't
    // allow. The exception ends the coroutine instead.
    if (!a || !b) throw std::runtime_error("bind failed");
    auto ids = std::make_pair(a->id(), b->id());
    co_await a->close();
    co_await b->close();
    co_return ids;
  };
  auto [first, second] = loop.run(bind_two());
  EXPECT_NE(first, second);
}

TEST(EndpointSettings, PlainHttpRelayElsewhereFailsTheBind) {
  test::ScopedEnv env("KIVO_RELAY", "http://relay.example.org");
  test::AsyncLoop loop;
  auto ep = loop.run(endpoint({}));
  ASSERT_FALSE(ep.has_value());
  EXPECT_NE(ep.error().report().find("not on this machine"), std::string::npos) << ep.error().report();
}

}  // namespace
}  // namespace kivo::transfer
