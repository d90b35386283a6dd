#pragma once
// Where a received entry goes: the destination folder joined with the entry's name, as the
// sender wrote it, once the name has proved harmless. Pure; any thread.
#include <filesystem>
#include <string_view>

#include "base/error_chain.hpp"

namespace kivo::transfer {

// The destination with the pieces of `name` (split at every "/") appended, one component each.
// Fails with "unsafe path from sender: {}", the whole name as a quoted literal (`quote_name`),
// when a piece is empty (a leading, trailing or doubled "/"), "." or "..", or holds ":" or "\";
// when the name holds a control character (C0 with NUL, at which the system would cut the name,
// DEL, C1), which no file name needs and a terminal listing the folder would act on; and when the
// first piece starts with ".kivo-", the prefix of the hidden folders a receive keeps its data in
// and deletes afterwards.
Outcome<std::filesystem::path> safe_join(const std::filesystem::path& dest, std::string_view name);

}  // namespace kivo::transfer
