/*
 * Links the application's status to the tray icon in both directions. Going out, `update` compares
 * the state and texts of a frame with those last shown and passes on what changed, holding back
 * texts that come too fast. Coming in, menu keys and icon events become actions through static
 * functions, so the handlers, which run on the bus thread, share no field of `Tray` with the GUI
 * thread.
 */
#include "desktop/src/gui/tray/tray.hpp"

#include "desktop/src/gui/tray/icon_image.hpp"
#include "desktop/src/gui/tray/menu.hpp"

#include <utility>

namespace kivo::gui {

namespace {
constexpr const char* INITIAL_TOOLTIP = "Kivo Transfer";
constexpr auto LABEL_INTERVAL = std::chrono::seconds(1);
}  // namespace

std::optional<TrayAction> Tray::menu_action(std::string_view key) { return tray::action_for(key); }

std::optional<TrayAction> Tray::icon_action(const tray::IconEvent& event) {
  if (event.kind == tray::IconEventKind::click && event.button == tray::MouseButton::left &&
      event.state == tray::ButtonState::up) {
    return tray_action::Show{};
  }
  return std::nullopt;
}

tray::Handlers Tray::handlers(OnAction on_action) {
  // Both handlers call the same function object, which lives as long as either of them.
  auto shared = std::make_shared<OnAction>(std::move(on_action));
  return tray::Handlers{
      .menu =
          [shared](std::string_view key) {
            if (auto action = menu_action(key)) (*shared)(*action);
          },
      .icon =
          [shared](const tray::IconEvent& event) {
            if (auto action = icon_action(event)) (*shared)(*action);
          },
  };
}

std::optional<Tray> Tray::create(OnAction on_action, const tray::BusOptions& options) {
  auto icon = tray::create_status_notifier(tray::draw_icon(), INITIAL_TOOLTIP, handlers(std::move(on_action)), options);
  if (!icon) return std::nullopt;  // no tray on this desktop: the program works without one
  return Tray(std::move(*icon), Clock::now());
}

Tray::Tray(std::unique_ptr<tray::Icon> icon, Clock::time_point created)
    : icon_(std::move(icon)), last_update_(created) {}

void Tray::update(std::string_view title, const std::optional<std::string>& detail, uint8_t state) {
  update(title, detail, state, Clock::now());
}

void Tray::update(std::string_view title, const std::optional<std::string>& detail, uint8_t state,
                  Clock::time_point now) {
  const std::string_view detail_text = detail ? std::string_view(*detail) : std::string_view();
  // The first test makes the first call build the menu whatever state it is given.
  if (last_state_ == tray::NO_STATE || last_state_ != state) {
    icon_->set_menu(tray::build_menu(state, title, detail_text));
    last_state_ = state;
  } else {
    // Compared with the texts last shown, not last given, as the early returns leave the fields
    // alone. With "10%" shown at 0 s, "11%" at 0.4 s is skipped and "13%" at 1 s appears.
    if (title == last_title_ && detail_text == last_detail_) return;
    // Texts that change every frame (percentages, countdowns) would make the menu flicker; a
    // later frame shows the newest ones.
    if (now - last_update_ < LABEL_INTERVAL) return;
    icon_->set_label(tray::TITLE_ID, std::string(title));
    icon_->set_label(tray::DETAIL_ID, std::string(detail_text));
  }
  // A tooltip that cannot be set now is tried again with the next change.
  (void)icon_->set_tooltip(tray::tooltip(title, detail_text));
  last_title_ = title;
  last_detail_ = detail_text;
  last_update_ = now;
}

}  // namespace kivo::gui
