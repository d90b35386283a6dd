#pragma once
// The transfer errors that callers recognise by type, beneath any context texts added around
// them. None has a cause; each has one fixed message, which users also read and which
// `explain` keys on.
#include "base/error.hpp"

namespace kivo::transfer {

// A receive attempt found no direct path in time while the relay may not carry the data.
// The retry loop marks its retry event with it.
class NoDirectPath final : public ErrorValue {
public:
  std::string message() const override { return "no direct connection to the sender, and the relay is off"; }
};

// The sender closed the connection with code 403. Ends a receive without retrying.
class NotListed final : public ErrorValue {
public:
  std::string message() const override {
    return "the sender only lets certain emails download, and yours isn't one of them";
  }
};

// The sender closed the connection with code 402. Ends a receive without retrying.
class OverLimit final : public ErrorValue {
public:
  std::string message() const override { return "monthly limit reached: this month's allowance for receiving is used"; }
};

}  // namespace kivo::transfer
