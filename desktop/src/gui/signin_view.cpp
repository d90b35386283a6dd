// The sign-in screen: a code by e-mail, the two identity providers, and the browser step while a
// device sign-in runs.
#include "desktop/src/gui/app.hpp"
#include "desktop/src/gui/layout.hpp"
#include "desktop/src/gui/text.hpp"
#include "desktop/src/gui/view_parts.hpp"
#include "transfer/src/lib/explain.hpp"

#include <imgui_stdlib.h>

#include <cctype>

namespace kivo::gui {

namespace {

namespace account = transfer::account;

constexpr float ENTRY_WIDTH = 260.0f;
constexpr float HINT_WIDTH = 320.0f;
constexpr size_t CODE_LENGTH = 6;
constexpr float LOGO_SIZE = 16.0f;

// A hint wrapped in a block as wide as the controls, in the middle of the column.
void centred_hint(std::string_view text) {
  // In a column narrower than 320 the block shrinks to fit: 280 available gives a width of 280.
  const float width = std::min(HINT_WIDTH, ImGui::GetContentRegionAvail().x);
  parts::centre(width);
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  {
    look::FontScope font(look::Family::proportional, look::SMALL);
    ImGui::PushStyleColor(ImGuiCol_Text, look::MUTED);
    // Each wrapped line is its own text, so that every line sits in the middle.
    ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
    ImGui::PopStyleColor();
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
}

// Keeps the code entry at six characters, however it was typed or pasted.
int at_most_six(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag != ImGuiInputTextFlags_CallbackEdit) return 0;
  int chars = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes. For "1234567" the count
  // reaches 7 at index 6, and everything from there on is deleted. The cut always falls on a byte
  // that starts a character, so none is split.
  for (int i = 0; i < data->BufTextLen; ++i) {
    if ((static_cast<unsigned char>(data->Buf[i]) & 0xC0) == 0x80) continue;
    if (++chars > static_cast<int>(CODE_LENGTH)) {
      data->DeleteChars(i, data->BufTextLen - i);
      break;
    }
  }
  return 0;
}

// A provider's button: the logo and its text, at least the control size.
bool provider(void* logo, const char* text, ImVec2 size, bool enabled) {
  parts::centre(size.x);
  // The four leading spaces make room for the logo, which is painted over them afterwards.
  const std::string padded = std::string("    ") + text;
  const look::Response r = sized(size, enabled, [&] { return look::secondary(padded); });
  if (logo) {
    const look::StyledText shown = look::mono(padded, look::BUTTON);
    // Finds where the padded label starts, taking it as centred in the button. For a button from
    // 100 to 300 and a label 120 wide that is 200 - 60 = 140. Without a logo the button still
    // works with its text alone.
    const float text_left = (r.min.x + r.max.x) / 2.0f - look::measure(shown).x / 2.0f;
    const ImVec2 min{std::round(text_left), std::round((r.min.y + r.max.y) / 2.0f - LOGO_SIZE / 2.0f)};
    ImGui::GetWindowDrawList()->AddImage(logo, min, {min.x + LOGO_SIZE, min.y + LOGO_SIZE}, {0, 0}, {1, 1},
                                         enabled ? IM_COL32_WHITE : look::with_alpha(IM_COL32_WHITE, 0.5f));
  }
  return r.clicked;
}

// The kept page came from the service; only a web address goes to the browser.
bool is_web_page(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() <= scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  return starts("https://") || starts("http://");
}

void centred_spinner() {
  parts::centre(ImGui::GetFontSize());
  look::spinner();
}

}  // namespace

// `code_sent` alone picks the step: asking for the address, or asking for the code sent to it.
// While a request is pending, the controls that would start another are disabled, but going back
// to a different email stays possible.
void App::sign_in_view(ImVec2 button_size) {
  if (!code_sent) {
    // Centring needs the width before anything is drawn, so the label's text is measured first.
    parts::centre(look::measure(look::mono("Sign in", 11.5f)).x);
    look::label("Sign in");
    parts::heading("Sign in to use Kivo Transfer", true);
    centred_hint(
        "We'll email you a code. No account yet? This makes a free one: send and receive 50 GiB each a month, or "
        "unlimited with Pro.");
    parts::space(6.0f);
    parts::centre(ENTRY_WIDTH);
    ImGui::SetNextItemWidth(ENTRY_WIDTH);
    parts::focus_when_shown("email");
    ImGui::InputTextWithHint("##email", "Your email", &sign_in_email);
    // Refers to the item drawn last, so it has to be read before anything else is drawn. Leaving
    // the entry by Tab or a click sends nothing; only Enter does.
    const bool left_with_enter = ImGui::IsItemDeactivated() && parts::enter_pressed();
    // The complaint waits for `code_requested`, so a half-typed address is not criticised before
    // the user has asked for a code.
    if (code_requested && !transfer::is_email(sign_in_email))
      parts::small("That doesn't look like an email address.", look::DANGER, true);
    const bool ready = !trim(sign_in_email).empty() && !request_pending;
    if (left_with_enter && ready) send_code();
    parts::centre(button_size.x);
    if (sized(button_size, ready, [] { return look::primary("Email me a code"); }).clicked) send_code();
    parts::small("or", look::MUTED, true);
    // The logos are stored in the other order than the buttons: index 1 is Apple, index 0 is
    // Google.
    if (provider(logos[1], "Continue with Apple", button_size, !request_pending)) sign_in(account::apple_url);
    if (provider(logos[0], "Continue with Google", button_size, !request_pending)) sign_in(account::google_url);
  } else {
    parts::centre(look::measure(look::mono("Sign in", 11.5f)).x);
    look::label("Sign in");
    parts::heading("Check your email", true);
    centred_hint("Type the 6-digit code we sent to " + trim(sign_in_email) + ".");
    parts::space(6.0f);
    parts::centre(ENTRY_WIDTH);
    ImGui::SetNextItemWidth(ENTRY_WIDTH);
    // Declared outside the block because the large font ends with it, while the result is needed
    // further down.
    bool left_with_enter = false;
    {
      look::FontScope font(look::Family::monospace, 22.0f);
      parts::focus_when_shown("code");
      ImGui::InputTextWithHint("##code", "123456", &sign_in_code, ImGuiInputTextFlags_CallbackEdit, at_most_six);
      left_with_enter = ImGui::IsItemDeactivated() && parts::enter_pressed();
    }
    // Blanks at the ends do not count, though they use up places in the entry: a space and five
    // digits fill it but leave the button disabled.
    const bool ready = trim(sign_in_code).size() == CODE_LENGTH && !request_pending;
    if (left_with_enter && ready) sign_in_with_code();
    parts::centre(button_size.x);
    if (sized(button_size, ready, [] { return look::primary("Sign in"); }).clicked) sign_in_with_code();
    if (parts::link("Send a new code", !request_pending, true)) send_code();
    if (parts::link("Use a different email", true, true)) {
      // Returns to the first step. `sign_in_email` is not cleared here, so the address can be
      // corrected instead of typed again, and a notice about the code does not linger.
      code_sent = false;
      notice.reset();
    }
  }
  if (request_pending) centred_spinner();
}

// The pair holds the code to compare and the address of the page. Until it exists there is nothing
// to check, so only a heading and the spinner are shown.
void App::sign_in_waiting(const std::optional<std::pair<std::string, std::string>>& code_and_page) {
  parts::centre(look::measure(look::mono("Sign in", 11.5f)).x);
  look::label("Sign in");
  if (!code_and_page) {
    parts::heading("Opening your browser\u2026", true);
    centred_spinner();
    return;
  }
  parts::heading("Finish signing in in your browser", true);
  centred_hint("Check that the page shows this code, then approve it there.");
  {
    const look::StyledText code{code_and_page->first, look::Family::monospace, 26.0f, 0.0f};
    parts::centre(look::measure(code).x);
    look::styled_label(code, look::TEXT, /*wrap=*/false);
  }
  // The link has to come first in the condition, since calling it also draws it. A click does
  // nothing when there is no `open_url` or the page is not a web address.
  if (parts::link("Open the page again", true, true) && open_url && is_web_page(code_and_page->second))
    open_url(code_and_page->second);
}

void App::sign_in_waiting_bottom() {
  if (look::secondary("Cancel").clicked) cancel_sign_in();
}

}  // namespace kivo::gui
