// The Account tab: the signed-in account, this month's use against the allowance, the paid
// plan's page, and signing out or deleting the account behind a confirmation.
#include "desktop/src/gui/app.hpp"
#include "desktop/src/gui/layout.hpp"
#include "desktop/src/gui/view_parts.hpp"
#include "transfer/src/lib/settings.hpp"

namespace kivo::gui {

namespace {

namespace account = transfer::account;

void meter_line(uint64_t amount, uint64_t limit, const char* word) {
  // A limit of 0 is replaced by 1 to avoid dividing by zero. 50 of 200 gives 0.25 in the accent
  // colour; 200 of 200 gives 1.0, which already counts as danger.
  const double fraction = static_cast<double>(amount) / static_cast<double>(limit == 0 ? 1 : limit);
  look::meter(fraction < 1.0 ? look::ACCENT : look::DANGER, static_cast<float>(fraction));
  meta(transfer::byte_amount(amount) + " " + word + " of " + transfer::byte_amount(limit));
}

}  // namespace

void App::account_view() {
  pinned(
      [this] {
        // Signed in but not loaded yet, or the load failed: there are no details to show.
        if (!account) {
          meta("Signed in");
        } else {
          look::label("Email");
          parts::text(account->email, 16.0f, look::TEXT, false);
          parts::space(6.0f);
          look::label("Plan");
          parts::text(account->pro ? "Pro" : "Free", 16.0f, look::TEXT, false);
          parts::space(6.0f);
          look::label("This month");
          // Without a limit there is nothing to measure against, so the account's own usage text
          // replaces the meters.
          if (!account->limit) {
            meta(account->usage());
          } else {
            // Sent and received are each measured against the same full limit, not added together.
            meter_line(account->used, *account->limit, "sent");
            meter_line(account->received, *account->limit, "received");
          }
        }
        // Despite its name, `delete_confirm` also covers signing out; it picks both this banner
        // and the buttons below.
        if (delete_confirm == Confirm::sign_out) {
          parts::space(10.0f);
          banner("Sign out?", "You'll need to sign in again to send or receive.");
        } else if (delete_confirm == Confirm::delete_account) {
          parts::space(10.0f);
          banner("Delete your account?",
                 "This deletes your Kivo Transfer account and everything kept about it, and ends Pro right away. Only "
                 "how much you sent and received this month stays, until the month ends.");
        }
      },
      [this] {
        if (delete_confirm == Confirm::unset) {
          // Until the account is loaded this is false, so the button reads "Go Pro".
          const bool pro = account && account->pro;
          // The button is drawn even when `open_url` is empty; only the click is then ignored.
          // Before `::` the name `account` means the namespace, not the member.
          if (look::secondary(pro ? "Manage Pro" : "Go Pro").clicked && open_url) open_url(account::account_url());
          ImGui::SameLine();
          // A first click only asks for confirmation; the action itself needs a second click in
          // the other branch.
          if (look::secondary("Sign out").clicked) delete_confirm = Confirm::sign_out;
          ImGui::SameLine();
          if (waiting(deleting, [] { return look::danger("Delete account"); })) delete_confirm = Confirm::delete_account;
        } else {
          if (delete_confirm == Confirm::delete_account) {
            if (look::danger("Delete account").clicked) {
              // The confirmation is closed before the action starts, so the next draw is back to
              // the ordinary buttons.
              delete_confirm = Confirm::unset;
              delete_account();
            }
          } else if (look::primary("Sign out").clicked) {
            delete_confirm = Confirm::unset;
            sign_out();
          }
          ImGui::SameLine();
          if (look::secondary("Cancel").clicked) delete_confirm = Confirm::unset;
        }
      });
}

}  // namespace kivo::gui
