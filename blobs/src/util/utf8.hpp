#pragma once
// Strict UTF-8 validation: what a text read from a peer or from disk must pass before it is used
// as text.
#include <string_view>

namespace kivo::blobs {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates (U+D800 to U+DFFF),
// nothing above U+10FFFF and no truncated sequence. The empty text is valid.
bool is_valid_utf8(std::string_view text);

}  // namespace kivo::blobs
