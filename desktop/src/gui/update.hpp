#pragma once
// The messages through which background tasks, the tray and the tray panel reach the
// application; only the GUI thread applies them. Error texts carry the error and all its
// causes, joined by ": ".
#include "desktop/src/gui/tray_action.hpp"
#include "transfer/src/account/account.hpp"
#include "transfer/src/lib/events.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace kivo::gui {

namespace update {
// One event of the running transfer.
struct Event {
  transfer::Event event;
};
// The transfer ended: the saved path of a receive, nothing for a share, or the error.
struct Finished {
  std::expected<std::optional<std::filesystem::path>, std::string> outcome;
};
struct Action {
  TrayAction action;
};
// The account fetch: the account, none when signed out, or the error.
struct AccountLoaded {
  std::expected<std::optional<transfer::account::Account>, std::string> result;
};
// The device sign-in's code and the page to approve it on.
struct SignInCode {
  std::string code;
  std::string page;
};
// The signed-in e-mail, or the error.
struct SignedIn {
  std::expected<std::string, std::string> result;
};
struct CodeSent {
  std::expected<void, std::string> result;
};
struct Deleted {
  std::expected<void, std::string> result;
};
}  // namespace update

using Update = std::variant<update::Event, update::Finished, update::Action, update::AccountLoaded,
                            update::SignInCode, update::SignedIn, update::CodeSent, update::Deleted>;

}  // namespace kivo::gui
