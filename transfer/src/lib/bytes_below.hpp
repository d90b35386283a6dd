#pragma once
// How many bytes of a blob a set of chunk ranges covers: the range arithmetic behind download
// planning (how much a part asks for) and behind a share's count of what a request still has to
// send. Pure; any thread.
#include <cstdint>

#include "tree/src/chunk_num.hpp"

namespace kivo::transfer {

// The number of bytes of [0, limit) that `ranges` covers, with chunks of 1024 bytes. An open last
// range, and a chunk number whose byte offset does not fit in 64 bits, reach to the largest
// 64-bit value, so they are cut at `limit` like any other range. An empty set gives 0.
uint64_t bytes_below(const tree::ChunkRanges& ranges, uint64_t limit);

}  // namespace kivo::transfer
