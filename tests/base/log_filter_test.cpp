/*
 * Checks how filter text is parsed, how a level is chosen for a target and how the KIVO_LOG
 * variable supplies the filter. Parsing is all or nothing, and a valid filter can be written back
 * in a canonical form, which the tests compare as text. The last test changes the process
 * environment and puts it back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/log/filter.hpp"

namespace {

using kivo::log::Filter;
using kivo::log::Level;

struct Case {
  const char* text;
  // nullptr: invalid; else the canonical form the text parses to
  const char* canonical;
};

TEST(LogFilter, ParsesDirectivesOrRejectsTheWholeText) {
  // The canonical form puts the bare level first and then the targets in alphabetical order, with
  // levels in lowercase and spaces removed. That is why kivo::net moves ahead of oruk_blobs in the
  // fourth row.
  const Case cases[] = {
      {"info", "info"},
      {"INFO", "info"},
      {"debug,oruk_blobs=trace", "debug,oruk_blobs=trace"},
      {"info,oruk_blobs=debug,kivo::net=trace", "info,kivo::net=trace,oruk_blobs=debug"},
      {" warn , oruk_blobs::store::fs = Trace ", "warn,oruk_blobs::store::fs=trace"},
      {"oruk=off", "oruk=off"},
      {"info,", "info"},              // empty directives are ignored
      {"error,info", "info"},         // the last bare level wins
      {"a=debug,a=error", "a=error"}, // and the last directive for a target
      {"", nullptr},
      {" , ", nullptr},
      {"verbose", nullptr},           // not a level
      {"oruk_blobs", nullptr},        // a bare target is not a directive
      {"oruk_blobs=", nullptr},
      {"=debug", nullptr},
      {"a=b=debug", nullptr},
      {"oruk[span]=debug", nullptr},
      {"info,oruk=loud", nullptr},    // one bad directive spoils all
      {"warning", nullptr},
      {"caf\xc3\xa9=debug", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<Filter> f = Filter::parse(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(f.has_value()) << '"' << c.text << '"';
    } else {
      // Must be an ASSERT, because the next line reads through the optional.
      ASSERT_TRUE(f.has_value()) << '"' << c.text << '"';
      EXPECT_EQ(f->to_string(), c.canonical) << '"' << c.text << '"';
    }
  }
}

TEST(LogFilter, TheLongestMatchingPrefixDecides) {
  // Prefixes are compared as plain text, not by "::" parts: "oruk" also covers
  // "oruk_blobs::provider" and gives it Debug. "or" is shorter than every listed target, so it
  // falls back to the bare level, Warn.
  Filter f = *Filter::parse("warn,oruk=debug,oruk_blobs::store=trace,oruk_blobs::store::fs::util=off");
  struct {
    const char* target;
    Level level;
  } rows[] = {
      {"kivo::transfer", Level::Warn},
      {"oruk", Level::Debug},
      {"oruk_blobs::provider", Level::Debug},
      {"oruk_blobs::store", Level::Trace},
      {"oruk_blobs::store::fs", Level::Trace},
      {"oruk_blobs::store::fs::util::entity_manager", Level::Off},
      {"or", Level::Warn},
  };
  for (auto& r : rows) EXPECT_EQ(f.level_for(r.target), r.level) << r.target;
  // The highest verbosity of any directive, here the trace set for a single target, not the bare
  // level.
  EXPECT_EQ(f.most_verbose(), Level::Trace);

  Filter only = *Filter::parse("kivo::net=trace");
  EXPECT_EQ(only.level_for("kivo::net::relay"), Level::Trace);
  EXPECT_EQ(only.level_for("oruk_blobs"), Level::Off) << "no bare level: other targets are off";
}

TEST(LogFilter, DefaultIsInfoWithDebugForTheBlobAndNetworkTargets) {
  Filter d = Filter::default_filter();
  EXPECT_EQ(d.level_for("kivo::transfer"), Level::Info);
  EXPECT_EQ(d.level_for("oruk_blobs::store::fs"), Level::Debug);
  EXPECT_EQ(d.level_for("kivo::net::endpoint"), Level::Debug);
}

TEST(LogFilter, ComesFromKivoLogWhenValidElseTheDefault) {
  const char* saved = std::getenv("KIVO_LOG");
  // The pointer from getenv may stop being valid once setenv runs, so the text is copied first.
  // Later on, saved only tells whether the variable was set.
  std::string keep = saved ? saved : "";
  struct {
    const char* value;  // nullptr: unset
    std::string want;
  } rows[] = {
      {nullptr, Filter::default_filter().to_string()},
      {"", Filter::default_filter().to_string()},
      {"not a filter", Filter::default_filter().to_string()},
      {"trace", "trace"},
      {"error,oruk_blobs=debug", "error,oruk_blobs=debug"},
  };
  for (auto& r : rows) {
    if (r.value) setenv("KIVO_LOG", r.value, 1);
    else unsetenv("KIVO_LOG");
    // EXPECT lets a failing row go on to the next one and to the restore below; an ASSERT would
    // return and leave the variable changed for later tests.
    EXPECT_EQ(Filter::from_env().to_string(), r.want) << (r.value ? r.value : "(unset)");
  }
  if (saved) setenv("KIVO_LOG", keep.c_str(), 1);
  else unsetenv("KIVO_LOG");
}

}  // namespace
