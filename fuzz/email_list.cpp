// Address lists typed by users: the helpers never crash, agree with each other, and give
// back only addresses without upper-case ASCII that pass the address test (lower-casing may
// lengthen an address past the 254-byte limit, so longer ones are only checked for case).
#include "transfer/src/lib/explain.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {
void check(const std::string& address) {
  for (char c : address)
    if (c >= 'A' && c <= 'Z') std::abort();
  if (address.size() <= 254 && !kivo::transfer::is_email(address)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = kivo::transfer::emails(text);
  if (list)
    for (const auto& address : *list) check(address);
  for (bool final : {false, true}) {
    auto c = kivo::transfer::chips(text, final);
    for (const auto& address : c.addresses) check(address);
    if (list && final && (c.message || c.addresses.size() != list->size())) std::abort();
  }
  (void)kivo::transfer::explain(text);
  return 0;
}
