/*
 * Draws the look's text, buttons, meters and traces straight into the window's draw list, using
 * ImGui for layout and input. A widget typically computes its rectangle, reserves it with
 * ItemSize, registers it with ItemAdd and then paints, so the cursor has already moved on when the
 * drawing starts. Text goes through `measure` and `paint`, which must advance alike or cuts and
 * centring would be off. Two values are shared across calls: the repaint callback, through which
 * animated widgets ask for their next frame, and the box that overrides a button's size.
 */
#include "desktop/src/gui/look/widgets.hpp"

#include "desktop/src/gui/look/geometry.hpp"
#include "desktop/src/gui/look/palette.hpp"
#include "desktop/src/gui/text.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace kivo::gui::look {

namespace {

constexpr float CAPTION = 11.5f;
constexpr float BUTTON_LABEL = 12.5f;
constexpr float CORNER = 4.0f;
const ImVec2 BUTTON_PADDING{12.0f, 6.0f};
constexpr float MIN_BUTTON_HEIGHT = 30.0f;
constexpr const char* ELLIPSIS = "\u2026";

// Empty until `set_repaint_after` is called, and calling an empty std::function throws, so each
// use tests it first. The one callback serves every ImGui context.
std::function<void(std::chrono::duration<double>)>& repaint_after() {
  static std::function<void(std::chrono::duration<double>)> request;
  return request;
}

// While it holds a value, each `button` call takes that size; drawing a button does not use it up.
std::optional<ImVec2>& button_box() {
  static std::optional<ImVec2> box;
  return box;
}

// Calls `f` with each code point of UTF-8 `text` and its byte range.
template <class F> void each_char(std::string_view text, F&& f) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, p, end);
    // Stops when the decoder consumes nothing, since the loop could not advance otherwise.
    if (n <= 0) break;
    f(static_cast<ImWchar>(c), p, p + n);
    p += n;
  }
}

// Glyph advances are stored for the font's baked size; `scale` converts them to the size being
// drawn.
float advance(const ImFont* font, float scale, ImWchar c) {
  const ImFontGlyph* glyph = font->FindGlyph(c);
  return glyph ? glyph->AdvanceX * scale : 0.0f;
}

// Splits into lines no wider than `width` at spaces; a word wider than the line stays whole.
std::vector<std::string> wrap_lines(const StyledText& text, float width) {
  std::vector<std::string> lines;
  size_t start = 0;
  const std::string& s = text.text;
  // The comparison includes the end, so empty text gives one empty line and a trailing newline
  // gives an empty last line. The result therefore has at least one line.
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    std::string_view paragraph(s.data() + start, (end == std::string::npos ? s.size() : end) - start);
    std::string line;
    size_t at = 0;
    while (at <= paragraph.size()) {
      size_t space = paragraph.find(' ', at);
      std::string_view word = paragraph.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
      // If "ab cd" fits but "ab cd ef" does not, the lines become "ab cd" and "ef". The space at
      // the break is dropped, while double spaces inside a line are kept, because the empty word
      // between them still adds its separator.
      std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
      // Copied from `text` so that the trial is measured with the same family, size and letter
      // spacing.
      StyledText probe = text;
      probe.text = candidate;
      // The test for an empty line is what lets an overlong word stand alone instead of pushing an
      // empty line before it.
      if (!line.empty() && measure(probe).x > width) {
        lines.push_back(line);
        line = std::string(word);
      } else {
        line = candidate;
      }
      if (space == std::string_view::npos) break;
      at = space + 1;
    }
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

Response item_response(const ImRect& bb, ImGuiID id, bool clickable) {
  Response r{.min = bb.Min, .max = bb.Max};
  // ItemAdd returns false for an item that is clipped away; the response then holds just the
  // rectangle, with no hover or click.
  if (!ImGui::ItemAdd(bb, id)) return r;
  if (clickable && id != 0) {
    r.clicked = ImGui::ButtonBehavior(bb, id, &r.hovered, &r.held);
  } else {
    // Plain labels report hovering inside a disabled block too.
    r.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  }
  return r;
}

// GetColorU32 multiplies in the style's alpha, so the cells fade with a surrounding disabled
// block.
void cells(const std::vector<ImU32>& colours, ImVec2 min) {
  ImDrawList* draw = ImGui::GetWindowDrawList();
  for (size_t i = 0; i < colours.size(); ++i) {
    const float x = min.x + CELL_PITCH * static_cast<float>(i);
    draw->AddRectFilled({x, min.y}, {x + CELL_WIDTH, min.y + METER_HEIGHT}, ImGui::GetColorU32(colours[i]));
  }
}

// Reserves the full available width at `height`; returns the rectangle.
ImRect full_width(float height) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float width = std::max(0.0f, ImGui::GetContentRegionAvail().x);
  const ImRect bb(pos, {pos.x + width, pos.y + height});
  ImGui::ItemSize(bb);
  // Id 0 makes it an item without interaction. The result is ignored, as callers paint in any case
  // and the clip rectangle hides the rest.
  ImGui::ItemAdd(bb, 0);
  return bb;
}

}  // namespace

// Letter spacing grows with the size: 12.5 points gives 1 px between characters.
StyledText mono(std::string_view text, float size) {
  return StyledText{upper(text), Family::monospace, size, mono_spacing(size)};
}

// The height is the bare text size, without the line spacing that `styled_label` adds.
ImVec2 measure(const StyledText& text) {
  const ImFont* f = font(text.family, text.size);
  const float scale = text.size / f->FontSize;
  float width = 0.0f;
  size_t count = 0;
  each_char(text.text, [&](ImWchar c, const char*, const char*) {
    width += advance(f, scale, c) + text.spacing;
    ++count;
  });
  // Spacing counts between characters only: three characters at 1 px spacing have two gaps, so the
  // third is taken off again.
  if (count > 0) width -= text.spacing;
  return {std::max(0.0f, width), text.size};
}

// No font is pushed: the glyphs come from the context's atlas, whose texture all its fonts share.
void paint(ImDrawList* draw, ImVec2 pos, const StyledText& text, ImU32 colour) {
  const ImFont* f = font(text.family, text.size);
  const float scale = text.size / f->FontSize;
  const ImU32 col = ImGui::GetColorU32(colour);
  float x = pos.x;
  each_char(text.text, [&](ImWchar c, const char*, const char*) {
    // Only the drawn position is rounded. The running `x` keeps its fraction, so rounding errors
    // do not add up over a long line and the end matches `measure`.
    if (c != ' ') f->RenderChar(draw, text.size, {std::round(x), pos.y}, col, c);
    x += advance(f, scale, c) + text.spacing;
  });
}

StyledText ellipsized(StyledText text, float max_width) {
  if (measure(text).x <= max_width) return text;
  // Cutting at these offsets never splits a multi-byte character.
  std::vector<size_t> ends;  // byte offsets after each character
  each_char(text.text, [&](ImWchar, const char* begin, const char* end) {
    (void)begin;
    ends.push_back(static_cast<size_t>(end - text.text.data()));
  });
  // The offsets refer to the uncut text, which has to be kept because `text.text` is overwritten
  // on each try.
  const std::string whole = text.text;
  // Drops one more character per try: "abcd" becomes "abc", "ab", "a" and finally nothing, each
  // with the ellipsis. The bare ellipsis is returned even when it is too wide itself, so the loop
  // always ends with a result.
  for (size_t n = ends.size(); n-- > 0;) {
    text.text = whole.substr(0, n == 0 ? 0 : ends[n - 1]) + ELLIPSIS;
    if (measure(text).x <= max_width || n == 0) return text;
  }
  return text;
}

// All lines are measured before any is painted, because the item's rectangle must be known for
// layout and input. Its width is that of the widest line, not the available width, so only the
// text itself reacts to the mouse.
Response styled_label(const StyledText& text, ImU32 colour, bool wrap, ImGuiID id, bool clickable) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const float available = ImGui::GetContentRegionAvail().x;
  std::vector<std::string> lines;
  if (wrap) lines = wrap_lines(text, std::max(1.0f, available));
  else lines.push_back(text.text);
  const float line_height = text.size * 1.2f;
  float width = 0.0f;
  for (const std::string& line : lines) {
    StyledText one = text;
    one.text = line;
    width = std::max(width, measure(one).x);
  }
  const ImRect bb(pos, {pos.x + width, pos.y + line_height * static_cast<float>(lines.size())});
  ImGui::ItemSize(bb);
  Response r = item_response(bb, id, clickable);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  for (size_t i = 0; i < lines.size(); ++i) {
    StyledText one = text;
    one.text = lines[i];
    // Half of the extra line height goes above the text: at size 12.5 a line is 15 px high and the
    // text starts 1.25 px down.
    paint(draw, {pos.x, pos.y + line_height * static_cast<float>(i) + (line_height - text.size) / 2}, one, colour);
  }
  return r;
}

void label(std::string_view text) { styled_label(mono(text, CAPTION), MUTED, /*wrap=*/true); }

void status_line(std::string_view text, ImU32 colour) { styled_label(mono(text, CAPTION), colour, /*wrap=*/true); }

void big_percent(std::string_view text, ImU32 colour, float size) {
  // At size 52 the spacing is -2 px, which pulls the digits together, and the sign is drawn at 22.
  const StyledText number{std::string(text), Family::monospace, size, big_percent_spacing(size)};
  const StyledText sign{"%", Family::monospace, percent_sign_size(size), 0.0f};
  const ImVec2 number_size = measure(number);
  const ImVec2 sign_size = measure(sign);
  constexpr float GAP = 2.0f;
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect bb(pos, {pos.x + number_size.x + GAP + sign_size.x, pos.y + number_size.y});
  ImGui::ItemSize(bb);
  ImGui::ItemAdd(bb, 0);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  paint(draw, pos, number, colour);
  // Both pieces share the bottom line.
  paint(draw, {pos.x + number_size.x + GAP, pos.y + number_size.y - sign_size.y}, sign, MUTED);
}

void meter(ImU32 colour, float fraction) {
  const ImRect bb = full_width(METER_HEIGHT);
  const size_t n = meter_cells(bb.GetWidth());
  const size_t lit = lit_cells(fraction, n);
  std::vector<ImU32> colours(n, LINE);
  // `lit_cells` never returns more than `n`, so the fill stays inside the vector.
  std::fill_n(colours.begin(), lit, colour);
  cells(colours, bb.Min);
}

void sweep() {
  const ImRect bb = full_width(METER_HEIGHT);
  const size_t n = meter_cells(bb.GetWidth());
  std::vector<ImU32> colours(n, LINE);
  // `meter_cells` returns at least 1, so there is a cell to light and the division below is by a
  // positive count.
  colours[sweep_cell(ImGui::GetTime(), n)] = ACCENT;
  cells(colours, bb.Min);
  // Asks for the next frame one cell step later: with 12 cells, 1.5 / 12 = 0.125 seconds, and no
  // redraws in between.
  if (repaint_after()) repaint_after()(std::chrono::duration<double>(SWEEP_PERIOD / static_cast<double>(n)));
}

void speed_trace(std::span<const double> values) {
  const ImRect bb = full_width(TRACE_HEIGHT);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float base = bb.Max.y - 0.5f;
  // Drawn before the early return, so the baseline remains when there is no trace to show.
  draw->AddLine({bb.Min.x, base}, {bb.Max.x, base}, ImGui::GetColorU32(LINE), 1.0f);
  const std::vector<Point> points = trace_points(values, bb.Min.x, bb.Min.y, bb.GetWidth(), bb.GetHeight());
  if (points.empty()) return;
  std::vector<ImVec2> line;
  line.reserve(points.size());
  for (const Point& p : points) line.push_back({p.x, p.y});
  draw->AddPolyline(line.data(), static_cast<int>(line.size()), ImGui::GetColorU32(ACCENT), ImDrawFlags_None, 2.0f);
}

void stats_grid(const std::array<StatCell, 4>& cells_in) {
  const ImRect bb = full_width(120.0f);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImU32 line = ImGui::GetColorU32(LINE);
  draw->AddRect({bb.Min.x + 0.5f, bb.Min.y + 0.5f}, {bb.Max.x - 0.5f, bb.Max.y - 0.5f}, line, 0.0f, 0, 1.0f);
  const ImVec2 centre = bb.GetCenter();
  draw->AddLine({centre.x, bb.Min.y}, {centre.x, bb.Max.y}, line, 1.0f);
  draw->AddLine({bb.Min.x, centre.y}, {bb.Max.x, centre.y}, line, 1.0f);
  const float half_w = bb.GetWidth() / 2.0f;
  const float half_h = bb.GetHeight() / 2.0f;
  constexpr float INSET = 12.0f;
  for (size_t i = 0; i < cells_in.size(); ++i) {
    // The cells fill row by row: index 1 is top right and index 2 bottom left. Each starts 12 px
    // inside its 60 px high quarter.
    const ImVec2 min{bb.Min.x + half_w * static_cast<float>(i % 2) + INSET,
                     bb.Min.y + half_h * static_cast<float>(i / 2) + INSET};
    const float width = std::max(0.0f, half_w - 2 * INSET);
    const StyledText caption = ellipsized(mono(cells_in[i].caption, 10.5f), width);
    paint(draw, min, caption, MUTED);
    const StyledText value = ellipsized(StyledText{cells_in[i].value, Family::monospace, 16.0f, 0.0f}, width);
    // Placed by the caption's size, so the value begins 10.5 + 4 = 14.5 px below the caption's
    // top.
    paint(draw, {min.x, min.y + caption.size + 4.0f}, value, cells_in[i].colour);
  }
}

void spinner() {
  const float size = ImGui::GetFontSize();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect bb(pos, {pos.x + size, pos.y + size});
  // The frame padding is passed as the text baseline offset, which lines the spinner up with
  // framed items on the same row.
  ImGui::ItemSize(bb, ImGui::GetStyle().FramePadding.y);
  ImGui::ItemAdd(bb, 0);
  const float t = static_cast<float>(ImGui::GetTime());
  // The angle is in radians: 6 per second is a full turn in just over a second, and the arc of 4.2
  // covers about two thirds of the circle.
  const float start = t * 6.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(bb.GetCenter(), size / 2.0f - 1.5f, start, start + 4.2f, 24);
  draw->PathStroke(ImGui::GetColorU32(TEXT), 0, 2.0f);
  if (repaint_after()) repaint_after()(std::chrono::milliseconds(33));
}

Response button(std::string_view text, const std::array<ImU32, 3>& fills, const std::array<ImU32, 3>& borders,
                ImU32 text_colour) {
  const StyledText label_text = mono(text, BUTTON_LABEL);
  const ImVec2 text_size = measure(label_text);
  // A label of 12.5 with 6 px padding on both sides needs 24.5 px, so the minimum of 30 decides
  // the height.
  ImVec2 size{text_size.x + 2 * BUTTON_PADDING.x, std::max(MIN_BUTTON_HEIGHT, text_size.y + 2 * BUTTON_PADDING.y)};
  if (button_box()) size = *button_box();
  // The id comes from the label as passed, before upper-casing. Two buttons with the same text
  // need separate ImGui id scopes, or they share one id.
  const ImGuiID id = ImGui::GetID(text.data(), text.data() + text.size());
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImRect bb(pos, {pos.x + size.x, pos.y + size.y});
  ImGui::ItemSize(bb, ImGui::GetStyle().FramePadding.y);
  Response r = item_response(bb, id, /*clickable=*/true);
  // A button held with the pointer dragged off it goes back to its resting colours, matching
  // ImGui's rule that releasing there does not click.
  const size_t state = (r.held && r.hovered) ? 2 : r.hovered ? 1 : 0;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(bb.Min, bb.Max, ImGui::GetColorU32(fills[state]), CORNER);
  draw->AddRect({bb.Min.x + 0.5f, bb.Min.y + 0.5f}, {bb.Max.x - 0.5f, bb.Max.y - 0.5f},
                ImGui::GetColorU32(borders[state]), CORNER, 0, 1.0f);
  // Matters when a box narrower than the label was set; at its natural size the label fits and
  // stays whole.
  const StyledText shown = ellipsized(label_text, std::max(0.0f, size.x - 2 * BUTTON_PADDING.x));
  const ImVec2 shown_size = measure(shown);
  paint(draw, {std::round(bb.GetCenter().x - shown_size.x / 2), std::round(bb.GetCenter().y - shown_size.y / 2)}, shown,
        text_colour);
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

Response primary(std::string_view text) {
  // The three colours are resting, hovered and pressed, in the order that `button` indexes them.
  return button(text, {ACCENT, ACCENT_HOVER, ACCENT_PRESSED}, {ACCENT, ACCENT_HOVER, ACCENT_PRESSED}, INK);
}

Response secondary(std::string_view text) {
  // Hovering changes only the border here; the fill appears on pressing.
  return button(text, {TRANSPARENT, TRANSPARENT, SURFACE}, {EDGE, MUTED, MUTED}, TEXT);
}

Response danger(std::string_view text) {
  return button(text, {TRANSPARENT, TRANSPARENT, SURFACE}, {EDGE, MUTED, MUTED}, DANGER);
}

// Replaces any earlier callback. Passing an empty one turns repaint requests off, and animations
// then advance only when something else causes a frame.
void set_repaint_after(std::function<void(std::chrono::duration<double>)> request) {
  repaint_after() = std::move(request);
}

void request_repaint() {
  if (repaint_after()) repaint_after()(std::chrono::duration<double>(0));
}

namespace detail {
// Must be paired with `clear_button_box`, or later buttons in any window keep this size.
void set_button_box(ImVec2 size) { button_box() = size; }
void clear_button_box() { button_box().reset(); }
}  // namespace detail

}  // namespace kivo::gui::look
