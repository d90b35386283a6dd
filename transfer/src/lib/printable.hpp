#pragma once
// The escapes for texts another computer chose, as the receive and share use them; the rule
// itself lives in base/ so that the QUIC layer can apply it to close reasons too.
#include "base/printable.hpp"

namespace kivo::transfer {

using kivo::printable;
using kivo::quote_name;

}  // namespace kivo::transfer
