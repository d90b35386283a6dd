// The tray icon's picture, its menus and the rules by which it follows the status summary,
// without a bus: the icon service is a recorder.
#include "desktop/src/gui/tray/icon_image.hpp"
#include "desktop/src/gui/tray/menu.hpp"
#include "desktop/src/gui/tray/tray.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <set>

namespace kivo::gui {
namespace {

using namespace std::chrono_literals;
using tray::MenuItem;

TEST(TrayIcon, PixelsOfTheDiscAndTheMark) {
  const Image image = tray::draw_icon();
  ASSERT_EQ(image.width, 32);
  ASSERT_EQ(image.height, 32);
  ASSERT_EQ(image.rgba.size(), 32u * 32u * 4u);
  struct Case {
    int x, y;
    std::array<uint8_t, 4> rgba;
    const char* where;
  };
  const Case cases[] = {
      {0, 0, {17, 17, 16, 0}, "corner, outside the disc"},
      {9, 15, {255, 176, 0, 255}, "inside the dot"},
      {15, 15, {136, 97, 8, 255}, "half on the first dash"},
      {22, 15, {17, 17, 16, 255}, "centre of the ring"},
  };
  for (const Case& c : cases) {
    const uint8_t* p = &image.rgba[(static_cast<size_t>(c.y) * 32 + c.x) * 4];
    EXPECT_EQ((std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}), c.rgba) << c.where << " (" << c.x << ", " << c.y << ")";
  }
  // The disc is symmetric in its alpha: rows from the top and the bottom agree.
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 32; ++x) {
      EXPECT_EQ(image.rgba[(y * 32 + x) * 4 + 3], image.rgba[((31 - y) * 32 + x) * 4 + 3]) << x << ", " << y;
    }
  }
}

// The keys between the separators, in order, and whether the detail line is there.
struct StateMenu {
  uint8_t state;
  bool detail;
  std::vector<std::string> keys;
};

const StateMenu STATE_MENUS[] = {
    {tray::HASHING, true, {"show", "stop"}},
    {tray::SHARING, true, {"copy", "show", "stop"}},
    {tray::SIGNED_OUT, false, {"sign-in", "show"}},
    {tray::SIGNED_IN, false, {"send-file", "send-folder", "receive-clipboard", "show"}},
    {tray::RECEIVING, true, {"show", "stop"}},
    {tray::RETRYING, true, {"retry", "show", "stop"}},
};

TEST(TrayMenu, EachStateHasItsEntriesBetweenStatusLinesAndQuit) {
  std::map<std::string, int32_t> id_of_key;
  for (const StateMenu& expected : STATE_MENUS) {
    SCOPED_TRACE(testing::Message() << "state " << int(expected.state));
    const tray::Menu menu = tray::build_menu(expected.state, "Title", "Detail");
    size_t i = 0;
    ASSERT_GE(menu.size(), 4u);
    EXPECT_EQ(menu[i].id, tray::TITLE_ID);
    EXPECT_EQ(menu[i].label, "Title");
    EXPECT_FALSE(menu[i++].enabled);
    if (expected.detail) {
      EXPECT_EQ(menu[i].id, tray::DETAIL_ID);
      EXPECT_EQ(menu[i].label, "Detail");
      EXPECT_FALSE(menu[i++].enabled);
    }
    EXPECT_EQ(menu[i++].kind, tray::ItemKind::separator);
    std::vector<std::string> keys;
    while (i < menu.size() && menu[i].kind == tray::ItemKind::standard) {
      EXPECT_TRUE(menu[i].enabled) << menu[i].key;
      keys.push_back(menu[i++].key);
    }
    EXPECT_EQ(keys, expected.keys);
    ASSERT_EQ(menu.size(), i + 2);
    EXPECT_EQ(menu[i].kind, tray::ItemKind::separator);
    EXPECT_EQ(menu[i + 1].key, "quit");
    EXPECT_EQ(menu[i + 1].label, "Quit Kivo Transfer");
    EXPECT_TRUE(menu[i + 1].enabled);

    // Bus numbers are unique in a menu and the same for one entry in every menu, so a click in
    // a menu that was just replaced still names its entry.
    std::set<int32_t> ids;
    for (const MenuItem& item : menu) {
      EXPECT_TRUE(ids.insert(item.id).second) << "id " << item.id << " twice";
      if (item.key.empty()) continue;
      auto [it, fresh] = id_of_key.emplace(item.key, item.id);
      EXPECT_EQ(it->second, item.id) << item.key;
    }
  }
  // A state outside the table offers only Quit.
  const tray::Menu unknown = tray::build_menu(4, "T", "D");
  ASSERT_EQ(unknown.size(), 4u);
  EXPECT_EQ(unknown.back().key, "quit");
}

TEST(TrayMenu, KeysMapToActionsExactly) {
  const std::pair<const char*, size_t> known[] = {
      {"show", 0}, {"copy", 1}, {"stop", 2}, {"retry", 3}, {"send-file", 4},
      {"send-folder", 5}, {"receive-clipboard", 6}, {"sign-in", 7}, {"quit", 9},
  };
  for (const auto& [key, index] : known) {
    const auto action = Tray::menu_action(key);
    ASSERT_TRUE(action) << key;
    EXPECT_EQ(action->index(), index) << key;
    EXPECT_EQ(tray::key_of(*action), key);
  }
  for (const char* key : {"Show", "SHOW", "show ", "", "toggle-panel", "send-files", "sign_in", "quit\n"}) {
    EXPECT_FALSE(Tray::menu_action(key)) << '"' << key << '"';
  }
  EXPECT_EQ(tray::key_of(tray_action::TogglePanel{}), "");
}

TEST(TrayMenu, OnlyTheLeftButtonGoingUpShowsTheWindow) {
  using tray::ButtonState;
  using tray::IconEventKind;
  using tray::MouseButton;
  struct Case {
    IconEventKind kind;
    MouseButton button;
    ButtonState state;
    bool shows;
  };
  const Case cases[] = {
      {IconEventKind::click, MouseButton::left, ButtonState::up, true},
      {IconEventKind::click, MouseButton::left, ButtonState::down, false},
      {IconEventKind::click, MouseButton::right, ButtonState::up, false},
      {IconEventKind::click, MouseButton::middle, ButtonState::up, false},
      {IconEventKind::double_click, MouseButton::left, ButtonState::up, false},
      {IconEventKind::enter, MouseButton::none, ButtonState::up, false},
      {IconEventKind::move, MouseButton::left, ButtonState::up, false},
      {IconEventKind::leave, MouseButton::none, ButtonState::up, false},
      {IconEventKind::scroll, MouseButton::none, ButtonState::up, false},
  };
  for (const Case& c : cases) {
    const auto action = Tray::icon_action({.kind = c.kind, .button = c.button, .state = c.state, .rect = {}});
    EXPECT_EQ(action.has_value(), c.shows) << int(c.kind) << " " << int(c.button) << " " << int(c.state);
    if (action) {
      EXPECT_TRUE(std::holds_alternative<tray_action::Show>(*action));
    }
  }
}

// Records what the tray asks of the icon service.
struct Calls {
  std::vector<tray::Menu> menus;
  std::vector<std::pair<int32_t, std::string>> labels;
  std::vector<std::string> tooltips;
  bool refuse_tooltip = false;
};

class RecordingIcon final : public tray::Icon {
public:
  explicit RecordingIcon(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  void set_menu(tray::Menu menu) override { calls_->menus.push_back(std::move(menu)); }
  void set_label(int32_t id, std::string label) override { calls_->labels.emplace_back(id, std::move(label)); }
  bool set_tooltip(std::string text) override {
    calls_->tooltips.push_back(std::move(text));
    return !calls_->refuse_tooltip;
  }

private:
  std::shared_ptr<Calls> calls_;
};

class TrayUpdates : public testing::Test {
protected:
  using Clock = Tray::Clock;
  const Clock::time_point t0 = Clock::time_point{} + 1000s;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  Tray tray{std::make_unique<RecordingIcon>(calls), t0};
};

TEST_F(TrayUpdates, FirstFrameBuildsTheMenuAndTheTooltipAtOnce) {
  tray.update("Kivo Transfer · ready", std::nullopt, tray::SIGNED_IN, t0);
  ASSERT_EQ(calls->menus.size(), 1u);
  EXPECT_EQ(calls->menus[0], tray::build_menu(tray::SIGNED_IN, "Kivo Transfer · ready", ""));
  EXPECT_EQ(calls->tooltips, std::vector<std::string>{"Kivo Transfer · ready"});
  EXPECT_TRUE(calls->labels.empty());

  // The same summary again changes nothing, not even the tooltip.
  tray.update("Kivo Transfer · ready", std::nullopt, tray::SIGNED_IN, t0 + 5s);
  EXPECT_EQ(calls->menus.size(), 1u);
  EXPECT_EQ(calls->tooltips.size(), 1u);
}

TEST_F(TrayUpdates, TextChangesInOneStateAreShownAtMostOnceASecond) {
  tray.update("Receiving 3 files · 1.00 GiB", "10%", tray::RECEIVING, t0);
  // 0.4 s after the last change the texts move on; they wait until a whole second has passed.
  for (auto at : {400ms, 700ms, 999ms}) {
    tray.update("Receiving 3 files · 1.00 GiB", "1" + std::to_string(at.count() / 100) + "%", tray::RECEIVING,
                t0 + at);
  }
  EXPECT_TRUE(calls->labels.empty());
  EXPECT_EQ(calls->tooltips.size(), 1u);
  // The first frame at least a second after the change shows the newest texts.
  tray.update("Receiving 3 files · 1.00 GiB", "17%", tray::RECEIVING, t0 + 1000ms);
  const std::vector<std::pair<int32_t, std::string>> labels = {{tray::TITLE_ID, "Receiving 3 files · 1.00 GiB"},
                                                               {tray::DETAIL_ID, "17%"}};
  EXPECT_EQ(calls->labels, labels);
  EXPECT_EQ(calls->tooltips.back(), "Receiving 3 files · 1.00 GiB\n17%");
  EXPECT_EQ(calls->menus.size(), 1u);

  // The clock starts again from that change.
  tray.update("Receiving 3 files · 1.00 GiB", "18%", tray::RECEIVING, t0 + 1900ms);
  EXPECT_EQ(calls->labels.size(), 2u);
  tray.update("Receiving 3 files · 1.00 GiB", "19%", tray::RECEIVING, t0 + 2000ms);
  EXPECT_EQ(calls->labels.size(), 4u);
  EXPECT_EQ(calls->labels.back().second, "19%");

  // Texts that went back to the shown ones before the second was up need nothing.
  tray.update("Receiving 3 files · 1.00 GiB", "20%", tray::RECEIVING, t0 + 2100ms);
  tray.update("Receiving 3 files · 1.00 GiB", "19%", tray::RECEIVING, t0 + 3500ms);
  EXPECT_EQ(calls->labels.size(), 4u);
  EXPECT_EQ(calls->tooltips.size(), 3u);
}

TEST_F(TrayUpdates, ANewStateRebuildsTheMenuInTheSameFrameWithTheNewTexts) {
  tray.update("Kivo Transfer · ready", std::nullopt, tray::SIGNED_IN, t0);
  tray.update("Kivo Transfer · ready!", std::nullopt, tray::SIGNED_IN, t0 + 2s);  // a text change
  ASSERT_EQ(calls->labels.size(), 2u);
  // Right after it the state changes: no waiting for the second.
  tray.update("Preparing “photos”", "Checked 0 B of 2.00 MiB", tray::HASHING, t0 + 2100ms);
  ASSERT_EQ(calls->menus.size(), 2u);
  EXPECT_EQ(calls->menus[1], tray::build_menu(tray::HASHING, "Preparing “photos”", "Checked 0 B of 2.00 MiB"));
  EXPECT_EQ(calls->tooltips.back(), "Preparing “photos”\nChecked 0 B of 2.00 MiB");
  EXPECT_EQ(calls->labels.size(), 2u);
  // And the rebuild counts as a change: new texts wait a second from it.
  tray.update("Preparing “photos”", "Checked 1.00 MiB of 2.00 MiB", tray::HASHING, t0 + 2500ms);
  EXPECT_EQ(calls->labels.size(), 2u);
  tray.update("Preparing “photos”", "Checked 1.00 MiB of 2.00 MiB", tray::HASHING, t0 + 3100ms);
  EXPECT_EQ(calls->labels.size(), 4u);
}

TEST_F(TrayUpdates, TheFirstUpdateIsNotThrottledEvenRightAfterCreation) {
  tray.update("Kivo Transfer · not signed in", std::nullopt, tray::SIGNED_OUT, t0 + 1ms);
  EXPECT_EQ(calls->menus.size(), 1u);
  EXPECT_EQ(calls->tooltips.size(), 1u);
}

TEST_F(TrayUpdates, AnEmptyDetailGivesTheTitleAloneAndARefusedTooltipIsRetried) {
  calls->refuse_tooltip = true;
  tray.update("Sharing “a” · 1 B", "", tray::SHARING, t0);
  EXPECT_EQ(calls->tooltips, std::vector<std::string>{"Sharing “a” · 1 B"});
  calls->refuse_tooltip = false;
  tray.update("Sharing “a” · 1 B", "Waiting for the receiver", tray::SHARING, t0 + 1s);
  EXPECT_EQ(calls->tooltips.back(), "Sharing “a” · 1 B\nWaiting for the receiver");
  // An empty detail and no detail are the same text.
  tray.update("Sharing “a” · 1 B", std::nullopt, tray::SHARING, t0 + 2s);
  tray.update("Sharing “a” · 1 B", "", tray::SHARING, t0 + 3s);
  EXPECT_EQ(calls->tooltips.size(), 3u);
  EXPECT_EQ(calls->tooltips.back(), "Sharing “a” · 1 B");
}

}  // namespace
}  // namespace kivo::gui
