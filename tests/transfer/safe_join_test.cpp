// Names from the sender: which become paths below the destination, which are refused, and how
// names and other texts from the other computer are shown without reaching the terminal as
// control sequences.
#include "transfer/src/lib/safe_join.hpp"

#include <gtest/gtest.h>

#include "transfer/src/lib/export_targets.hpp"
#include "transfer/src/lib/printable.hpp"

namespace kivo::transfer {
namespace {

// Dots count only as a whole component: "..a/b.." passes while "a/../b" does not. The ".kivo-"
// prefix is refused only at the start of the name, where it could collide with the receiver's own
// ".kivo-" folder directly below the destination; "x.kivo-y/.kivo-z" passes.
TEST(SafeJoin, AcceptsPlainNamesAndRefusesTheRest) {
  const std::filesystem::path dest = "/home/u/Downloads";
  const struct {
    // A std::string with an explicit length keeps the NUL in "a\0b"; as a C string the row would
    // shrink to "a", a plain name.
    std::string name;
    const char* joined;  // nullptr: refused
  } cases[] = {
      {"docs/a.txt", "/home/u/Downloads/docs/a.txt"},
      {"a b/c.d", "/home/u/Downloads/a b/c.d"},
      {"..a/b..", "/home/u/Downloads/..a/b.."},
      {"x.kivo-y/.kivo-z", "/home/u/Downloads/x.kivo-y/.kivo-z"},
      {"\u00e9t\u00e9/\u202etxt", "/home/u/Downloads/\u00e9t\u00e9/\u202etxt"},
      {"/x", nullptr},
      {"x/", nullptr},
      {"a//b", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"a/./b", nullptr},
      {"a/../b", nullptr},
      {"c:x", nullptr},
      {"a\\b", nullptr},
      {"", nullptr},
      {".kivo-", nullptr},
      {".kivo-abc/d", nullptr},
      {std::string("a\0b", 3), nullptr},
      {"tab\there", nullptr},
      {"del\x7f", nullptr},
      {"csi\u009b", nullptr},
  };
  for (const auto& c : cases) {
    auto joined = safe_join(dest, c.name);
    if (c.joined) {
      ASSERT_TRUE(joined) << c.name << ": " << joined.error().report();
      EXPECT_EQ(joined->string(), c.joined);
    } else {
      ASSERT_FALSE(joined) << c.name;
      // The expected text goes through quote_name too, so these rows don't pin the escaping
      // itself; the literal check after the loop does for one name.
      EXPECT_EQ(joined.error().report(), "unsafe path from sender: " + quote_name(c.name));
    }
  }
  EXPECT_EQ(safe_join(dest, "../x").error().report(), R"(unsafe path from sender: "../x")");
}

TEST(Printable, EscapesWhatATerminalWouldActOn) {
  const struct {
    std::string text;
    const char* quoted;
    const char* plain;
  } cases[] = {
      {"plain name.txt", R"("plain name.txt")", "plain name.txt"},
      {R"(a "b" \c)", R"("a \"b\" \\c")", R"(a "b" \c)"},
      {"\t\r\n", R"("\t\r\n")", R"(\t\r\n)"},
      {std::string("\0", 1), R"("\0")", R"(\0)"},
      {"\x1b[31mred\x07", R"("\u{1b}[31mred\u{7}")", R"(\u{1b}[31mred\u{7})"},
      {"\x7f\u0085\u009b", R"("\u{7f}\u{85}\u{9b}")", R"(\u{7f}\u{85}\u{9b})"},
      {"\u202egpj.exe\u200b\u2066", R"("\u{202e}gpj.exe\u{200b}\u{2066}")", R"(\u{202e}gpj.exe\u{200b}\u{2066})"},
      {"\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\"", "\u00e9\u4e2d\U0001F600"},
      {"bad\xff\xc0\x80", R"("bad\x{ff}\x{c0}\x{80}")", R"(bad\x{ff}\x{c0}\x{80})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_name(c.text), c.quoted);
    EXPECT_EQ(printable(c.text), c.plain);
  }
}

TEST(PlanTargets, OneTargetPerEntryInOrder) {
  // Unsorted names, with "b/x" and "b/y/z" sharing one hash, would expose any sorting or merging
  // of equal content.
  blobs::format::Collection collection({{"b/x", blobs::Hash::make("1")}, {"a", blobs::Hash::make("2")},
                                        {"b/y/z", blobs::Hash::make("1")}, {"ab", blobs::Hash::make("3")}});
  auto targets = plan_targets("/d", collection);
  ASSERT_TRUE(targets) << targets.error().report();
  // Must stop the test on a mismatch, since the checks below index up to 3.
  ASSERT_EQ(targets->size(), 4u);
  EXPECT_EQ((*targets)[0].path, "/d/b/x");
  EXPECT_EQ((*targets)[2].path, "/d/b/y/z");
  EXPECT_EQ((*targets)[2].hash, blobs::Hash::make("1"));
  EXPECT_EQ((*targets)[3].path, "/d/ab");
}

}  // namespace
}  // namespace kivo::transfer
