// The send form: the drop zone with its file and folder buttons, and the choice of who may
// download the share with the editor of its e-mail list. With it the allow-list operations that
// starting a share relies on.
#include "desktop/src/gui/app.hpp"
#include "desktop/src/gui/layout.hpp"
#include "desktop/src/gui/view_parts.hpp"
#include "transfer/src/lib/explain.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

namespace kivo::gui {

namespace {

constexpr float ZONE_RADIUS = 4.0f;
constexpr float MARK_INSET = 12.0f;
constexpr float MARK_ARM = 18.0f;
constexpr float ZONE_PADDING = 36.0f;
const ImVec2 PICK_BUTTON{105.0f, 36.0f};
constexpr float STRIP_HEIGHT = 14.0f;
constexpr float STRIP_SIZE = 11.5f;

// The four open corner marks of the drop zone.
void corner_marks(ImDrawList* draw, ImVec2 min, ImVec2 max) {
  // With `min` at (0, 0) the mark runs (30, 12), (12, 12), (12, 30): an angle 12 inside the corner
  // with arms of 18. The signs turn it inward at the other three corners, where x or y has to
  // shrink instead of grow.
  const ImU32 colour = ImGui::GetColorU32(look::ACCENT);
  const float reach = MARK_INSET + MARK_ARM;
  const ImVec2 corners[4] = {min, {max.x, min.y}, {min.x, max.y}, max};
  for (const ImVec2& corner : corners) {
    const float sx = corner.x == min.x ? 1.0f : -1.0f;
    const float sy = corner.y == min.y ? 1.0f : -1.0f;
    const ImVec2 points[3] = {{corner.x + sx * reach, corner.y + sy * MARK_INSET},
                              {corner.x + sx * MARK_INSET, corner.y + sy * MARK_INSET},
                              {corner.x + sx * MARK_INSET, corner.y + sy * reach}};
    draw->AddPolyline(points, 3, colour, ImDrawFlags_None, 2.0f);
  }
}

// While the entry is being edited it holds its own copy of the text, so the chips are taken out
// of that copy as it changes.
int take_chips(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag != ImGuiInputTextFlags_CallbackEdit) return 0;
  App& app = *static_cast<App*>(data->UserData);
  // A pasted list is taken whole; typing turns only pieces followed by a separator into chips.
  const ImGuiIO& io = ImGui::GetIO();
  const bool pasted = (io.KeyCtrl && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_V), false)) ||
                      (io.KeyShift && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Insert), false));
  // The entry's text lives in `email_text`'s own buffer here, so only the callback's copy is edited.
  const std::string text(data->Buf, static_cast<size_t>(data->BufTextLen));
  transfer::Chips typed = transfer::chips(text, pasted);
  app.keep_addresses(std::move(typed.addresses));
  // An unchanged text is left alone, so ordinary typing keeps its cursor position. When chips were
  // taken out, deleting everything and inserting the rest puts the cursor at the end of what
  // remains.
  if (typed.remaining != text) {
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, typed.remaining.c_str());
  }
  return 0;
}

}  // namespace

// Lays the screen out from top to bottom, though the zone's height depends on the block at the
// bottom. That height is known only after drawing, so `footer_height` carries it over from the
// frame before.
void App::send_idle() {
  // 1. The drop zone.
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // With 600 available and a footer of 120 the zone is 440 high. The lower bound of 1 keeps the
  // size positive in a very small window.
  const ImVec2 zone_size{avail.x, std::max(1.0f, avail.y - 40.0f - footer_height)};
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max{min.x + zone_size.x, min.y + zone_size.y};
  // The dummy item claims the zone's area and moves the cursor below it. The content is then
  // placed on top by moving the cursor back, and `after_zone` remembers where the layout goes on.
  ImGui::Dummy(zone_size);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(min, max, ImGui::GetColorU32(look::SURFACE), ZONE_RADIUS);
  if (context.hovering_files()) draw->AddRect(min, max, ImGui::GetColorU32(look::ACCENT), ZONE_RADIUS, 0, 1.0f);
  corner_marks(draw, min, max);
  const ImVec2 after_zone = ImGui::GetCursorScreenPos();

  // 2. Its content, centred in the zone less its padding.
  ImGui::SetCursorScreenPos({min.x + ZONE_PADDING, min.y + ZONE_PADDING});
  ImGui::BeginGroup();
  ImGui::PushClipRect(min, max, true);
  const float inner_width = std::max(1.0f, zone_size.x - 2 * ZONE_PADDING);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner_width);
  // Starts the content about 100 above the middle: a zone 440 high gives an offset of 120 below
  // the padding. Under 200 the offset turns negative, and the clip rectangle keeps the content
  // from being painted outside the zone.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + parts::round_to_32nd(zone_size.y / 2.0f - 100.0f));
  // Moves only x and keeps the current line. In an inner width of 428, an item 128 wide starts 150
  // past the padding; one wider than the zone starts at the padding itself.
  auto centre_in_zone = [&](float width) {
    const float left = min.x + ZONE_PADDING + std::max(0.0f, std::floor((inner_width - width) / 2.0f));
    ImGui::SetCursorScreenPos({left, ImGui::GetCursorScreenPos().y});
  };
  {
    const look::StyledText heading{"Choose what to send", look::Family::proportional, 18.0f, 0.0f};
    centre_in_zone(look::measure(heading).x);
    look::styled_label(heading, look::TEXT, /*wrap=*/false);
  }
  parts::space(4.0f);
  ImGui::SetCursorScreenPos({min.x + ZONE_PADDING, ImGui::GetCursorScreenPos().y});
  // The offset is relative, so the line above first returns the cursor to the padding. 218 is two
  // buttons of 105 with 8 between them; an inner width of 428 puts the pair 105 in.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + parts::round_to_32nd((inner_width - 218.0f) / 2.0f));
  // The order matters: `who_is_ready` changes the list and the notice, so it runs only on a click,
  // and an unfinished list stops the click before the picker opens. A picker that returns nothing
  // or an empty choice sends nothing.
  if (sized(PICK_BUTTON, true, [] { return look::primary("Files"); }).clicked && who_is_ready() && pick) {
    std::optional<std::vector<std::filesystem::path>> chosen = pick(false);
    if (chosen && !chosen->empty()) send(std::move(*chosen));
  }
  ImGui::SameLine();
  if (sized(PICK_BUTTON, true, [] { return look::secondary("Folder"); }).clicked) pick_and_send(true);
  parts::space(4.0f);
  for (const char* text : {"Drop files or folders here", "End-to-end encrypted. The other person needs Kivo Transfer too."}) {
    const look::StyledText line{text, look::Family::proportional, look::SMALL, 0.0f};
    centre_in_zone(look::measure(line).x);
    look::styled_label(line, look::MUTED, /*wrap=*/true);
  }
  ImGui::PopTextWrapPos();
  ImGui::PopClipRect();
  ImGui::EndGroup();
  // Undoes the cursor moves of the content, so the strip sits right below the zone however tall
  // the content was.
  ImGui::SetCursorScreenPos(after_zone);

  // 3. The strip of three words.
  {
    const ImVec2 strip = ImGui::GetCursorScreenPos();
    ImGui::Dummy({avail.x, STRIP_HEIGHT});
    const look::StyledText words[3] = {look::mono("End-to-end", STRIP_SIZE), look::mono("Direct", STRIP_SIZE),
                                       look::mono("Resumes", STRIP_SIZE)};
    for (int i = 0; i < 3; ++i) {
      const ImVec2 size = look::measure(words[i]);
      // The first word is flush left, the second centred, the third flush right. With 400
      // available and words 60 wide they start at 0, 170 and 340.
      const float x = i == 0 ? strip.x : i == 1 ? strip.x + (avail.x - size.x) / 2.0f : strip.x + avail.x - size.x;
      look::paint(draw, {std::round(x), std::round(strip.y + (STRIP_HEIGHT - size.y) / 2.0f)}, words[i], look::MUTED);
    }
  }
  // 4.
  parts::space(10.0f);
  // 5. The lower block, measured for the next frame's zone.
  ImGui::BeginGroup();
  who_can_download();
  ImGui::EndGroup();
  const float measured = ImGui::GetItemRectSize().y;
  // A changed height, as when the e-mail list opens, needs one more frame for the zone to fit. The
  // half-pixel tolerance stops tiny differences from requesting frames without end.
  if (std::fabs(measured - footer_height) > 0.5f) {
    footer_height = measured;
    repainter->request();
  }
}

// Draws the choice and, for a restricted share, the list editor. It is called inside the group
// that `send_idle` measures, so all the space it uses must be claimed as items.
void App::who_can_download() {
  look::label("Who can download");
  int choice = only_listed ? 1 : 0;
  ImGui::RadioButton("Anyone with the ticket", &choice, 0);
  ImGui::SameLine();
  ImGui::RadioButton("Only these emails", &choice, 1);
  only_listed = choice == 1;
  // Neither the list nor a half-typed entry is cleared here, so switching back shows both again.
  if (!only_listed) return;

  // The frame around the chips and the entry, painted once its height is known.
  constexpr float MARGIN = 6.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // The chips and the entry go to channel 1, the frame to channel 0. Merging puts channel 0
  // underneath, though it is painted last; without the split the fill would cover the chips.
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos({start.x + MARGIN, start.y + MARGIN});
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6.0f, 6.0f});
  const float right = start.x + width - MARGIN;
  // A clicked chip is only noted here and erased after the loop, because erasing inside it would
  // invalidate `address` and shift the indexes still to be drawn.
  std::optional<size_t> remove;
  for (size_t i = 0; i < allow_list.size(); ++i) {
    const std::string& address = allow_list[i];
    const std::string shown = address + "  \u00d7";
    const ImVec2 text_size = ImGui::CalcTextSize(shown.c_str());
    const ImVec2 chip_size{text_size.x + 2 * ImGui::GetStyle().FramePadding.x, ImGui::GetFrameHeight()};
    if (i > 0) {
      ImGui::SameLine();
      // The chip is tried on the current line first. With `right` at 390, a chip 100 wide at 300
      // would end at 400, so it wraps. The first chip stays on the first line whatever its width.
      if (ImGui::GetCursorScreenPos().x + chip_size.x > right) ImGui::NewLine();
    }
    // Every button is labelled "chip", so the index is what gives each its own identity.
    ImGui::PushID(static_cast<int>(i));
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    if (ImGui::InvisibleButton("chip", chip_size)) remove = i;
    const bool hovered = ImGui::IsItemHovered();
    if (hovered) ImGui::SetTooltip("Remove");
    draw->AddRectFilled(pos, {pos.x + chip_size.x, pos.y + chip_size.y}, ImGui::GetColorU32(look::LINE), 4.0f);
    const ImVec2 text_pos{pos.x + ImGui::GetStyle().FramePadding.x, pos.y + ImGui::GetStyle().FramePadding.y};
    draw->AddText(text_pos, ImGui::GetColorU32(look::TEXT), address.c_str());
    // Measures the same address and two spaces that went into `shown`, so the cross falls within
    // the width reserved for it.
    const float cross_x = text_pos.x + ImGui::CalcTextSize((address + "  ").c_str()).x;
    draw->AddText({cross_x, text_pos.y}, ImGui::GetColorU32(look::MUTED), "\u00d7");
    ImGui::PopID();
  }
  if (!allow_list.empty()) ImGui::SetCursorScreenPos({start.x + MARGIN, ImGui::GetCursorScreenPos().y});
  ImGui::SetNextItemWidth(std::max(1.0f, width - 2 * MARGIN));
  parts::focus_when_shown("emails");
  ImGui::InputTextWithHint("##emails", "Type or paste emails", &email_text, ImGuiInputTextFlags_CallbackEdit, take_chips,
                           this);
  const bool left = ImGui::IsItemDeactivated();
  // An active entry would overwrite changes to `email_text` with its own copy, so the text is
  // taken only once the entry is left. The last piece then counts even without a separator. After
  // Enter the focus returns for the next address.
  if (left) {
    add_emails(true);
    if (parts::enter_pressed()) parts::refocus("emails");
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + MARGIN;
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(start, {start.x + width, bottom}, ImGui::GetColorU32(look::SURFACE), 4.0f);
  draw->AddRect({start.x + 0.5f, start.y + 0.5f}, {start.x + width - 0.5f, bottom - 0.5f}, ImGui::GetColorU32(look::LINE),
                4.0f, 0, 1.0f);
  draw->ChannelsMerge();
  // Goes back to the start and claims the whole frame, margins included, as one item. Otherwise
  // the bottom margin would be missing from the height that `send_idle` measures.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({width, bottom - start.y});
  if (remove) allow_list.erase(allow_list.begin() + static_cast<std::ptrdiff_t>(*remove));

  // Parsed again only for its message; the addresses found here are not added to the list.
  const transfer::Chips typed = transfer::chips(email_text, false);
  if (typed.message) {
    ImGui::PushStyleColor(ImGuiCol_Text, look::DANGER);
    ImGui::TextWrapped("%s", typed.message->c_str());
    ImGui::PopStyleColor();
  } else {
    hint(allow_list.empty() ? "Add at least one email. Separate several with commas or spaces."
                            : "They download signed in to Kivo Transfer with one of these.");
  }
}

// Moves finished addresses from `email_text` to the list and leaves the rest in the entry. With
// `final` the last piece is taken too, though no separator follows it. Call it only while the
// entry is inactive; `take_chips` does the same work during editing.
void App::add_emails(bool final) {
  transfer::Chips typed = transfer::chips(email_text, final);
  keep_addresses(std::move(typed.addresses));
  email_text = std::move(typed.remaining);
}

// Keeps the order of arrival and drops exact duplicates. Each address is compared with those just
// added as well, so one that appears twice in a single paste is kept once.
void App::keep_addresses(std::vector<std::string> addresses) {
  for (std::string& address : addresses)
    if (std::find(allow_list.begin(), allow_list.end(), address) == allow_list.end()) allow_list.push_back(std::move(address));
}

// The gate before a send. It first takes in what is still in the entry, so an address typed
// without a separator counts. It also sets or clears `notice`, except when anyone may download,
// where the notice is left as it was.
bool App::who_is_ready() {
  if (!only_listed) return true;
  add_emails(true);
  // Reads what `add_emails` left behind. A complaint about that text comes before the one about an
  // empty list, so the user learns what is wrong with the entry.
  const transfer::Chips typed = transfer::chips(email_text, false);
  if (typed.message) notice = *typed.message;
  else if (allow_list.empty()) notice = "Add at least one email, or choose Anyone with the ticket.";
  else notice.reset();
  return !notice;
}

}  // namespace kivo::gui
