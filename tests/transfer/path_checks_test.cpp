// Path checks on a connection whose paths the test sets: the watch's reports, `may_send` and
// `until`.
#include "transfer/src/lib/path_checks.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "tests/support/async_loop.hpp"

namespace kivo::transfer {
namespace {

using net::PathAddr;
using net::PathInfo;

PathInfo direct_path(uint64_t id) {
  return PathInfo{id, PathAddr::direct({boost::asio::ip::make_address("192.0.2.7"), 4433}), true, false};
}
PathInfo relay_path(uint64_t id) { return PathInfo{id, PathAddr::relay("https://relay.example"), true, false}; }

TEST(PathState, NamesTheSelectedPath) {
  std::vector<PathInfo> paths = {direct_path(1), relay_path(2)};
  EXPECT_EQ(path_state(paths, 1), std::optional<bool>(true));
  EXPECT_EQ(path_state(paths, 2), std::optional<bool>(false));
  EXPECT_EQ(path_state(paths, std::nullopt), std::nullopt);
  EXPECT_EQ(path_state(paths, 3), std::nullopt) << "a selected id that is not listed";
  EXPECT_EQ(path_state({}, 1), std::nullopt);
}

// A connection's path state as a test script sets it, and the watch's reports.
struct Script {
  std::mutex mutex;
  std::optional<bool> state;
  int looks = 0;
  std::vector<bool> reports;
  std::condition_variable changed;
};

TEST(ReportPaths, ReportsEachChangeOnce) {
  auto runtime = Runtime::create().value();
  auto script = std::make_shared<Script>();
  PathLookup lookup = [script] {
    std::lock_guard lock(script->mutex);
    ++script->looks;
    script->changed.notify_all();
    return script->state;
  };
  std::function<void(bool)> changed = [script](bool direct) {
    std::lock_guard lock(script->mutex);
    script->reports.push_back(direct);
    script->changed.notify_all();
  };
  // Sets the state and waits until the watch has looked at it twice more: a state that stays is
  // not reported again.
  auto set_and_settle = [&](std::optional<bool> state) {
    std::unique_lock lock(script->mutex);
    script->state = state;
    int seen = script->looks;
    script->changed.wait(lock, [&] { return script->looks >= seen + 2; });
  };
  auto watch = runtime.spawn(report_paths(lookup, changed));
  set_and_settle(true);
  set_and_settle(true);
  set_and_settle(std::nullopt);  // no selected path for a while: nothing to report
  set_and_settle(false);
  set_and_settle(std::nullopt);
  set_and_settle(true);
  watch.abort();
  (void)watch.blocking_join();
  std::lock_guard lock(script->mutex);
  EXPECT_EQ(script->reports, (std::vector<bool>{true, false, true}));
}

TEST(Until, ReturnsAtOnceWhenTheConditionHolds) {
  test::AsyncLoop loop;
  int calls = 0;
  loop.run(until([&] { return ++calls >= 1; }));
  EXPECT_EQ(calls, 1);
  calls = 0;
  loop.run(until([&] { return ++calls >= 3; }));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace kivo::transfer
