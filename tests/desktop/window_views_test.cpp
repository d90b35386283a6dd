// The real window driven like a user would, with xdotool on the virtual display and a real
// kivo-service: the e-mail code sign-in, the account view with sign-out and deletion, the send
// form's address chips and the receive form. Every view reached is kept as a PNG in the build
// folder for a person to look at.
#include "desktop/src/gui/storage.hpp"
#include "tests/desktop/window_driven.hpp"

namespace kivo::gui {
namespace {

using namespace window_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(Driven, TheEmailCodeSignInReachesTheSignedInState) {
  remove_old_shot();
  ASSERT_NO_FATAL_FAILURE(open());
  // The address box has the keyboard as the sign-in screen shows.
  const Shot signed_out =
      wait_for("the sign-in screen", [](const Shot& s) { return s.count(SURFACE, 0, 0, WIDTH, HEIGHT) > 3000; });
  EXPECT_FALSE(tabs_shown(signed_out)) << "no tab row while signed out";
  type("Ann@Example.com");
  std::this_thread::sleep_for(300ms);
  keep(capture(), "sign-in");
  press("Return");

  // The service holds a code for the address; the window moves on to the code step.
  std::string code;
  ASSERT_TRUE(eventually([&] {
    const Json pending = admin("/admin/codes?email=ann%40example.com");
    code = pending.is_object() ? pending.value("code", "") : "";
    return !code.empty();
  })) << "no code was asked for";
  // The code's entry is taller than the address's, in its larger monospace font.
  const Shot code_step = wait_for("the code step", [](const Shot& s) { return s.longest_run(115, SURFACE) >= 33; });
  keep(code_step, "sign-in-code");
  const auto [box_top, box_height] = code_step.longest(115, SURFACE);
  click(WIDTH / 2, box_top + box_height / 2);
  type(code);
  std::this_thread::sleep_for(300ms);
  keep(capture(), "sign-in-code-typed");
  press("Return");

  ASSERT_TRUE(eventually([&] { return fs::exists(token_file()); })) << "no token was saved";
  const Shot send = wait_for("the tab row", tabs_shown);
  keep(send, "send");
  auto account = transfer::account::call_blocking("/api/account", read_file(token_file()).substr(0, read_file(token_file()).find('\n')), std::nullopt);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->body.value("email", ""), "ann@example.com");
}

TEST_F(Driven, TheAccountViewSignsOutAfterItsConfirmation) {
  signed_in_as("bea@example.com");
  ASSERT_NO_FATAL_FAILURE(open());
  const Shot send = wait_for("the tab row", tabs_shown);
  click_tab(send, 2);
  const Shot account = wait_for("the account view's buttons", [](const Shot& s) { return bottom_buttons(s).size() == 3; });
  keep(account, "account");
  const auto buttons = bottom_buttons(account);
  click((buttons[1].first + buttons[1].second) / 2, HEIGHT - 36);  // "Sign out"
  const Shot confirm = wait_for("the sign-out confirmation", [](const Shot& s) {
    return bottom_buttons(s).size() == 2 && s.count_if(0, 60, WIDTH, HEIGHT - 70, lit) > 40;  // the banner's frame
  });
  keep(confirm, "account-sign-out");
  const auto confirming = bottom_buttons(confirm);
  click((confirming[0].first + confirming[0].second) / 2, HEIGHT - 36);  // "Sign out" again
  EXPECT_TRUE(eventually([&] { return !fs::exists(token_file()); })) << "the token stayed";
  const Shot after = wait_for("the sign-in screen", [](const Shot& s) { return sign_in_screen(s) && !tabs_shown(s); });
  keep(after, "signed-out");
}

TEST_F(Driven, DeletingTheAccountEndsItOnTheServiceAndSaysSo) {
  signed_in_as("cy@example.com");
  const std::string token = read_file(token_file()).substr(0, read_file(token_file()).find('\n'));
  ASSERT_NO_FATAL_FAILURE(open());
  const Shot send = wait_for("the tab row", tabs_shown);
  click_tab(send, 2);
  const Shot account = wait_for("the account view's buttons", [](const Shot& s) { return bottom_buttons(s).size() == 3; });
  const auto buttons = bottom_buttons(account);
  click((buttons[2].first + buttons[2].second) / 2, HEIGHT - 36);  // "Delete account"
  const Shot confirm = wait_for("the deletion confirmation", [](const Shot& s) {
    return bottom_buttons(s).size() == 2 && s.count_if(0, 60, WIDTH, HEIGHT - 70, lit) > 40;
  });
  keep(confirm, "account-delete");
  const auto confirming = bottom_buttons(confirm);
  click((confirming[0].first + confirming[0].second) / 2, HEIGHT - 36);
  EXPECT_TRUE(eventually([&] { return !fs::exists(token_file()); })) << "the token stayed";
  // Signed out, with the notice "Your account is deleted." lit above the sign-in screen.
  const Shot after = wait_for("the deletion notice", [](const Shot& s) {
    return sign_in_screen(s) && s.count_if(18, 18, WIDTH - 18, 45, lit) > 20;
  });
  keep(after, "account-deleted");
  auto answer = transfer::account::call_blocking("/api/account", token, std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
}


TEST_F(Driven, WhoCanDownloadTakesChipsRefusesABadPieceAndRemovesAChip) {
  signed_in_as("dee@example.com");
  ASSERT_NO_FATAL_FAILURE(open());
  const Shot send = wait_for("the send form", tabs_shown);

  // "Only these emails": the second radio button of the row at the bottom.
  const auto radios = send.runs(HEIGHT - 45, HEIGHT - 20, 3, [](Rgb c) { return c == SURFACE; });
  ASSERT_GE(radios.size(), 2u);
  const int radio_x = (radios[1].first + radios[1].second) / 2;
  const auto radio = send.longest(radio_x, SURFACE);
  click(radio_x, radio.first + radio.second / 2);

  // The list's frame opens below the radio row; its entry is the one item in it.
  const Shot listed = wait_for("the address list", [](const Shot& s) { return column_runs(s, 30, SURFACE).size() >= 2 && column_runs(s, 30, SURFACE).back().first > 450; });
  const auto frame = column_runs(listed, 30, SURFACE).back();
  click(WIDTH / 2, frame.first + frame.second / 2);
  type("ann@example.com bo");
  std::this_thread::sleep_for(300ms);
  press("Return");
  // One chip, and the piece that is not an address stays with its message in red.
  const Shot refused = wait_for("the refusal", [](const Shot& s) { return s.count_if(0, 400, WIDTH, HEIGHT, red) > 40; });
  keep(refused, "send-chips");
  const auto chip = widest_row_run(refused, 400, HEIGHT - 18, 20, WIDTH - 20, LINE);
  EXPECT_GT(chip[2], 60) << "no chip drawn";

  // A share cannot start: the message becomes the notice under the tabs.
  // "Files" is the widest lit box in the drop zone.
  const auto files = widest_row_run(refused, 60, 400, 20, WIDTH - 20, ACCENT);
  ASSERT_GT(files[2], 60);
  click(files[1] + files[2] / 2, files[0] + 6);
  const Shot noticed = wait_for("the notice", [](const Shot& s) { return s.count_if(18, 40, WIDTH - 18, 60, red) + s.count_if(18, 40, WIDTH - 18, 60, lit) > 20; });
  keep(noticed, "send-refused");

  // The chip's "×" removes it.
  click(chip[1] + chip[2] - 8, chip[0] + 8);
  const Shot removed = wait_for("the chip's removal", [](const Shot& s) { return widest_row_run(s, 400, HEIGHT - 18, 20, WIDTH - 20, LINE)[2] < 40; });
  keep(removed, "send-chip-removed");
}

TEST_F(Driven, TheReceiveFormTakesATicketAndStoresTheRelaySwitch) {
  signed_in_as("eli@example.com");
  ASSERT_NO_FATAL_FAILURE(open());
  const Shot send = wait_for("the tab row", tabs_shown);
  click_tab(send, 1);
  // The Receive button at the bottom stays dim until a ticket is typed.
  const Shot form = wait_for("the receive form", [](const Shot& s) { return s.count(SURFACE, 18, 60, WIDTH - 18, 200) > 5000; });
  keep(form, "receive");
  EXPECT_LT(form.count_if(18, HEIGHT - 60, WIDTH - 18, HEIGHT - 18, lit), 100u) << "Receive should be off without a ticket";
  const auto box = form.longest(40, SURFACE);
  click(WIDTH / 2, box.first + box.second / 2);
  type("blobticket");
  const Shot typed = wait_for("the Receive button lit", [](const Shot& s) { return s.count_if(18, HEIGHT - 60, WIDTH - 18, HEIGHT - 18, lit) > 2000; });

  // The relay checkbox: the square below the save folder's row.
  const auto squares = column_runs(typed, 24, SURFACE);
  ASSERT_GE(squares.size(), 3u);
  const auto checkbox = squares[2];
  click(26, checkbox.first + checkbox.second / 2);
  const Shot checked = wait_for("the ticked relay box", [&](const Shot& s) { return s.count_if(18, checkbox.first, 60, checkbox.first + checkbox.second, lit) > 10; });
  keep(checked, "receive-relay");
  request_close(window_);
  const test::ProcessResult ended = program_->wait();
  program_.reset();
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(Storage::open(data() / "kivotransfer").get("relay"), "true");
}

}  // namespace
}  // namespace kivo::gui
