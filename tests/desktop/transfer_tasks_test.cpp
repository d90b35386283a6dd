// Starting transfers: the checks in front of a share and a receive, what reaches the library,
// and the task that turns the library's events and outcome into messages, on the real runtime
// with stand-ins for the library's two calls.
#include "base/async/join.hpp"
#include "base/error_chain.hpp"
#include "tests/desktop/app_fixture.hpp"


namespace kivo::gui {
namespace {

using namespace std::chrono_literals;
using test::a_ticket;
namespace ev = transfer::event;
namespace fs = std::filesystem;

// What a stand-in share or receive was given.
struct Call {
  // The first three fields are filled by a share and the last three by a receive; the others stay
  // empty, which tells the two kinds of call apart.
  std::vector<fs::path> paths;
  // Empty when a single item is shared; for several items it is the dated folder name.
  std::optional<std::string> name;
  std::vector<std::string> to;
  std::optional<blobs::BlobTicket> ticket;
  fs::path dest;
  // Holds the pointer and not the value, so a test can check that the transfer got the
  // application's own switch.
  std::shared_ptr<std::atomic<bool>> relay;
};

// Stand-ins that record their inputs, report a few events and end at once, or, with
// `wait_for_stop`, only when stopped, with the library's text for a stopped receive.
class TransferTasks : public test::AppFixture {
protected:
  // Call this before `send` or `receive`. The lambdas keep a pointer to the fixture, so a transfer
  // must not run on after the fixture is gone.
  void use_stand_ins(gui::App& app) {
    app.calls.send = [this](std::vector<fs::path> paths, std::optional<std::string> name, std::vector<std::string> to,
                            transfer::EventCallback callback, transfer::StopSignal stop) -> asio::awaitable<Outcome<void>> {
      // The lambda is no coroutine itself; it hands everything to a static one as parameters.
      // Those are moved into the coroutine's frame and survive its suspension, whereas a coroutine
      // lambda would reach its captures through the lambda object, which may be gone by then.
      return share(this, std::move(paths), std::move(name), std::move(to), std::move(callback), std::move(stop));
    };
    app.calls.receive = [this](blobs::BlobTicket ticket, fs::path dest, std::shared_ptr<std::atomic<bool>> relay, Notify,
                               transfer::EventCallback callback, transfer::StopSignal stop) {
      return receive(this, std::move(ticket), std::move(dest), std::move(relay), std::move(callback), std::move(stop));
    };
  }

  static asio::awaitable<Outcome<void>> share(TransferTasks* self, std::vector<fs::path> paths,
                                              std::optional<std::string> name, std::vector<std::string> to,
                                              transfer::EventCallback callback, transfer::StopSignal stop) {
    self->calls.push_back(Call{.paths = paths, .name = name, .to = to, .ticket = {}, .dest = {}, .relay = {}});
    // These three events come in the order the application expects of a share: hashing from start
    // to end, then the ticket. With the final message, a share that runs through yields four
    // messages.
    callback(ev::Hashing{0, 10});
    callback(ev::Hashing{10, 10});
    callback(ev::Ready{.files = 2, .bytes = 10, .ticket = a_ticket()});
    // Resumes when the stop is sent and also when its sender is destroyed. Either way a stopped
    // share ends as a success, unlike a stopped receive.
    if (self->wait_for_stop) co_await std::move(stop);
    co_return Outcome<void>();
  }

  static asio::awaitable<Outcome<fs::path>> receive(TransferTasks* self, blobs::BlobTicket ticket, fs::path dest,
                                                    std::shared_ptr<std::atomic<bool>> relay,
                                                    transfer::EventCallback callback, transfer::StopSignal stop) {
    self->calls.push_back(Call{.paths = {}, .name = {}, .to = {}, .ticket = ticket, .dest = dest, .relay = relay});
    callback(ev::Progress{5, 10, 1});
    if (self->wait_for_stop) {
      co_await std::move(stop);
      // A stopped receive ends as an error with this text, so the application has to rely on its
      // own `stopping` flag to tell it from a real failure.
      co_return Outcome<fs::path>(fail("stopped by user"));
    }
    callback(ev::Progress{10, 10, 1});
    // The saved path lies below the folder that was passed in, so a test can see from the result
    // which folder was used.
    co_return dest / "a.txt";
  }

  // Every message of the transfer, up to and including its end, and then whatever else the
  // channel holds once the runtime has stopped.
  std::vector<Update> all_messages(gui::App& app) {
    std::vector<Update> messages;
    for (;;) {
      std::optional<Update> message = next_message(app);
      if (!message) {
        ADD_FAILURE() << "the transfer did not end";
        return messages;
      }
      // The message is moved into the list first, and the check looks at the stored one, since the
      // local is moved from after that.
      messages.push_back(std::move(*message));
      if (std::holds_alternative<update::Finished>(messages.back())) break;
    }
    // Shutting down first means that no task can post any more, so the drain below catches a
    // surplus message such as a second `Finished`. The application cannot run another transfer
    // afterwards.
    app.runtime.shutdown();
    while (auto rest = app.rx.try_recv()) messages.push_back(std::move(*rest));
    return messages;
  }

  // Grows over all the transfers of a test, so the index of an entry is the order in which they
  // reached the library.
  std::vector<Call> calls;
  bool wait_for_stop = false;
};

// The tests expect exactly one, because a second `Finished` would end a transfer that is already
// over.
size_t finished_count(const std::vector<Update>& messages) {
  return std::count_if(messages.begin(), messages.end(),
                       [](const Update& u) { return std::holds_alternative<update::Finished>(u); });
}

TEST_F(TransferTasks, ASendIsRefusedBeforeAnythingStarts) {
  struct Case {
    const char* name;
    bool signed_in;
    bool busy;
    bool only_listed;
    std::optional<std::string> notice;
    // The tab expected afterwards. Each case starts on Receive, so the first two must switch to
    // Send and the busy one must leave the tab alone.
    int tab;
  };
  const Case cases[] = {
      {"signed out, from the Receive tab", false, false, false, "Sign in first to send files.", SEND},
      {"an allow-list without addresses", true, false, true,
       "Add at least one email, or choose Anyone with the ticket.", SEND},
      {"during a receive", true, true, false, "earlier", RECEIVE},
  };
  for (const Case& c : cases) {
    auto app = start(c.signed_in);
    use_stand_ins(*app);
    app->tab = RECEIVE;
    app->busy = c.busy;
    app->only_listed = c.only_listed;
    // A notice planted beforehand separates the refusals: the first two replace it, while a send
    // during a running transfer must leave it as it was.
    app->notice = "earlier";
    app->send({home() / "a.txt"});
    EXPECT_EQ(app->notice, c.notice) << c.name;
    EXPECT_EQ(app->tab, c.tab) << c.name;
    EXPECT_FALSE(app->sharing) << c.name;
    EXPECT_FALSE(app->stop) << c.name;
    // Stop the runtime before looking at `calls`; a task started by mistake could otherwise still
    // add its entry after the check.
    app->runtime.shutdown();
    EXPECT_TRUE(calls.empty()) << c.name;
  }
}

TEST_F(TransferTasks, OneItemIsSharedUnderItsOwnNameAndSeveralBelowADatedFolder) {
  auto app = start();
  use_stand_ins(*app);
  app->send({home() / "Photos"});
  EXPECT_TRUE(app->busy);
  // The name shown for the share is "Photos", yet the library is given no name for a single item,
  // as the check on `calls[0].name` below shows.
  EXPECT_EQ(app->sharing->second, "Photos");
  EXPECT_TRUE(std::holds_alternative<phase::Hashing>(app->phase));
  run_until_finished(*app);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].paths, (std::vector<fs::path>{home() / "Photos"}));
  EXPECT_EQ(calls[0].name, std::nullopt);
  EXPECT_TRUE(calls[0].to.empty());

  // Two files, and an allow-list that is only used while chosen.
  app->allow_list = {"ann@example.com"};
  // The list has an address but `only_listed` is still off, so this share must reach the library
  // with an empty `to`. The next one, with the switch on, must carry the address.
  app->send({home() / "a.txt", home() / "b.txt"});
  run_until_finished(*app);
  app->only_listed = true;
  app->send({home() / "a.txt", home() / "b.txt"});
  run_until_finished(*app);
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_TRUE(calls[1].name);
  // "Kivo Transfer 2026-03-01 14.05.09"
  const std::string& dated = *calls[1].name;
  // The prefix "Kivo Transfer " has 14 characters and the date and time have 19, which makes 33.
  ASSERT_EQ(dated.size(), 33u) << dated;
  EXPECT_TRUE(dated.starts_with("Kivo Transfer ")) << dated;
  const std::string digits = dated.substr(14);
  for (size_t i = 0; i < digits.size(); ++i) {
    // The expected separator at each place of "2026-03-01 14.05.09": dashes at 4 and 7, a space at
    // 10, dots at 13 and 16. The '0' stands for any digit, since the real clock is used here.
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? '.' : '0';
    if (expected == '0') EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(digits[i]))) << dated;
    else EXPECT_EQ(digits[i], expected) << dated;
  }
  // Compared with the last call, because the two dated shares may fall into different seconds and
  // then differ in name.
  EXPECT_EQ(app->sharing->second, calls[2].name);
  EXPECT_TRUE(calls[1].to.empty());
  EXPECT_EQ(calls[2].to, (std::vector<std::string>{"ann@example.com"}));
}

TEST(ShareName, TheLocalDateAndTime) {
  test::ScopedEnv tz("TZ", "UTC");
  // Makes the C library read the changed `TZ`; without it the zone used before could remain in
  // force and shift the expected hour.
  tzset();
  const auto at = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 14h + 5min + 9s;
  EXPECT_EQ(share_name({"/a", "/b"}, at), "Kivo Transfer 2026-03-01 14.05.09");
  // A single path gives its own last part, even with a slash at the end, and the time plays no
  // role.
  EXPECT_EQ(share_name({"/home/ann/Photos/"}, at), "Photos");
}

TEST_F(TransferTasks, AShareRunsToItsStopWithOneFinished) {
  auto app = start();
  use_stand_ins(*app);
  // Keeps the share open after its ticket, otherwise it could end by itself before the Stop is
  // pressed.
  wait_for_stop = true;
  app->send({home() / "a.txt", home() / "b.txt"});
  // Apply messages until the ticket is out, then stop from the tray.
  while (!std::holds_alternative<phase::Sharing>(app->phase)) {
    std::optional<Update> message = next_message(*app);
    ASSERT_TRUE(message);
    app->handle(std::move(*message), std::chrono::steady_clock::now());
  }
  EXPECT_EQ(std::get<phase::Sharing>(app->phase).ticket, a_ticket().to_string());
  app->on_action(tray_action::Stop{}, std::chrono::steady_clock::now());
  // The flag is set at once, but the phase turns to `Idle` only when the `Finished` message is
  // applied further down.
  EXPECT_TRUE(app->stopping);
  const std::vector<Update> rest = all_messages(*app);
  ASSERT_EQ(finished_count(rest), 1u);
  ASSERT_TRUE(std::holds_alternative<update::Finished>(rest.back()));
  app->handle(rest.back(), std::chrono::steady_clock::now());
  EXPECT_TRUE(std::holds_alternative<phase::Idle>(app->phase));
  EXPECT_EQ(app->notice, "Stopped sharing. That ticket no longer works.");
}

TEST_F(TransferTasks, AReceiveGetsTheTrimmedTicketTheSaveFolderAndTheSharedRelaySwitch) {
  auto app = start();
  use_stand_ins(*app);
  app->save_dir = home();
  // The blanks and line ends around the ticket must be removed, or it would not parse as a whole
  // ticket.
  app->ticket_text = "\n  " + a_ticket().to_string() + " \r\n";
  app->receive();
  EXPECT_TRUE(app->receiving);
  EXPECT_EQ(app->tab, RECEIVE);
  EXPECT_TRUE(std::holds_alternative<phase::Connecting>(app->phase));
  // Pressing Send meanwhile does nothing, not even a notice.
  app->send({home() / "a.txt"});
  EXPECT_FALSE(app->notice);
  run_until_finished(*app);
  // One recorded call also shows that the send pressed during the receive never reached the
  // library.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ticket, a_ticket());
  EXPECT_EQ(calls[0].dest, home());
  EXPECT_EQ(calls[0].relay, app->relay);  // the same switch, not a copy
  ASSERT_TRUE(std::holds_alternative<phase::Done>(app->phase));
  EXPECT_EQ(std::get<phase::Done>(app->phase).folder, home() / "a.txt");
  EXPECT_EQ(notes.back().second, "1 file saved to home/a.txt");
}

TEST_F(TransferTasks, AReceiveIsRefusedWithoutSignInOrAWholeTicket) {
  struct Case {
    const char* name;
    bool signed_in;
    std::string text;
    std::string notice;
    int tab;
  };
  const std::string ticket = a_ticket().to_string();
  const Case cases[] = {
      {"signed out", false, ticket, "Sign in first to receive files.", SEND},
      {"a ticket cut short", true, ticket.substr(0, 40), "That isn't a whole ticket. Copy all of it and try again.", RECEIVE},
      {"blanks only", true, " \n ", "That isn't a whole ticket. Copy all of it and try again.", RECEIVE},
  };
  for (const Case& c : cases) {
    auto app = start(c.signed_in);
    use_stand_ins(*app);
    // Starting on Send makes the switch to Receive visible for the two bad tickets. The signed-out
    // case is expected on Send.
    app->tab = SEND;
    app->ticket_text = c.text;
    app->receive();
    EXPECT_FALSE(app->busy) << c.name;
    EXPECT_EQ(app->notice, c.notice) << c.name;
    EXPECT_EQ(app->tab, c.tab) << c.name;
    app->runtime.shutdown();
    EXPECT_TRUE(calls.empty()) << c.name;
  }
}

TEST_F(TransferTasks, TheTaskEndsWithOneFinishedCarryingTheWholeErrorChain) {
  auto app = start();
  struct Case {
    const char* name;
    std::function<asio::awaitable<Outcome<std::optional<fs::path>>>(transfer::EventCallback)> run;
    std::string error;
  };
  auto chain = [](transfer::EventCallback callback) -> asio::awaitable<Outcome<std::optional<fs::path>>> {
    callback(ev::Connected{});
    // The innermost cause is created first and each `context` wraps it, so the text reads from the
    // outside in: "outer" first, "connection lost" last.
    co_return Outcome<std::optional<fs::path>>(
        std::unexpect, Error::msg("connection lost").context("no new data for 10 minutes, giving up").context("outer"));
  };
  auto throws = [](transfer::EventCallback callback) -> asio::awaitable<Outcome<std::optional<fs::path>>> {
    callback(ev::Connected{});
    throw std::runtime_error("the store is gone");
    // Never reached, but a `co_return` in the body makes this lambda a coroutine. Without it the
    // exception would leave the call itself instead of the awaited task.
    co_return std::optional<fs::path>();
  };
  const Case cases[] = {
      {"an error with causes", chain, "outer: no new data for 10 minutes, giving up: connection lost"},
      {"an exception", throws, "the store is gone"},
  };
  for (const Case& c : cases) {
    auto app = start();
    // Calls `start` directly, past the checks of `send` and `receive`. The returned sender is
    // stored because dropping it counts as a stop.
    app->stop = app->start([&](transfer::EventCallback callback, transfer::StopSignal) { return c.run(callback); });
    const std::vector<Update> messages = all_messages(*app);
    // One message for the `Connected` event and one for the end. An exception must also arrive as
    // a `Finished` with its text and not escape the task.
    ASSERT_EQ(messages.size(), 2u) << c.name;
    EXPECT_TRUE(std::holds_alternative<update::Event>(messages[0])) << c.name;
    const auto& end = std::get<update::Finished>(messages[1]);
    ASSERT_FALSE(end.outcome) << c.name;
    EXPECT_EQ(end.outcome.error(), c.error) << c.name;
  }
}

TEST_F(TransferTasks, DroppingTheStopSignalsSenderStopsTheTransfer) {
  auto app = start();
  use_stand_ins(*app);
  wait_for_stop = true;
  app->ticket_text = a_ticket().to_string();
  app->receive();
  app->stop.reset();
  const std::vector<Update> messages = all_messages(*app);
  ASSERT_EQ(finished_count(messages), 1u);
  EXPECT_EQ(std::get<update::Finished>(messages.back()).outcome.error(), "stopped by user");
}

TEST_F(TransferTasks, FrequentEventsAskForAFrameALittleLaterOthersAtOnce) {
  auto app = start();
  transfer::EventCallback callback;
  auto [stop_tx, stop_rx] = oneshot::channel<std::monostate>();
  (void)stop_rx;
  oneshot::Sender<std::monostate> stop = app->start([&](transfer::EventCallback cb, transfer::StopSignal signal) {
    // Keeps a copy of the callback so the test can raise events itself, one at a time, while the
    // task merely waits for its stop. This relies on `start` calling the lambda before it returns.
    callback = cb;
    // The signal is passed as a parameter and not captured, so it lives in the coroutine's frame
    // for as long as the task waits.
    return [](transfer::StopSignal s) -> asio::awaitable<Outcome<std::optional<fs::path>>> {
      co_await std::move(s);
      co_return std::optional<fs::path>();
    }(std::move(signal));
  });
  const transfer::Event frequent[] = {ev::Hashing{1, 2}, ev::Progress{1, 2, 1}};
  const transfer::Event others[] = {ev::Connected{}, ev::Path{true}, ev::Retry{.error = "lost", .delay = 1s, .attempt = 1}};
  for (const transfer::Event& e : frequent) {
    // Taken before the callback, so the lower bound of 100 ms holds however slowly the test runs.
    const auto before = std::chrono::steady_clock::now();
    callback(e);
    EXPECT_FALSE(shell_.repaint->take_due(before)) << e.index();
    const auto deadline = shell_.repaint->next_deadline();
    ASSERT_TRUE(deadline);
    EXPECT_GE(*deadline, before + 100ms);
    EXPECT_TRUE(shell_.repaint->take_due(*deadline));
  }
  for (const transfer::Event& e : others) {
    callback(e);
    // Asks with a time an hour in the past: a frame requested for a later moment would not be due
    // then, only one wanted at once.
    EXPECT_TRUE(shell_.repaint->take_due(std::chrono::steady_clock::now() - 1h)) << e.index();
  }
  (void)stop.send(std::monostate{});
  const std::vector<Update> messages = all_messages(*app);
  // Two frequent events, three others and the `Finished`. Delaying the frame must not drop or
  // merge the messages themselves.
  EXPECT_EQ(messages.size(), 6u);
  EXPECT_EQ(finished_count(messages), 1u);
}

TEST_F(TransferTasks, APickerThatIsCancelledSendsNothing) {
  auto app = start();
  use_stand_ins(*app);
  // `picked` has not been set yet, which stands for a cancelled dialog. The picker is asked, but
  // nothing is started.
  app->pick_and_send(true);
  EXPECT_EQ(picks, (std::vector<bool>{true}));
  EXPECT_FALSE(app->busy);
  picked = std::vector<fs::path>{home() / "Photos"};
  app->pick_and_send(true);
  EXPECT_TRUE(app->busy);
  run_until_finished(*app);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].paths, *picked);
}

}  // namespace
}  // namespace kivo::gui
