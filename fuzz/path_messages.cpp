// Reads path messages whose signature is valid but whose body is anything: the signature check
// comes first, so without signing the input here the decoder behind it would never be reached.
// The first input byte picks the type; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <nettle/eddsa.h>

#include "net/detail/path_message.hpp"

namespace {

using namespace kivo::net;

struct Keys {
  SecretKey sender = SecretKey::generate();
  SecretKey receiver = SecretKey::generate();
};

Keys& keys() {
  static Keys k;
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& k = keys();
  // A sealed Pong of the right type gives the header; its body is replaced and signed anew.
  detail::PathMessage shape;
  shape.type = static_cast<detail::PathMessageType>(1 + data[0] % 3);
  auto packet = detail::seal_path_message(shape, k.sender, k.receiver.public_key().as_bytes());
  constexpr size_t kHeader = 4 + 1 + 32 + 64;
  packet.resize(kHeader);
  packet.insert(packet.end(), data + 1, data + size);

  static const std::string_view context = "kivo path message v1";
  std::vector<uint8_t> signed_part(context.begin(), context.end());
  const auto& to = k.receiver.public_key().as_bytes();
  signed_part.insert(signed_part.end(), to.begin(), to.end());
  signed_part.push_back(packet[4]);
  signed_part.insert(signed_part.end(), data + 1, data + size);
  const auto& pub = k.sender.public_key().as_bytes();
  ed25519_sha512_sign(pub.data(), k.sender.seed().data(), signed_part.size(), signed_part.data(), packet.data() + 37);

  auto message = detail::open_path_message(packet, to);
  if (!message) return 0;
  // Whatever was read must seal to a message that reads back the same.
  auto again = detail::seal_path_message(*message, k.sender, to);
  auto reread = detail::open_path_message(again, to);
  if (!reread || reread->type != message->type || reread->probe != message->probe ||
      reread->observed != message->observed || reread->candidates != message->candidates)
    std::abort();
  return 0;
}
