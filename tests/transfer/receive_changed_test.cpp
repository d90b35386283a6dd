// A file that changes after it was shared: the share's store refuses to serve it as good data,
// the share logs the file once, and the receive ends at once with the reason and what to do
// instead of retrying for ten minutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/log/filter.hpp"
#include "base/log/setup.hpp"
#include "tests/transfer/receive_fixture.hpp"
#include "transfer/src/lib/peer_close.hpp"
#include "transfer/src/lib/permanent.hpp"

namespace kivo::transfer::test {
namespace {

constexpr uint64_t MiB = 1024 * 1024;

// Overwrites `size` bytes at `offset` without truncating or moving the file, as an editor that
// saves in place does.
void overwrite_in_place(const fs::path& path, uint64_t offset, std::string_view bytes) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(file) << path;
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.flush());
}

size_t lines_with(const log::Capture& capture, std::string_view text) {
  auto lines = capture.lines();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

TEST_F(ReceiveTest, AFileChangedAfterSharingEndsTheReceiveAtOnceAndTheShareNamesItOnce) {
  log::Capture capture(*log::Filter::parse("kivo_transfer::share=warn"));
  const fs::path folder = files_ / "shared";
  const fs::path changed = folder / "edited.bin";
  const std::string original = random_text(4 * MiB + 100, 21);
  write_file(changed, original);
  write_file(folder / "untouched.txt", "stays the same");
  Sharing sharing = share({folder});

  // Same size, one byte different in the middle: only the content check can tell.
  std::string flipped(1, static_cast<char>(original[2 * MiB] ^ 0x5a));
  overwrite_in_place(changed, 2 * MiB, flipped);

  const std::string expected_error = std::string(kDataChangedText);
  // A second receiver asks for the same file: the share still names it only once.
  for (int receiver = 0; receiver < 2; ++receiver) {
    SCOPED_TRACE(receiver);
    const fs::path dest = dests_ / ("d" + std::to_string(receiver));
    Events events;
    StopButton stop;
    // Should a retry be announced, end the receive there rather than wait out the retries.
    events.on_event = [&](const Event& e) {
      if (std::holds_alternative<event::Retry>(e)) stop.press();
    };
    auto r = receive_into(sharing.ticket, dest, events, stop);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Permanent>());
    const std::string report = r.error().report();
    EXPECT_EQ(report.substr(report.size() - std::min(report.size(), expected_error.size())), expected_error) << report;
    EXPECT_TRUE(events.of<event::Retry>().empty()) << "no retry can succeed";
    // Nothing partial is exported: only the hidden store, kept after the failure.
    EXPECT_TRUE(fs::exists(hidden(dest, sharing.ticket)));
    for (const auto& entry : fs::directory_iterator(dest))
      EXPECT_EQ(entry.path(), hidden(dest, sharing.ticket)) << "exported: " << entry.path();
  }
  stop_share(sharing);

  EXPECT_EQ(lines_with(capture, "changed after it was shared"), 1u);
  EXPECT_EQ(lines_with(capture, changed.string()), 1u);
  // The share never touches the user's file, changed or not.
  std::string now = original;
  now[2 * MiB] = flipped[0];
  EXPECT_EQ(read_file(changed), now);
}

}  // namespace
}  // namespace kivo::transfer::test
