/*
 * Puts context texts in front of an error, finds the error beneath them and prints the chain as a
 * block, relying on the non-empty head the constructor sets up.
 */
#include "base/error_chain.hpp"

#include <fmt/format.h>

namespace kivo {

Error::Error(AnyError error) : head_(std::move(error)) {
  if (!head_) head_ = AnyError::msg("unknown error");
}

Error Error::msg(std::string text) { return Error(AnyError::msg(std::move(text))); }

Error Error::context(std::string text) const& {
  return Error(AnyError(detail::ContextError(std::move(text), head_)));
}

// Moves head_ out, so this error is left without a head and should only be assigned or destroyed.
Error Error::context(std::string text) && {
  return Error(AnyError(detail::ContextError(std::move(text), std::move(head_))));
}

// Stops at the first error that is not a context, without following that error's own sources.
const ErrorValue& Error::root() const {
  const ErrorValue* e = head_.get();
  while (auto* ctx = dynamic_cast<const detail::ContextError*>(e)) e = ctx->source();
  return *e;
}

std::string Error::report_multiline() const {
  auto texts = chain();
  std::string out = texts[0];
  if (texts.size() == 1) return out;
  out += "\n\nCaused by:";
  size_t causes = texts.size() - 1;
  for (size_t i = 1; i < texts.size(); ++i) {
    std::string_view indent = "    ";
    out += '\n';
    if (causes == 1) {
      out += indent;
    } else {
      // Number, colon and space fill seven columns, matching the indent for further lines.
      out += fmt::format("{:>5}: ", i - 1);
      indent = "       ";
    }
    std::string_view text = texts[i];
    for (size_t nl; (nl = text.find('\n')) != std::string_view::npos;) {
      out += text.substr(0, nl + 1);
      out += indent;
      text.remove_prefix(nl + 1);
    }
    out += text;
  }
  return out;
}

}  // namespace kivo
