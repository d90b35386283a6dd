// The tray item on a private session bus, seen from a stand-in watcher and a host that calls it
// the way a desktop panel does.
#include "desktop/src/gui/tray/icon_image.hpp"
#include "desktop/src/gui/tray/status_notifier.hpp"
#include "desktop/src/gui/tray/tray.hpp"
#include "tests/desktop/tray_bus.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <mutex>
#include <thread>

namespace kivo::gui {
namespace {

using namespace std::chrono_literals;
using test::HostItem;

// The actions the tray handed on, from the bus thread.
struct Actions {
  std::mutex mutex;
  std::vector<size_t> seen;  // variant indexes

  Tray::OnAction sink() {
    return [this](TrayAction action) {
      std::lock_guard lock(mutex);
      seen.push_back(action.index());
    };
  }
  std::vector<size_t> take() {
    std::lock_guard lock(mutex);
    return std::exchange(seen, {});
  }
};

constexpr size_t SHOW = 0, COPY = 1, STOP = 2, RETRY = 3, SEND_FILES = 4, SEND_FOLDER = 5, RECEIVE_CLIPBOARD = 6,
                 SIGN_IN = 7, QUIT = 9;

class TrayBus : public testing::Test {
protected:
  void SetUp() override {
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon (Debian package dbus-daemon) is needed for a private bus";
  }

  // Starts the watcher and the tray and connects the host to the item.
  void start_tray() {
    watcher = std::make_unique<test::FakeWatcher>(bus.address());
    tray = Tray::create(actions.sink(), options());
    ASSERT_TRUE(tray) << "the tray did not come up";
    const auto registered = watcher->registered();
    ASSERT_EQ(registered.size(), 1u);
    item = registered[0];
    host = std::make_unique<test::Host>(bus.address(), item);
  }

  tray::BusOptions options() const { return {.address = bus.address(), .timeout = 60s}; }

  static HostItem line(std::string label) { return {.id = 0, .type = "standard", .label = std::move(label), .enabled = false}; }
  static HostItem separator() { return {.id = 0, .type = "separator", .label = "", .enabled = true}; }
  static HostItem entry(std::string label) { return {.id = 0, .type = "standard", .label = std::move(label), .enabled = true}; }

  static std::vector<HostItem> without_ids(std::vector<HostItem> items) {
    for (HostItem& i : items) i.id = 0;
    return items;
  }

  test::PrivateBus bus;
  Actions actions;
  std::unique_ptr<test::FakeWatcher> watcher;
  std::optional<Tray> tray;
  std::string item;
  std::unique_ptr<test::Host> host;
};

TEST_F(TrayBus, TheItemRegistersWithItsIconAndTooltipAndLeavesTheBusWhenDropped) {
  start_tray();
  EXPECT_EQ(item.rfind("org.kde.StatusNotifierItem-", 0), 0u) << item;
  EXPECT_EQ(host->string_property("Title"), "Kivo Transfer");
  EXPECT_EQ(host->string_property("Status"), "Active");
  EXPECT_EQ(host->string_property("Category"), "ApplicationStatus");
  EXPECT_FALSE(host->bool_property("ItemIsMenu"));  // a left click is ours: it shows the window
  EXPECT_EQ(host->object_property("Menu"), "/MenuBar");
  EXPECT_EQ(host->tooltip(), "Kivo Transfer");
  // No menu until the first frame.
  EXPECT_TRUE(host->layout().second.empty());

  // The picture goes out as ARGB in network byte order.
  const auto pixmaps = host->icon_pixmap();
  ASSERT_EQ(pixmaps.size(), 1u);
  ASSERT_EQ(pixmaps[0].width, 32);
  ASSERT_EQ(pixmaps[0].height, 32);
  ASSERT_EQ(pixmaps[0].argb.size(), 32u * 32u * 4u);
  struct Pixel {
    int x, y;
    std::array<uint8_t, 4> argb;
  };
  for (const Pixel& p : {Pixel{0, 0, {0, 17, 17, 16}}, Pixel{9, 15, {255, 255, 176, 0}},
                         Pixel{15, 15, {255, 136, 97, 8}}, Pixel{22, 15, {255, 17, 17, 16}}}) {
    const uint8_t* b = &pixmaps[0].argb[(static_cast<size_t>(p.y) * 32 + p.x) * 4];
    EXPECT_EQ((std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]}), p.argb) << p.x << ", " << p.y;
  }

  EXPECT_TRUE(host->name_has_owner());
  tray.reset();
  // The bus daemon releases the name once it has seen the item's connection close, which can
  // come after the tray is gone; wait for it (bounded, so a name that stays fails the test).
  bool released = false;
  for (int i = 0; i < 1000 && !released; ++i) {
    released = !host->name_has_owner();
    if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(released);
}

TEST_F(TrayBus, EachStateShowsItsMenuAndTooltipToTheHost) {
  start_tray();
  struct Case {
    uint8_t state;
    const char* title;
    std::optional<std::string> detail;
    std::vector<HostItem> menu;
    const char* tooltip;
  };
  const HostItem quit = entry("Quit Kivo Transfer");
  const Case cases[] = {
      {tray::SIGNED_OUT, "Kivo Transfer · not signed in", std::nullopt,
       {line("Kivo Transfer · not signed in"), separator(), entry("Sign In…"), entry("Show Kivo Transfer"),
        separator(), quit},
       "Kivo Transfer · not signed in"},
      {tray::SIGNED_IN, "Kivo Transfer · ready", std::nullopt,
       {line("Kivo Transfer · ready"), separator(), entry("Send Files…"), entry("Send Folder…"),
        entry("Receive Ticket from Clipboard"), entry("Show Kivo Transfer"), separator(), quit},
       "Kivo Transfer · ready"},
      // An underscore in a name is doubled, or the host would take it for an access key.
      {tray::HASHING, "Preparing “holiday_photos”", "Checked 0 B of 2.00 GiB",
       {line("Preparing “holiday__photos”"), line("Checked 0 B of 2.00 GiB"), separator(),
        entry("Show Kivo Transfer"), entry("Stop Sharing"), separator(), quit},
       "Preparing “holiday_photos”\nChecked 0 B of 2.00 GiB"},
      {tray::SHARING, "Sharing “holiday_photos” · 2.00 GiB", "Waiting for the receiver",
       {line("Sharing “holiday__photos” · 2.00 GiB"), line("Waiting for the receiver"), separator(),
        entry("Copy Ticket"), entry("Show Kivo Transfer"), entry("Stop Sharing"), separator(), quit},
       "Sharing “holiday_photos” · 2.00 GiB\nWaiting for the receiver"},
      {tray::RECEIVING, "Receiving", "Connecting to the sender…",
       {line("Receiving"), line("Connecting to the sender…"), separator(), entry("Show Kivo Transfer"),
        entry("Stop Receiving"), separator(), quit},
       "Receiving\nConnecting to the sender…"},
      {tray::RETRYING, "Receiving 2 files · 10.00 MiB", "Connection lost · in 4 seconds",
       {line("Receiving 2 files · 10.00 MiB"), line("Connection lost · in 4 seconds"), separator(),
        entry("Retry Now"), entry("Show Kivo Transfer"), entry("Stop Receiving"), separator(), quit},
       "Receiving 2 files · 10.00 MiB\nConnection lost · in 4 seconds"},
  };
  uint32_t last_revision = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << int(c.state));
    const int tooltips_before = host->tooltip_updates;
    tray->update(c.title, c.detail, c.state);
    const auto [revision, menu] = host->layout();
    EXPECT_GT(revision, last_revision);
    last_revision = revision;
    EXPECT_EQ(without_ids(menu), c.menu);
    EXPECT_EQ(host->tooltip(), c.tooltip);
    // The host hears of the new layout, and is told to fetch the tooltip again.
    EXPECT_TRUE(host->wait_until([&, r = revision] {
      return !host->layout_updates.empty() && host->layout_updates.back() == r && host->tooltip_updates > tooltips_before;
    }));
  }
}

TEST_F(TrayBus, LabelChangesReachTheHostAtMostOnceASecond) {
  start_tray();
  const auto t0 = Tray::Clock::now();
  tray->update("Receiving 1 file · 1.00 GiB", "10%", tray::RECEIVING, t0);
  const int32_t detail = host->id_of("10%");
  const uint32_t revision = host->layout().first;

  tray->update("Receiving 1 file · 1.00 GiB", "11%", tray::RECEIVING, t0 + 400ms);
  EXPECT_EQ(host->layout().second[1].label, "10%");
  EXPECT_EQ(host->tooltip(), "Receiving 1 file · 1.00 GiB\n10%");

  tray->update("Receiving 1 file · 1.00 GiB", "12%", tray::RECEIVING, t0 + 1s);
  EXPECT_EQ(host->layout().second[1].label, "12%");
  EXPECT_EQ(host->tooltip(), "Receiving 1 file · 1.00 GiB\n12%");
  ASSERT_TRUE(host->wait_until([&] {
    for (const auto& changes : host->label_updates) {
      for (const auto& [id, label] : changes) {
        if (id == detail && label == "12%") return true;
      }
    }
    return false;
  }));
  // Signals come in order, so the skipped text would have come first; the same layout stays.
  for (const auto& changes : host->label_updates) {
    for (const auto& [id, label] : changes) EXPECT_NE(label, "11%");
  }
  // A label change keeps the layout: no new revision, and only the first build's signal.
  EXPECT_EQ(host->layout().first, revision);
  EXPECT_EQ(host->layout_updates, std::vector<uint32_t>{revision});
}

TEST_F(TrayBus, ALeftClickShowsTheWindowAndOtherClicksDoNothing) {
  start_tray();
  tray->update("Kivo Transfer · ready", std::nullopt, tray::SIGNED_IN);
  // The action is handed on before the call is answered, so each reply means it is done.
  EXPECT_EQ(host->call_item("ContextMenu", "ii", 100, 5), std::nullopt);
  EXPECT_EQ(host->call_item("SecondaryActivate", "ii", 100, 5), std::nullopt);
  EXPECT_EQ(host->call_item("Scroll", "is", 3, 0), std::nullopt);
  EXPECT_TRUE(actions.take().empty());
  EXPECT_EQ(host->call_item("Activate", "ii", 100, 5), std::nullopt);
  EXPECT_EQ(actions.take(), std::vector<size_t>{SHOW});
}

TEST_F(TrayBus, MenuChoicesReachTheCallbackAlsoFromAMenuJustReplaced) {
  start_tray();
  tray->update("Sharing “a” · 1 B", "Waiting for the receiver", tray::SHARING);
  const int32_t copy = host->id_of("Copy Ticket");
  const int32_t title = host->id_of("Sharing “a” · 1 B");
  EXPECT_EQ(host->menu_event(copy, "clicked"), std::nullopt);
  EXPECT_EQ(host->menu_event(host->id_of("Stop Sharing"), "clicked"), std::nullopt);
  EXPECT_EQ(host->menu_event(host->id_of("Show Kivo Transfer"), "clicked"), std::nullopt);
  // Hovering, opening and a click on a status line choose nothing.
  EXPECT_EQ(host->menu_event(copy, "hovered"), std::nullopt);
  EXPECT_EQ(host->menu_event(0, "opened"), std::nullopt);
  EXPECT_EQ(host->menu_event(title, "clicked"), std::nullopt);
  EXPECT_EQ(actions.take(), (std::vector<size_t>{COPY, STOP, SHOW}));

  // The share ends; a click that the host still sends for the old menu keeps its meaning.
  tray->update("Kivo Transfer · ready", std::nullopt, tray::SIGNED_IN);
  EXPECT_EQ(host->menu_event(copy, "clicked"), std::nullopt);
  for (const char* label : {"Send Files…", "Send Folder…", "Receive Ticket from Clipboard", "Quit Kivo Transfer"}) {
    EXPECT_EQ(host->menu_event(host->id_of(label), "clicked"), std::nullopt) << label;
  }
  EXPECT_EQ(actions.take(), (std::vector<size_t>{COPY, SEND_FILES, SEND_FOLDER, RECEIVE_CLIPBOARD, QUIT}));

  tray->update("Kivo Transfer · not signed in", std::nullopt, tray::SIGNED_OUT);
  const int32_t sign_in = host->id_of("Sign In…");
  tray->update("Receiving", "Connection lost · in 2 seconds", tray::RETRYING);
  const int32_t retry = host->id_of("Retry Now");
  // A group of events: each known one is applied in order, the unknown one is reported back.
  EXPECT_EQ(host->menu_event_group({retry, 4242, sign_in}), std::vector<int32_t>{4242});
  EXPECT_EQ(actions.take(), (std::vector<size_t>{RETRY, SIGN_IN}));

  // An id that no menu ever had is an error for the host and nothing for the program.
  EXPECT_EQ(host->menu_event(4242, "clicked"), std::optional<std::string>("org.freedesktop.DBus.Error.InvalidArgs"));
  EXPECT_TRUE(actions.take().empty());
}

TEST_F(TrayBus, ANewWatcherGetsTheItemAgain) {
  start_tray();
  tray->update("Kivo Transfer · ready", std::nullopt, tray::SIGNED_IN);
  // The panel restarts: its watcher leaves the bus and a new one takes the name.
  watcher.reset();
  test::FakeWatcher second(bus.address());
  ASSERT_TRUE(second.wait_for_items(1));
  EXPECT_EQ(second.registered(), std::vector<std::string>{item});
  EXPECT_EQ(host->layout().second.size(), 8u);  // the menu is still there for the new host
}

TEST_F(TrayBus, ABusThatGoesAwayLeavesTheProgramRunningWithoutATray) {
  start_tray();
  tray->update("Kivo Transfer · ready", std::nullopt, tray::SIGNED_IN);
  host.reset();
  bus.kill();
  // Frames go on: new states and texts are taken and dropped, and the tray ends cleanly.
  const auto t0 = Tray::Clock::now();
  for (int i = 0; i < 5; ++i) {
    tray->update("Receiving", std::to_string(i * 10) + "%", tray::RECEIVING, t0 + std::chrono::seconds(i));
    tray->update("Sharing “a” · 1 B", "Waiting for the receiver", tray::SHARING, t0 + std::chrono::seconds(i));
  }
  tray.reset();
  EXPECT_TRUE(actions.take().empty());
}

TEST(TrayWithoutHost, NoWatcherARefusingOneOrNoBusMeanNoTray) {
  test::PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon (Debian package dbus-daemon) is needed for a private bus";
  Actions actions;
  {
    SCOPED_TRACE("no watcher on the bus");
    auto icon = tray::create_status_notifier(tray::draw_icon(), "Kivo Transfer", {}, {.address = bus.address()});
    ASSERT_FALSE(icon);
    EXPECT_NE(icon.error().find("no tray"), std::string::npos) << icon.error();
    EXPECT_FALSE(Tray::create(actions.sink(), {.address = bus.address()}));
  }
  {
    SCOPED_TRACE("a watcher that refuses the item");
    test::FakeWatcher refusing(bus.address(), /*refuse=*/true);
    auto icon = tray::create_status_notifier(tray::draw_icon(), "Kivo Transfer", {}, {.address = bus.address()});
    ASSERT_FALSE(icon);
    EXPECT_NE(icon.error().find("no room in this tray"), std::string::npos) << icon.error();
  }
  {
    SCOPED_TRACE("no bus at that address");
    test::TempDir dir;
    EXPECT_FALSE(Tray::create(actions.sink(), {.address = "unix:path=" + (dir / "none").string()}));
  }
  EXPECT_TRUE(actions.take().empty());
}

}  // namespace
}  // namespace kivo::gui
