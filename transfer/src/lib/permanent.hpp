#pragma once
// A failure that another download attempt would only repeat: the retry loop ends the receive at
// once on it, as it does on `NotCounted`, `NotListed` and `OverLimit`. It adds no text of its
// own: the chain reads as the error it wraps, and typed errors inside stay visible.
#include <utility>

#include "base/error_chain.hpp"

namespace kivo::transfer {

class Permanent final : public ErrorValue {
public:
  explicit Permanent(Error inner) : inner_(inner.any()) {}
  std::string message() const override { return inner_.message(); }
  const ErrorValue* source() const override { return inner_.get(); }
  bool message_includes_source() const override { return true; }

private:
  AnyError inner_;
};

// `error` marked as permanent.
inline Error permanent(Error error) { return Error(Permanent(std::move(error))); }

}  // namespace kivo::transfer
