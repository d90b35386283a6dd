/*
 * Fills the current context's ImGui style from the palette, after loading the fonts into the same
 * context. The stock dark colours go in first and the program's own are written over them, so that
 * order must stay. Nothing is kept here; the values live in the context.
 */
#include "desktop/src/gui/look/style.hpp"

#include "desktop/src/gui/look/fonts.hpp"
#include "desktop/src/gui/look/palette.hpp"

namespace kivo::gui::look {

namespace {

// Interactive widgets are at least this high. ImGui sizes frames from the font and the frame
// padding, so the vertical padding is chosen to give body text (14 points) this height.
constexpr float MIN_INTERACT_HEIGHT = 30.0f;

}  // namespace

void style() {
  load_fonts();
  // Sets every colour, so it has to come before the assignments below, and entries they do not
  // name keep the stock dark value.
  ImGui::StyleColorsDark();
  ImGuiStyle& s = ImGui::GetStyle();

  s.ItemSpacing = {8.0f, 8.0f};
  s.ItemInnerSpacing = {8.0f, 4.0f};
  // (30 - 14) / 2 gives 8 px above and below, so a frame around body text is 14 + 16 = 30 px high.
  // Changing BODY keeps that height as long as it stays below 30.
  s.FramePadding = {12.0f, (MIN_INTERACT_HEIGHT - BODY) / 2.0f};
  s.WindowPadding = {8.0f, 8.0f};

  s.WindowRounding = 4.0f;
  s.ChildRounding = 4.0f;
  s.FrameRounding = 4.0f;
  s.PopupRounding = 4.0f;
  s.GrabRounding = 4.0f;
  s.ScrollbarRounding = 4.0f;
  s.WindowBorderSize = 1.0f;
  s.FrameBorderSize = 1.0f;
  s.PopupBorderSize = 1.0f;

  ImVec4* c = s.Colors;
  c[ImGuiCol_Text] = vec4(TEXT);
  c[ImGuiCol_TextDisabled] = vec4(MUTED);
  c[ImGuiCol_WindowBg] = vec4(SURFACE);
  // Child areas have no fill of their own, so the window behind them shows through.
  c[ImGuiCol_ChildBg] = vec4(TRANSPARENT);
  c[ImGuiCol_PopupBg] = vec4(SURFACE);
  c[ImGuiCol_Border] = vec4(LINE);
  c[ImGuiCol_BorderShadow] = vec4(TRANSPARENT);
  // Resting, hovered and pressed states: the framed fill and the button fill agree.
  c[ImGuiCol_FrameBg] = vec4(SURFACE);
  c[ImGuiCol_FrameBgHovered] = vec4(LINE);
  c[ImGuiCol_FrameBgActive] = vec4(LINE);
  c[ImGuiCol_Button] = vec4(SURFACE);
  c[ImGuiCol_ButtonHovered] = vec4(LINE);
  c[ImGuiCol_ButtonActive] = vec4(LINE);
  c[ImGuiCol_Header] = vec4(SURFACE);
  c[ImGuiCol_HeaderHovered] = vec4(LINE);
  c[ImGuiCol_HeaderActive] = vec4(LINE);
  c[ImGuiCol_TitleBg] = vec4(PANEL);
  c[ImGuiCol_TitleBgActive] = vec4(PANEL);
  c[ImGuiCol_TitleBgCollapsed] = vec4(PANEL);
  c[ImGuiCol_MenuBarBg] = vec4(PANEL);
  c[ImGuiCol_ScrollbarBg] = vec4(TRANSPARENT);
  // The grab gets lighter from resting to hovered to dragged; separators and resize grips use the
  // same three steps.
  c[ImGuiCol_ScrollbarGrab] = vec4(LINE);
  c[ImGuiCol_ScrollbarGrabHovered] = vec4(EDGE);
  c[ImGuiCol_ScrollbarGrabActive] = vec4(MUTED);
  c[ImGuiCol_CheckMark] = vec4(ACCENT);
  c[ImGuiCol_SliderGrab] = vec4(ACCENT);
  c[ImGuiCol_SliderGrabActive] = vec4(ACCENT_PRESSED);
  c[ImGuiCol_Separator] = vec4(LINE);
  c[ImGuiCol_SeparatorHovered] = vec4(EDGE);
  c[ImGuiCol_SeparatorActive] = vec4(MUTED);
  c[ImGuiCol_ResizeGrip] = vec4(LINE);
  c[ImGuiCol_ResizeGripHovered] = vec4(EDGE);
  c[ImGuiCol_ResizeGripActive] = vec4(MUTED);
  c[ImGuiCol_Tab] = vec4(SURFACE);
  c[ImGuiCol_TabHovered] = vec4(LINE);
  c[ImGuiCol_TabActive] = vec4(LINE);
  c[ImGuiCol_PlotLines] = vec4(ACCENT);
  c[ImGuiCol_PlotHistogram] = vec4(ACCENT);
  c[ImGuiCol_TextSelectedBg] = vec4(SELECTION);
  c[ImGuiCol_DragDropTarget] = vec4(ACCENT);
  c[ImGuiCol_NavHighlight] = vec4(ACCENT);
  // The opacity of 0.6 becomes an alpha of 153, so the window behind a modal stays visible but
  // dimmed.
  c[ImGuiCol_ModalWindowDimBg] = vec4(with_alpha(PANEL, 0.6f));
}

}  // namespace kivo::gui::look
