// Ticket texts and records: parsing never crashes; a ticket that parses prints as a text that
// parses back to the same ticket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "blobs/src/ticket.hpp"

using kivo::blobs::BlobTicket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = BlobTicket::parse(text);
  if (!from_text) (void)from_text.error().message();

  auto from_record = BlobTicket::from_record_bytes(std::span<const uint8_t>(data, size));
  if (!from_record) {
    (void)from_record.error().report();
    return 0;
  }
  auto again = BlobTicket::parse(from_record->to_string());
  if (!again || !(*again == *from_record)) std::abort();
  return 0;
}
