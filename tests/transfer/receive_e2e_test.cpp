// Whole receives with the real service, relay, share and QUIC on loopback: a folder tree arrives
// byte-identical and the hidden store goes; a receive cut short resumes from the hidden store
// and moves only what was missing; refusals end at once; a sender reachable only through the
// relay gives NoDirectPath while the relay is off; the stop signal ends with the resume hint.
#include <gtest/gtest.h>

#include "tests/transfer/receive_fixture.hpp"
#include "transfer/src/account/client.hpp"
#include "transfer/src/lib/errors.hpp"
#include "transfer/src/lib/permanent.hpp"
#include "transfer/src/lib/endpoint.hpp"
#include "transfer/src/lib/fetch_once.hpp"
#include "transfer/src/lib/settings.hpp"

namespace kivo::transfer::test {
namespace {

constexpr uint64_t MiB = 1024 * 1024;

std::string resume_hint(const fs::path& hidden) {
  return "data so far is kept in " + hidden.string() + "; receive the same ticket there to resume";
}

TEST_F(ReceiveTest, AFolderTreeArrivesByteIdenticalAndTheHiddenStoreGoes) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"docs/empty", ""},
      {"docs/group", random_text(16385, 1)},
      {"docs/one", "x"},
      {"docs/sub/big.bin", random_text(20 * MiB + 7, 2)},
      {"docs/sub/deeper/note.txt", "hello"},
      {"readme", "second top-level entry"},
  };
  StandInSender sender(loop_);
  auto ticket = sender.collection(entries);
  uint64_t bytes = 0;
  for (const auto& e : entries) bytes += e.second.size();
  count_share(ticket.hash(), bytes);

  const fs::path dest = dests_ / "not" / "there" / "yet";
  Events events;
  auto saved = receive_into(ticket, dest, events);
  ASSERT_TRUE(saved) << saved.error().report();
  EXPECT_EQ(*saved, dest / "docs");
  std::map<std::string, std::string> expected;
  for (const auto& [name, data] : entries) expected[name] = data;
  EXPECT_EQ(tree_of(dest), expected);
  EXPECT_FALSE(fs::exists(hidden(dest, ticket)));

  auto progress = events.of<event::Progress>();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().done, progress.back().total);
  EXPECT_EQ(progress.back().files, 6u);
  for (const auto& p : progress) EXPECT_LE(p.done, p.total);
  EXPECT_TRUE(events.of<event::Retry>().empty());
}

TEST_F(ReceiveTest, AnEmptyCollectionSavesToTheDestinationItself) {
  StandInSender sender(loop_);
  auto ticket = sender.collection({});
  count_share(ticket.hash(), 0);
  const fs::path dest = dests_ / "d";
  Events events;
  auto saved = receive_into(ticket, dest, events);
  ASSERT_TRUE(saved) << saved.error().report();
  EXPECT_EQ(*saved, dest);
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(ReceiveTest, AReceiveCutShortResumesFromTheHiddenStoreAndMovesOnlyWhatWasMissing) {
  const std::vector<std::pair<std::string, std::string>> entries = {{"movie.bin", random_text(40 * MiB, 3)}};
  const fs::path dest = dests_ / "d";

  // The first receive: the sender goes away mid-transfer, then the user stops the receive.
  std::optional<blobs::BlobTicket> first_ticket;
  {
    StandInSender first(loop_);
    first_ticket = first.collection(entries);
    count_share(first_ticket->hash(), entries[0].second.size());
    Events events;
    StopButton stop;
    std::atomic<bool> cut{false};
    events.on_event = [&](const Event& e) {
      auto* p = std::get_if<event::Progress>(&e);
      if (p && p->done >= 6 * MiB && !cut.exchange(true)) {
        first.halt();
        stop.press();
      }
    };
    auto stopped = receive_into(*first_ticket, dest, events, stop);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().report(), resume_hint(hidden(dest, *first_ticket)) + ": stopped by user");
    EXPECT_TRUE(fs::exists(hidden(dest, *first_ticket))) << "kept after a failure";
    EXPECT_FALSE(fs::exists(dest / "movie.bin"));
  }
  const uint64_t held = held_bytes(hidden(dest, *first_ticket), *first_ticket);
  EXPECT_GE(held, 6 * MiB);
  EXPECT_LT(held, 40 * MiB);

  // The sender starts again with the same files: a new ticket for the same content.
  StandInSender second(loop_);
  auto ticket = second.collection(entries);
  ASSERT_EQ(ticket.hash(), first_ticket->hash());
  ASSERT_NE(ticket.addr().id, first_ticket->addr().id);
  Events resumed;
  auto saved = receive_into(ticket, dest, resumed);
  ASSERT_TRUE(saved) << saved.error().report();
  EXPECT_EQ(read_file(dest / "movie.bin"), entries[0].second);
  EXPECT_FALSE(fs::exists(hidden(dest, ticket)));

  // Each report counts what was held before; the first comes one verified piece past it, so the
  // parts asked only for what was missing.
  auto progress = resumed.of<event::Progress>();
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) EXPECT_GE(p.done + 64 * 1024, held);
  EXPECT_LE(progress.front().done, held + 2 * MiB);
  EXPECT_EQ(progress.back().done, progress.back().total);
}

TEST_F(ReceiveTest, AReceiverNotOnTheListEndsAtOnce) {
  write_file(files_ / "a.txt", "for someone else");
  Sharing sharing = share({files_ / "a.txt"}, {"someone@example.org"});
  const fs::path dest = dests_ / "d";
  Events events;
  auto r = receive_into(sharing.ticket, dest, events);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<NotListed>());
  EXPECT_EQ(r.error().report(), resume_hint(hidden(dest, sharing.ticket)) +
                                    ": the sender only lets certain emails download, and yours isn't one of them");
  EXPECT_TRUE(events.of<event::Retry>().empty());
  EXPECT_TRUE(events.of<event::Progress>().empty());
  stop_share(sharing);
}

TEST_F(ReceiveTest, AShareTheServiceNeverCountedCreatesNothing) {
  StandInSender sender(loop_);
  auto ticket = sender.collection({{"a", "data"}});  // not registered with the service
  const fs::path dest = dests_ / "d";
  Events events;
  auto r = receive_into(ticket, dest, events);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<account::NotCounted>());
  EXPECT_EQ(r.error().report(), "the sender's account didn't count this share");
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(ReceiveTest, MoreFileBytesThanCountedEndAtOnceBeforeAnyFileData) {
  StandInSender sender(loop_);
  auto ticket = sender.collection({{"a", random_text(5000, 4)}, {"b", random_text(5000, 5)}});
  count_share(ticket.hash(), 9999);  // one byte short
  const fs::path dest = dests_ / "d";
  Events events;
  auto r = receive_into(ticket, dest, events);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<account::NotCounted>());
  EXPECT_TRUE(events.of<event::Retry>().empty());
  EXPECT_TRUE(events.of<event::Progress>().empty());
  EXPECT_FALSE(fs::exists(dest / "a"));

  // Exactly the counted size passes.
  StandInSender exact(loop_);
  auto fits = exact.collection({{"a", random_text(5000, 6)}, {"b", random_text(5000, 7)}});
  count_share(fits.hash(), 10000);
  Events ok;
  auto saved = receive_into(fits, dests_ / "e", ok);
  ASSERT_TRUE(saved) << saved.error().report();
}

TEST_F(ReceiveTest, ANamesBlobLargerThanTheFilesNeedEndsAtOnce) {
  StandInSender sender(loop_);
  // One file, and 4 MiB + 1 KiB of "names": more than one file's name could ever need.
  const std::string meta(4 * MiB + 1024, 'n');
  auto ticket = sender.raw_collection(meta, {"content"});
  count_share(ticket.hash(), 7);
  const fs::path dest = dests_ / "d";
  Events events;
  auto r = receive_into(ticket, dest, events);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Permanent>());
  EXPECT_EQ(r.error().report(), resume_hint(hidden(dest, ticket)) +
                                    ": the sender's list of file names is too large: 4.00 MiB for 1 file");
  EXPECT_TRUE(events.of<event::Retry>().empty());
  EXPECT_LT(held_bytes(hidden(dest, ticket), ticket), 1 * MiB) << "the names were not downloaded";
}

TEST_F(ReceiveTest, TheGuardsClosesEndTheReceiveAtOnceAndOtherClosesAreRetried) {
  const struct {
    uint64_t code;
    const char* reason;
    const char* error;  // after the resume hint; empty: retried
  } cases[] = {
      {402, "the receiver's account has received all it may this month",
       "monthly limit reached: this month's allowance for receiving is used"},
      {403, "not on the sender's list", "the sender only lets certain emails download, and yours isn't one of them"},
      {0, "the receiver isn't signed in",
       "the sender refused the download: the receiver isn't signed in; sign in and receive the ticket again"},
      {0, "the sender couldn't check who may download",
       "the sender refused the download: the sender couldn't check who may download; ask the sender to check "
       "their sign-in and internet connection, then receive the ticket again"},
      {0, "going away", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    StandInSender sender(loop_);
    auto ticket = sender.collection({{"a", "data"}});
    count_share(ticket.hash(), 4);
    sender.refuse_with(c.code, c.reason);
    const fs::path dest = dests_ / std::to_string(c.code) / c.reason;
    Events events;
    StopButton stop;
    events.on_event = [&](const Event& e) {
      if (std::holds_alternative<event::Retry>(e)) stop.press();
    };
    auto r = receive_into(ticket, dest, events, stop);
    ASSERT_FALSE(r);
    if (*c.error) {
      EXPECT_EQ(r.error().report(), resume_hint(hidden(dest, ticket)) + ": " + c.error);
      EXPECT_TRUE(events.of<event::Retry>().empty());
    } else {
      EXPECT_EQ(r.error().report(), resume_hint(hidden(dest, ticket)) + ": stopped by user");
      EXPECT_EQ(events.of<event::Retry>().size(), 1u);
    }
  }
}

TEST_F(ReceiveTest, TheStopSignalDuringARetryPauseEndsTheReceiveAndKeepsWhatArrived) {
  const std::string data = random_text(40 * MiB, 31);
  StandInSender sender(loop_);
  auto ticket = sender.collection({{"movie.bin", data}});
  count_share(ticket.hash(), data.size());
  const fs::path dest = dests_ / "d";
  Events events;
  StopButton stop;
  std::atomic<bool> halted{false};
  // The sender goes away mid-transfer; the failed attempt announces its retry and the loop
  // pauses, and the user presses Ctrl-C then.
  events.on_event = [&](const Event& e) {
    auto* p = std::get_if<event::Progress>(&e);
    if (p && p->done >= 6 * MiB && !halted.exchange(true)) sender.halt();
    if (std::holds_alternative<event::Retry>(e)) stop.press();
  };
  auto r = receive_into(ticket, dest, events, stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(), resume_hint(hidden(dest, ticket)) + ": stopped by user");
  EXPECT_EQ(events.of<event::Retry>().size(), 1u) << "no attempt after the stop";
  EXPECT_TRUE(fs::is_directory(hidden(dest, ticket))) << "kept after the stop";
  EXPECT_FALSE(fs::exists(dest / "movie.bin"));
  const uint64_t held = held_bytes(hidden(dest, ticket), ticket);
  EXPECT_GE(held, 6 * MiB) << "what arrived before the pause is kept";
  EXPECT_LT(held, 40 * MiB);
}

TEST_F(ReceiveTest, ASenderOnlyReachableThroughTheRelayNeedsTheRelay) {
  StandInSender sender(loop_, relay_.url());
  const std::string data = random_text(100000, 8);
  auto ticket = sender.collection({{"a.bin", data}});
  count_share(ticket.hash(), data.size());
  {
    SCOPED_TRACE("relay off: no direct path within 10 s");
    const fs::path dest = dests_ / "off";
    Events events;
    StopButton stop;
    events.on_event = [&](const Event& e) {
      if (std::holds_alternative<event::Retry>(e)) stop.press();
    };
    auto r = receive_into(ticket, dest, events, stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().report(), resume_hint(hidden(dest, ticket)) + ": stopped by user");
    auto retries = events.of<event::Retry>();
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_TRUE(retries[0].no_direct);
    EXPECT_EQ(retries[0].error, "no direct connection to the sender, and the relay is off");
    EXPECT_EQ(retries[0].attempt, 1u);
    EXPECT_EQ(retries[0].delay, std::chrono::seconds(1));
    EXPECT_TRUE(events.of<event::Progress>().empty());
  }
  {
    SCOPED_TRACE("relay on: the data comes through it");
    const fs::path dest = dests_ / "on";
    Events events;
    StopButton stop;
    auto saved = receive_into(ticket, dest, events, stop, true);
    ASSERT_TRUE(saved) << saved.error().report();
    EXPECT_EQ(read_file(dest / "a.bin"), data);
    for (const auto& p : events.of<event::Path>()) EXPECT_FALSE(p.direct);
  }
}

TEST_F(ReceiveTest, WithoutASignInTheReceiveStopsBeforeConnecting) {
  StandInSender sender(loop_);
  auto ticket = sender.collection({{"a", "data"}});
  count_share(ticket.hash(), 4);
  ASSERT_TRUE(account::save(std::nullopt));
  const fs::path dest = dests_ / "d";
  Events events;
  auto r = receive_into(ticket, dest, events);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(), resume_hint(hidden(dest, ticket)) + ": sign in to receive");
  EXPECT_TRUE(fs::exists(hidden(dest, ticket)));
  EXPECT_EQ(held_bytes(hidden(dest, ticket), ticket), 0u);
  EXPECT_TRUE(events.all().empty());
}

}  // namespace
}  // namespace kivo::transfer::test

namespace kivo::transfer::test {
namespace {

TEST_F(ReceiveTest, ACompleteHiddenStoreIsExportedWithoutConnecting) {
  StandInSender sender(loop_);
  const std::string data = random_text(300000, 9);
  auto ticket = sender.collection({{"a.bin", data}});
  count_share(ticket.hash(), data.size());
  const fs::path dest = dests_ / "d";
  write_file(dest / "a.bin", "mine");

  // Everything arrives, but the export refuses to overwrite: the hidden store stays, complete.
  Events first;
  auto refused = receive_into(ticket, dest, first);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().report(),
            resume_hint(hidden(dest, ticket)) + ": " + (dest / "a.bin").string() + " already exists; not overwriting");
  EXPECT_EQ(read_file(dest / "a.bin"), "mine");

  // With the sender gone and the clash removed, the same ticket needs no connection.
  sender.halt();
  fs::remove(dest / "a.bin");
  Events second;
  auto saved = receive_into(ticket, dest, second);
  ASSERT_TRUE(saved) << saved.error().report();
  EXPECT_EQ(read_file(dest / "a.bin"), data);
  EXPECT_TRUE(second.all().empty()) << "no attempt, so no event";
  EXPECT_FALSE(fs::exists(hidden(dest, ticket)));
}

// One attempt on its own, with the free space of the destination made too small: it fails before
// any file data is asked for, and the failure ends the receive.
TEST_F(ReceiveTest, TooLittleFreeSpaceFailsTheAttemptBeforeAnyFileData) {
  StandInSender sender(loop_);
  const std::string data = random_text(2 * MiB, 10);
  auto ticket = sender.collection({{"a.bin", data}});
  count_share(ticket.hash(), data.size());
  const fs::path room = dests_ / "d" / ".kivo-x";

  auto attempt = [](blobs::BlobTicket ticket, fs::path room, Events* events)
      -> asio::awaitable<std::pair<Outcome<void>, uint64_t>> {
    auto loading = blobs::store::fs::FsStore::load(room);
    auto loaded = co_await std::move(loading);
    if (!loaded) throw std::runtime_error(loaded.error().report());
    std::optional<blobs::store::fs::FsStore> store(std::move(*loaded));
    auto binding = endpoint({});
    auto bound = co_await std::move(binding);
    if (!bound) throw std::runtime_error(bound.error().report());
    EventCallback callback = events->callback();
    AttemptInputs in;
    in.store = &*store;
    in.endpoint = &*bound;
    in.ticket = &ticket;
    in.counted = 2 * MiB;
    in.relay = std::make_shared<std::atomic<bool>>(false);
    in.callback = &callback;
    in.room = room;
    in.free_space = [](const fs::path&) -> io::Result<uint64_t> { return 2 * MiB; };  // short of the tree
    auto fetching = fetch_once(in);
    Outcome<void> r = co_await std::move(fetching);
    auto asking = store->remote().local(ticket.hash_and_format());
    auto info = co_await std::move(asking);
    uint64_t held = info ? info->local_bytes() : 0;
    co_await bound->close();
    auto shutting = store->shutdown();
    static_cast<void>(co_await std::move(shutting));
    std::shared_future<void> stopped = store->stopped();
    store.reset();
    stopped.wait();
    co_return std::pair(std::move(r), held);
  };
  Events events;
  auto [r, held] = run(attempt(ticket, room, &events));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Permanent>());
  EXPECT_EQ(r.error().report(), "not enough free space in " + room.string() +
                                    ": the download needs 2.01 MiB more, and 2.00 MiB is free; free some space, "
                                    "then receive the ticket again");
  EXPECT_TRUE(events.of<event::Progress>().empty());
  EXPECT_LT(held, 64 * 1024u) << "only the hash sequence and the names, no file data";
}

}  // namespace
}  // namespace kivo::transfer::test

namespace kivo::transfer::test {
namespace {

// The library's own share on the sending side: its import, registration and guard.
TEST_F(ReceiveTest, AFolderSharedBySendArrivesByteIdentical) {
  const fs::path docs = files_ / "docs";
  write_file(docs / "empty", "");
  write_file(docs / "one", "x");
  write_file(docs / "group", random_text(16385, 11));
  write_file(docs / "sub" / "big.bin", random_text(9 * MiB + 5, 12));
  write_file(docs / "sub" / "deeper" / "note.txt", "hello");
  Sharing sharing = share({docs});

  const fs::path dest = dests_ / "d";
  Events events;
  auto saved = receive_into(sharing.ticket, dest, events);
  ASSERT_TRUE(saved) << saved.error().report();
  EXPECT_EQ(*saved, dest / "docs");
  EXPECT_EQ(tree_of(dest / "docs"), tree_of(docs));
  EXPECT_FALSE(fs::exists(hidden(dest, sharing.ticket)));
  auto progress = events.of<event::Progress>();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().done, progress.back().total);
  EXPECT_EQ(progress.back().files, 5u);
  EXPECT_TRUE(events.of<event::Retry>().empty());
  stop_share(sharing);
}

}  // namespace
}  // namespace kivo::transfer::test
