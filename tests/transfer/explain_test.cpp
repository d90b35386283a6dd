/*
 * Checks the texts a user sees for a failure and the reading of typed email addresses. explain()
 * maps a raw error text to a title and a hint through ordered rows, with a fallback when none
 * match. is_email() judges one address, while emails() and chips() take a whole typed list apart.
 * Those two treat a bad piece differently: emails() fails as a whole, and chips() returns the good
 * addresses together with the text that is left to correct.
 */
#include "transfer/src/lib/explain.hpp"

#include "tests/support/env.hpp"
#include "transfer/src/account/client.hpp"
#include "transfer/src/lib/errors.hpp"

#include <gtest/gtest.h>

namespace kivo::transfer {
namespace {

// The "data so far is kept in" prefix must not decide the outcome. The same prefix leads to
// "Stopped" in one row and "The sender's files changed" in another, depending on the cause that
// follows it.
TEST(Explain, FirstMatchingRowWins) {
  // With the variable absent the service host is kivo.example, which the "can't reach
  // kivo.example" row relies on. A value left over from the developer's shell would make that row
  // fall through to the fallback.
  test::ScopedEnv env("KIVO_SERVICE", std::nullopt);
  const struct {
    // A std::string and not a literal, because some rows take the text from the real error's
    // message(). Rewording such an error so that it no longer matches its row then fails here.
    std::string text;
    const char* title;
    const char* hint;
  } cases[] = {
      {"stopped by user", "Stopped", ""},
      {"data so far is kept in /x; receive the same ticket there to resume: stopped by user", "Stopped", ""},
      // The receive's texts name a folder or an internet connection, which later rows would take.
      {"not enough free space in /media/connect/stopped: the download needs 2.00 GiB more, and 1.00 GiB is free; "
       "free some space, then receive the ticket again",
       "Not enough free space", "Free some space where you're saving, then try again."},
      {"data so far is kept in /x; receive the same ticket there to resume: the sender's files changed since they "
       "were shared; ask the sender to share them again and receive the new ticket",
       "The sender's files changed",
       "They changed after they were shared. Ask the sender to share them again and send you the new ticket."},
      {"the sender's list of file names is too large: 9.00 MiB for 2 files", "The sender's list of files is too large",
       "Ask the sender to share the files in smaller groups."},
      {"the sender refused the download: the receiver isn't signed in; sign in and receive the ticket again",
       "Sign in to receive", "The sender only sends to signed-in accounts. Sign in, then try again."},
      {"the sender refused the download: the sender couldn't check who may download; ask the sender to check "
       "their sign-in and internet connection, then receive the ticket again",
       "The sender couldn't check who may download", "Ask them to check they're signed in and online, then try again."},
      {"sign in to send; you were signed out", "Sign in to send", "Kivo Transfer needs a free account."},
      {"sign in to receive", "Sign in to receive", "Kivo Transfer needs a free account."},
      {NotListed().message(), "You're not on the sender's list",
       "Ask them to add the email you sign in to Kivo Transfer with."},
      {"\"bob\" isn't an email address", "That isn't an email address",
       "Check the list of who can download, then try again."},
      // The receiving-limit text also holds "monthly limit reached": the earlier row wins.
      {OverLimit().message(), "You've received this month's free 50 GB", "It starts over on the 1st of next month."},
      {"monthly limit reached: this is 2.00 GiB, and 49.50 GiB of your 50.00 GiB is used",
       "You've used this month's free 50 GB", "It starts over on the 1st of next month."},
      {account::NotCounted().message(), "This share wasn't registered",
       "Ask the sender to update Kivo Transfer and share it again."},
      {"can't reach kivo.example; check the internet connection: Could not resolve host", "Can't reach Kivo Transfer",
       "Check your connection, then try again."},
      {"that isn't a whole ticket", "That isn't a whole ticket", "Copy all of it and try again."},
      {"notes.txt already exists", "A file with that name is already there",
       "Move or rename it in the save folder, then try again."},
      {"unsafe path ../x", "The sender's file names aren't safe", "Nothing was saved outside the folder you chose."},
      {"cannot read /home/a/x", "Can't read that file or folder",
       "Check it still exists and that you're allowed to open it."},
      {NoDirectPath().message(), "Couldn't connect directly",
       "Your networks block a direct connection. Turn on Use the relay, then try again."},
      {"could not reach the relay server; check the internet connection", "Can't reach the internet",
       "Check your connection, then try again."},
      {"timed out", "The sender isn't answering", "They may have closed Kivo Transfer or turned off their device."},
      {"connection lost", "The sender isn't answering", "They may have closed Kivo Transfer or turned off their device."},
      {"no new data for 10 minutes, giving up", "The sender isn't answering",
       "They may have closed Kivo Transfer or turned off their device."},
      {"failed to connect", "The sender isn't answering",
       "They may have closed Kivo Transfer or turned off their device."},
      // Case matters: "Timed out" misses row 16 and falls through to the fallback.
      {"Timed out", "Something went wrong", ""},
      // "can't reach" names the service host; another host is not the service.
      {"can't reach example.org", "Something went wrong", ""},
      {"", "Something went wrong", ""},
  };
  for (const auto& c : cases) {
    auto e = explain(c.text);
    EXPECT_EQ(e.title, c.title) << c.text;
    EXPECT_EQ(e.hint, c.hint) << c.text;
  }
}

TEST(Explain, UnreachableRowUsesTheConfiguredHost) {
  test::ScopedEnv env("KIVO_SERVICE", "http://127.0.0.1:8080");
  EXPECT_EQ(explain("can't reach 127.0.0.1; check the internet connection").title, "Can't reach Kivo Transfer");
  EXPECT_EQ(explain("can't reach kivo.example; check").title, "Something went wrong");
}

TEST(IsEmail, AcceptsPlausibleAddresses) {
  for (const char* text : {"ann@example.com", "  ann@example.com\t", "ANN@EXAMPLE.COM", "a@b.c", "a@b..c", "a@b.c.",
                           "x+tag@sub.example.org", "\xe2\x80\x83" "ann@example.com\xe3\x80\x80", "é@ü.de"})
    EXPECT_TRUE(is_email(text)) << text;
}

// The domain needs a dot with something on both sides of it, which "ann@.com" and "ann@com." lack.
// White space inside the address is refused, also the no-break space U+00A0.
TEST(IsEmail, RejectsImplausibleAddresses) {
  const std::string long_local(243, 'a');  // 243 + "@example.com" = 255 bytes
  for (const std::string& text : std::vector<std::string>{
           "annexample.com", "@example.com", "ann@", "ann@example", "ann@.com", "ann@com.", "an n@example.com",
        "ann@exa@mple.com", "ann@exa mple.com", "ann\xc2\xa0x@example.com", "", "   ", long_local + "@example.com"})
    EXPECT_FALSE(is_email(text)) << text;
  // Together with the 255-byte address above, this fixes the limit at 254 bytes inclusive. It
  // counts the whole address; a local part of 242 bytes is no obstacle by itself.
  EXPECT_TRUE(is_email(std::string(242, 'a') + "@example.com"));  // 254 bytes
}

TEST(Emails, SplitsLowerCasesAndKeepsOrder) {
  // Commas, semicolons and white space all separate, and the empty pieces between neighbouring
  // separators are dropped instead of being reported as bad addresses.
  auto list = emails("Ann@Example.com; bob@example.org,,\n");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"ann@example.com", "bob@example.org"}));

  // Duplicates are kept, so a caller that needs distinct addresses has to remove them itself.
  // Lower-casing also covers letters outside ASCII, as É becomes é.
  auto dup = emails("a@b.co a@b.co\tÉMILE@EXAMPLE.FR");
  ASSERT_TRUE(dup);
  EXPECT_EQ(*dup, (std::vector<std::string>{"a@b.co", "a@b.co", "émile@example.fr"}));

  // White space beyond the separators is trimmed off, not kept in the address.
  auto wide = emails("\xe3\x80\x80" "Ann@Example.com\xc2\xa0");
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, (std::vector<std::string>{"ann@example.com"}));

  // Bytes that are not UTF-8 are kept as they are, not turned into other letters.
  auto raw = emails("A\xcc" "B@example.com");
  ASSERT_TRUE(raw);
  // 0xCC starts a two-byte UTF-8 sequence that B can't continue. The letters around it are still
  // lower-cased. The literal is split because b is a hex digit and would otherwise join the
  // escape.
  EXPECT_EQ(*raw, (std::vector<std::string>{"a\xcc" "b@example.com"}));

  // A list without any address is a success with an empty result, not an error.
  for (const char* empty : {"", " ,;\t\r\n"}) {
    auto none = emails(empty);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

// One bad piece fails the whole call: ann's valid address is not returned, and carl is not
// mentioned because bob comes first.
TEST(Emails, NamesTheFirstBadPieceQuoted) {
  auto bad = emails("ann@example.com, bob, carl");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "\"bob\" isn't an email address");

  auto escaped = emails("x\"y\\z\x01");
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().message(), "\"x\\\"y\\\\z\\u{1}\" isn't an email address");
}

// The second argument says whether typing has ended. While it is false, a last piece with no
// separator after it may still grow, so "bo" is neither judged nor reported.
TEST(Chips, KeepsTheUnfinishedPieceUntilFinal) {
  auto typing = chips("ann@example.com, bo", false);
  EXPECT_EQ(typing.addresses, (std::vector<std::string>{"ann@example.com"}));
  EXPECT_EQ(typing.remaining, "bo");
  EXPECT_FALSE(typing.message);

  auto done = chips("ann@example.com, bo", true);
  EXPECT_EQ(done.addresses, (std::vector<std::string>{"ann@example.com"}));
  // Once final, "bo" is judged and rejected. It stays for correction with ", " added, so that text
  // typed after it starts a new piece.
  EXPECT_EQ(done.remaining, "bo, ");
  EXPECT_EQ(done.message, "\u201c" "bo" "\u201d isn't an email address.");
}

// Rejected pieces come back exactly as typed, and the message names only the first of them.
TEST(Chips, KeepsRejectedPiecesWithTheirSeparators) {
  auto two_bad = chips("bo, al, ", false);
  EXPECT_TRUE(two_bad.addresses.empty());
  EXPECT_EQ(two_bad.remaining, "bo, al, ");
  EXPECT_EQ(two_bad.message, "\u201c" "bo" "\u201d isn't an email address.");

  auto mixed = chips(";Ann@Example.com;x y@z.co ", false);
  EXPECT_EQ(mixed.addresses, (std::vector<std::string>{"ann@example.com", "y@z.co"}));
  EXPECT_EQ(mixed.remaining, "x ");

  // Separators alone leave nothing behind and cause no message, even when final.
  auto separators = chips(" ,;\n", true);
  EXPECT_TRUE(separators.addresses.empty());
  EXPECT_EQ(separators.remaining, "");
  EXPECT_FALSE(separators.message);
}

}  // namespace
}  // namespace kivo::transfer
