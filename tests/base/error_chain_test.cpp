/*
 * Exercises errors that carry a stack of context texts over a typed root, and the helpers that add
 * such texts to results. A new context goes outermost, where message() shows it, while report()
 * joins the whole chain with ": ". Type queries look through the contexts and on into the sources
 * of the root. The result helpers turn other result types into an Outcome on the way, so a typed
 * error stays findable after it has been given context.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/error_chain.hpp"
#include "base/error_enum.hpp"

namespace {

using kivo::Error;
using kivo::io::ErrorKind;

// A field-less typed error like the transfer library's refusals.
class NotListed final : public kivo::ErrorValue {
public:
  std::string message() const override { return "not on the sender's list"; }
};
class OverLimit final : public kivo::ErrorValue {
public:
  std::string message() const override { return "monthly limit reached"; }
};

TEST(ErrorChain, TypeTestSeesThroughContexts) {
  Error e = Error(NotListed{}).context("download failed").context("attempt 3").context(
      "receive failed; run the same command again to resume");
  EXPECT_TRUE(e.is<NotListed>());
  EXPECT_FALSE(e.is<OverLimit>());
  EXPECT_FALSE(e.is<kivo::io::Error>());
  EXPECT_EQ(e.find<NotListed>()->message(), "not on the sender's list");
  EXPECT_EQ(e.root().message(), "not on the sender's list");
  EXPECT_EQ(e.message(), "receive failed; run the same command again to resume");

  // Carried as a boxed error (e.g. inside another error) and taken back, nothing is lost.
  kivo::io::Error carried(ErrorKind::Other, "worker failed", e.any());
  // The boxed chain is now the source of an I/O error, so the report joins the new context, the
  // I/O error's own text and the four texts of e, six in all.
  Error again = Error(carried).context("share stopped");
  EXPECT_TRUE(again.is<NotListed>());
  EXPECT_TRUE(again.is<kivo::io::Error>());
  EXPECT_EQ(again.report(),
            "share stopped: worker failed: receive failed; run the same command again to resume: "
            "attempt 3: download failed: not on the sender's list");
  // Boxing the error and building a new one from the box must keep the contexts as well as the
  // root.
  EXPECT_EQ(Error(e.any()).report(), e.report());
}

TEST(ErrorChain, ContextKeepsTheIoErrorsOwnSources) {
  // EXDEV is number 18 on Linux, and its text comes from the system.
  kivo::io::Error io(ErrorKind::Other, "rename failed", kivo::io::Error::from_errno(EXDEV));
  Error e = Error(io).context("could not export a.txt");
  EXPECT_EQ(e.report(), "could not export a.txt: rename failed: Invalid cross-device link (os error 18)");
  ASSERT_TRUE(e.is<kivo::io::Error>());
  // The outermost I/O error comes first; its own source stays reachable below it.
  const auto* found = e.find<kivo::io::Error>();
  EXPECT_EQ(found->kind(), ErrorKind::Other);
  // The next line dereferences the source, so a missing one has to stop the test here.
  ASSERT_NE(found->source(), nullptr);
  EXPECT_EQ(dynamic_cast<const kivo::io::Error*>(found->source())->kind(), ErrorKind::CrossesDevices);
  // Compares addresses: find returns a pointer into e rather than to a copy, and root() stops at
  // the value the contexts were laid over, even though that value has a source of its own.
  EXPECT_EQ(&e.root(), found);
}

TEST(ErrorChain, AddingContextLeavesTheOriginalAlone) {
  Error base = Error::msg("connection lost");
  Error outer = base.context("fetch failed");
  // Here the context goes onto a temporary copy. Whatever the call does with that temporary, base
  // must keep its single text.
  Error moved = Error(base).context("other");
  EXPECT_EQ(base.report(), "connection lost");
  EXPECT_EQ(outer.report(), "fetch failed: connection lost");
  EXPECT_EQ(moved.report(), "other: connection lost");
  // An empty box still has to give a readable text.
  EXPECT_EQ(Error(kivo::AnyError()).message(), "unknown error");
}

TEST(ErrorChain, OneLineAndMultiLineForms) {
  struct Row {
    std::vector<std::string> texts;  // outermost first; the last is the root
    std::string multiline;
  };
  std::vector<std::string> eleven_causes{"top"};
  std::string eleven = "top\n\nCaused by:";
  for (int i = 0; i < 11; ++i) {
    eleven_causes.push_back("cause " + std::to_string(i));
    // Numbers are right-aligned in five columns, so cause 0 has four spaces before it and cause 10
    // has three. Eleven causes are the fewest that reach a two-digit number.
    eleven += fmt::format("\n{:>5}: cause {}", i, i);
  }
  // A single cause is indented by four spaces and gets no number; from two causes on they are
  // numbered from 0. Later lines of a numbered cause are indented by seven columns, five for the
  // number and two for ": ".
  const Row rows[] = {
      {{"no account"}, "no account"},
      {{"receive failed", "connection lost"}, "receive failed\n\nCaused by:\n    connection lost"},
      {{"receive failed", "attempt failed", "connection lost"},
       "receive failed\n\nCaused by:\n    0: attempt failed\n    1: connection lost"},
      // Later lines of a cause line up under its text.
      {{"outer", "line one\nline two"}, "outer\n\nCaused by:\n    line one\n    line two"},
      {{"outer", "a\nb", "c"}, "outer\n\nCaused by:\n    0: a\n       b\n    1: c"},
      {eleven_causes, eleven},
  };
  for (const auto& row : rows) {
    Error e = Error::msg(row.texts.back());
    // The root is already in place, so the walk starts at the second-last text and moves to the
    // front, each text going outside the one before. A row with one text adds no context. Rows
    // need at least one text, because back() on an empty vector is undefined.
    for (auto it = row.texts.rbegin() + 1; it != row.texts.rend(); ++it) e = std::move(e).context(*it);
    EXPECT_EQ(e.chain(), row.texts);
    EXPECT_EQ(e.report_multiline(), row.multiline);
    std::string one_line = row.texts[0];
    for (size_t i = 1; i < row.texts.size(); ++i) one_line += ": " + row.texts[i];
    EXPECT_EQ(e.report(), one_line);
    // The # form prints the whole chain on one line, the plain form just the outermost text.
    EXPECT_EQ(fmt::format("{:#}", e), one_line);
    EXPECT_EQ(fmt::format("{}", e), row.texts[0]);
  }
}

enum class WrapKind { Inner };
// A transparent variant has a name but no text of its own; its message is that of its source.
constexpr kivo::ErrorVariant error_variant(WrapKind) { return kivo::ErrorVariant::transparent("Inner"); }

TEST(ErrorChain, TransparentRootsPrintEachTextOnce) {
  using Wrap = kivo::ErrorEnum<WrapKind>;
  // Wrapper and source both say "timed out". The chain keeps that text once, which leaves a single
  // cause, so it is printed without a number.
  Error e = Error(Wrap(WrapKind::Inner, kivo::io::Error(ErrorKind::TimedOut))).context("probe failed");
  EXPECT_EQ(e.report_multiline(), "probe failed\n\nCaused by:\n    timed out");
  EXPECT_TRUE(e.is<Wrap>());
}

kivo::io::Result<int> read_number(bool ok) {
  if (ok) return 7;
  return kivo::io::fail(ErrorKind::NotFound, "no such file");
}

kivo::Outcome<> check(bool ok) {
  if (ok) return {};
  return kivo::fail("check failed");
}

TEST(ErrorChain, ContextHelpersOnResults) {
  auto good = kivo::context(read_number(true), "reading the count");
  // The value type stays the same while the error type changes from the I/O error to the general
  // one, which the static_assert pins at compile time.
  static_assert(std::is_same_v<decltype(good), kivo::Outcome<int>>);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, 7);

  auto bad = kivo::context(read_number(false), "reading the count");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().report(), "reading the count: no such file");
  EXPECT_EQ(bad.error().find<kivo::io::Error>()->kind(), ErrorKind::NotFound);

  // Chains on chains, void results, lvalues and boxed errors.
  auto twice = kivo::context(kivo::context(check(false), "inner step"), "outer step");
  EXPECT_EQ(twice.error().report(), "outer step: inner step: check failed");
  EXPECT_TRUE(kivo::context(check(true), "unused").has_value());
  // A unique_ptr cannot be copied, so this also checks that context compiles for move-only values
  // when given an rvalue.
  kivo::Result<std::unique_ptr<int>> boxed = std::unexpected(kivo::AnyError::msg("gone"));
  EXPECT_EQ(kivo::context(std::move(boxed), "loading").error().report(), "loading: gone");
  // Passed as an lvalue, the result must be copied from, not emptied; the second check reads it
  // again afterwards.
  kivo::io::Result<std::string> kept = std::string("value");
  EXPECT_EQ(*kivo::context(kept, "copying"), "value");
  EXPECT_EQ(*kept, "value");

  int calls = 0;
  // Counts its calls to show that with_context builds the text on failure only: the counter is
  // still 0 after the good result and 1 after the bad one.
  auto make = [&] {
    ++calls;
    return fmt::format("reading {}", "count.txt");
  };
  EXPECT_TRUE(kivo::with_context(read_number(true), make).has_value());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(kivo::with_context(read_number(false), make).error().report(),
            "reading count.txt: no such file");
  EXPECT_EQ(calls, 1);
}

TEST(ErrorChain, TypedErrorsConvertIntoOutcomes) {
  // The unexpected holds an OverLimit, not the Outcome's error type. The conversion on return has
  // to keep the concrete type so that is<OverLimit>() still finds it.
  auto refuse = []() -> kivo::Outcome<int> { return std::unexpected(OverLimit{}); };
  auto r = refuse();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<OverLimit>());
  // Here a whole result of another error type is converted, not just an unexpected.
  kivo::Outcome<int> from_io = read_number(false);
  EXPECT_TRUE(from_io.error().is<kivo::io::Error>());
}

}  // namespace
