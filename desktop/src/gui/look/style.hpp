#pragma once

namespace kivo::gui::look {

// Applies the look to the current ImGui context: the fonts of the text styles, the spacing and
// the dark colours. ImGui has a single style, so the program looks the same whatever theme the
// desktop uses. Call once per context, before its first frame.
void style();

}  // namespace kivo::gui::look
