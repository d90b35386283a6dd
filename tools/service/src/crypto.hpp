#pragma once
// Secrets of the service: random tokens and codes from GnuTLS's key-grade generator, and the
// SHA-256 digests under which tokens are stored (a stolen database gives no usable token).
#include <string>
#include <string_view>

namespace kivo::service {

// 32 random bytes as 64 lowercase hexadecimal characters.
std::string random_token();
// `digits` random decimal digits (a sign-in code by e-mail).
std::string random_digits(int digits);
// A device sign-in's user code: two groups of four letters without look-alikes, "BDFK-MRTW".
std::string random_user_code();
// SHA-256 of the text, as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view text);
// Compares without leaking the position of the first difference through timing.
bool equal_secret(std::string_view a, std::string_view b);

}  // namespace kivo::service
