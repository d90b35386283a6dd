/*
 * Matches error texts against an ordered table of fragments to find what to tell the user, and
 * reads typed e-mail addresses. Address text is first cut at ASCII separators, then each piece is
 * checked and lower-cased by small UTF-8 helpers that decode one code point at a time. The strict
 * list reader stops at the first bad piece, while the entry-field reader runs each piece through
 * it and keeps the rejected ones for further editing.
 */
#include "transfer/src/lib/explain.hpp"

#include "transfer/src/account/client.hpp"

#include <fmt/format.h>

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace kivo::transfer {

namespace {

constexpr std::string_view separators = ",; \t\r\n";
constexpr std::string_view sender_silent = "They may have closed Kivo Transfer or turned off their device.";

// The views point at string literals, so explain can hand out title and hint without copying and
// they stay valid after the call.
struct Row {
  std::string_view fragment;
  std::string_view title;
  std::string_view hint;
};

// First match wins, so the order matters: the receiving-limit texts hold both "for receiving
// is used" and "monthly limit reached", and "connect" catches whatever is left. The receive's
// own texts come early: they name a folder or say "internet connection", which later rows would
// take.
constexpr Row rows[] = {
    {"stopped by user", "Stopped", ""},
    {"not enough free space in", "Not enough free space", "Free some space where you're saving, then try again."},
    {"the sender's files changed since they were shared", "The sender's files changed",
     "They changed after they were shared. Ask the sender to share them again and send you the new ticket."},
    {"the sender's list of file names is too large", "The sender's list of files is too large",
     "Ask the sender to share the files in smaller groups."},
    {"the sender refused the download: the receiver isn't signed in", "Sign in to receive",
     "The sender only sends to signed-in accounts. Sign in, then try again."},
    {"the sender refused the download: the sender couldn't check who may download",
     "The sender couldn't check who may download",
     "Ask them to check they're signed in and online, then try again."},
    {"sign in to send", "Sign in to send", "Kivo Transfer needs a free account."},
    {"sign in to receive", "Sign in to receive", "Kivo Transfer needs a free account."},
    {"yours isn't one of them", "You're not on the sender's list",
     "Ask them to add the email you sign in to Kivo Transfer with."},
    {"isn't an email address", "That isn't an email address", "Check the list of who can download, then try again."},
    {"for receiving is used", "You've received this month's free 50 GB", "It starts over on the 1st of next month."},
    {"monthly limit reached", "You've used this month's free 50 GB", "It starts over on the 1st of next month."},
    {"didn't count this share", "This share wasn't registered",
     "Ask the sender to update Kivo Transfer and share it again."},
    {"", "Can't reach Kivo Transfer", "Check your connection, then try again."},  // "can't reach <host>"
    {"isn't a whole ticket", "That isn't a whole ticket", "Copy all of it and try again."},
    {"already exists", "A file with that name is already there",
     "Move or rename it in the save folder, then try again."},
    {"unsafe path", "The sender's file names aren't safe", "Nothing was saved outside the folder you chose."},
    {"cannot read", "Can't read that file or folder", "Check it still exists and that you're allowed to open it."},
    {"no direct connection", "Couldn't connect directly",
     "Your networks block a direct connection. Turn on Use the relay, then try again."},
    {"relay server", "Can't reach the internet", "Check your connection, then try again."},
    {"timed out", "The sender isn't answering", sender_silent},
    {"connection lost", "The sender isn't answering", sender_silent},
    {"no new data", "The sender isn't answering", sender_silent},
    {"connect", "The sender isn't answering", sender_silent},
};

// Decodes one code point at `i` (advancing it); a byte that does not start a valid sequence
// comes out alone, as `invalid`, so callers can pass it through untouched.
constexpr char32_t invalid = 0xFFFFFFFF;

// Needs i < s.size(). The lead byte gives the length and the first bits, and each following byte
// adds six: C3 89 becomes (3 << 6) | 9 = 0xC9. Every failure advances by exactly one byte, so
// callers' loops always move on and decoding resumes at the very next byte.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 1) {
    ++i;
    return c;
  }
  if (len == 0 || i + len > s.size()) {
    ++i;
    return invalid;
  }
  char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return invalid;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Refuses values written longer than needed, surrogates and anything above 0x10FFFF. For example
  // C0 AF would decode to 0x2F, which is below the 0x80 that two bytes must reach.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return invalid;
  }
  i += len;
  return cp;
}

// The reverse of the decoder: 0xE9 becomes C3 A9. Callers must deal with `invalid` first, because
// it would fall into the four-byte branch and come out as garbage.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Unicode's White_Space property.
bool is_white_space(char32_t cp) {
  // `invalid` lies in none of these ranges, so a malformed byte counts as ordinary text and is
  // never trimmed.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool has_white_space(std::string_view s) {
  for (size_t i = 0; i < s.size();)
    if (is_white_space(next_code_point(s, i))) return true;
  return false;
}

std::string_view trim_white_space(std::string_view s) {
  // Leading: skip whole code points while they are white space.
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    // Decoding moves a copy of the position, so `start` still points at the first code point to
    // keep when the loop stops.
    if (!is_white_space(next_code_point(s, next))) break;
    start = next;
  }
  s.remove_prefix(start);
  // Trailing: find the end of the last code point that is not white space.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = next_code_point(s, i);
    // UTF-8 is decoded forwards here, so the whole rest is scanned and `end` moves past each
    // visible code point. In "a b " it stops after "b": the inner space is kept, the last one
    // dropped. With nothing visible it stays 0 and the result is empty.
    if (!is_white_space(cp)) end = i;
  }
  return s.substr(0, end);
}

// The result can differ from the input in byte length, since a letter and its lower-case form may
// need different numbers of bytes. If the locale cannot be created, only A to Z are changed.
std::string to_lower(std::string_view s) {
  // The C.UTF-8 locale knows the case mapping of all of Unicode, whatever the process locale.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    char32_t cp = next_code_point(s, i);
    if (cp == invalid) {
      // `i` has already moved past the bad byte, hence the saved start; copying it raw keeps
      // malformed input as it was.
      out += s[start];
      continue;
    }
    if (cp < 0x80)
      cp = (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    else if (utf8)
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    append_utf8(out, cp);
  }
  return out;
}

// All separators are ASCII, while every byte of a multi-byte UTF-8 character is 0x80 or more, so
// testing single bytes cannot cut a character in two.
bool is_separator(char c) { return separators.find(c) != std::string_view::npos; }

}  // namespace

Explanation explain(std::string_view text) {
  // The host is asked for at run time, so this text cannot stand in the constexpr table and is put
  // in for the row without a fragment.
  const std::string unreachable = "can't reach " + account::host();
  for (const Row& row : rows) {
    const std::string_view fragment = row.fragment.empty() ? std::string_view(unreachable) : row.fragment;
    // A fragment may match anywhere in the chain, in a context text as well as in the root.
    // NoDirectPath's message reaches the "no direct connection" row before the broad "connect"
    // one, so the user is told about the relay.
    if (text.find(fragment) != std::string_view::npos) return {row.title, row.hint};
  }
  return {"Something went wrong", ""};
}

bool is_email(std::string_view text) {
  text = trim_white_space(text);
  // Counts bytes after trimming, not characters.
  if (text.size() > 254) return false;
  // Splits at the first "@"; a second one then falls into the domain, where it is refused.
  const size_t at = text.find('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (local.empty() || has_white_space(local)) return false;
  if (domain.empty() || has_white_space(domain) || domain.find('@') != std::string_view::npos) return false;
  // Wants a dot that is neither the first nor the last byte of the domain: "b.co" passes, ".co"
  // and "co." do not.
  for (size_t i = 1; i + 1 < domain.size(); ++i)
    if (domain[i] == '.') return true;
  return false;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare as negative and UTF-8 text passes through
  // unescaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Duplicates are kept, and text that is empty or only separators succeeds with an empty list. One
// bad piece discards the addresses read before it.
Outcome<std::vector<std::string>> emails(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !is_separator(text[end])) ++end;
    if (end == i) break;
    const std::string_view piece = text.substr(i, end - i);
    if (!is_email(piece)) return fail(fmt::format("{} isn't an email address", quoted(piece)));
    // White space beyond the separators (U+00A0, U+3000 ...) is no part of the address.
    out.push_back(to_lower(trim_white_space(piece)));
    i = end;
  }
  return out;
}

Chips chips(std::string_view text, bool final) {
  Chips out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && !is_separator(text[end])) ++end;
    size_t after = end;
    while (after < text.size() && is_separator(text[after])) ++after;
    const std::string_view token = text.substr(i, end - i);
    // Happens only when the text begins with separators, because each later step starts behind the
    // whole run that followed its piece.
    if (token.empty()) {
      i = after;
      continue;
    }
    if (end == text.size() && !final) {
      out.remaining += token;
      break;
    }
    // The token holds no separator, so the list reader sees a single piece and gives its one
    // address or fails.
    if (auto found = emails(token); found && found->size() == 1) {
      out.addresses.push_back(std::move(found->front()));
    } else {
      // Set once, so the message stays about the first rejected piece even when more follow.
      if (!out.message) out.message = fmt::format("\u201c{}\u201d isn't an email address.", token);
      out.remaining += token;
      // While typing goes on, the user's own separators are put back unchanged; at the end they
      // are evened out to ", ".
      out.remaining += final ? std::string_view(", ") : text.substr(end, after - end);
    }
    i = after;
  }
  return out;
}

}  // namespace kivo::transfer
