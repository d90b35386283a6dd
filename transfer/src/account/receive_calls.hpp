#pragma once
// The two service requests of a receive: whether the sender's account counted the share, and
// the registration of this computer's endpoint as a receiver of it, which is what the sender's
// guard later asks the service about.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error_chain.hpp"

namespace kivo::transfer::account {

// The size the service counted for the share with this root hash (64 lowercase hex
// characters), asked without a sign-in: the answer's "size", or 0 when it has none that is an
// unsigned integer. Fails with `NotCounted` (404), "the server answered {}{}" for any other
// status but 200, or the client's "can't reach ..." error.
boost::asio::awaitable<Outcome<uint64_t>> counted_size(std::string hash);

// Registers `endpoint` (this endpoint's id in its text form, as the sender's guard sees the
// connecting peer) as a receiver of the share `hash` for the signed-in account. Only 204 is
// success. Fails with:
//   "sign in to receive"                            no token saved; nothing is sent
//   "sign in to receive; you were signed out"       401; the token file is removed first
//   "monthly limit reached: this is {}, and {} of your {} for receiving is used"   402
//   `NotCounted`                                    404
//   "the server answered {}{}"                      any other status, 200 included
//   the client's "can't reach ..." error, or the failure to remove the token file after a 401.
boost::asio::awaitable<Outcome<void>> receive_as(std::string endpoint, std::string hash);

}  // namespace kivo::transfer::account
