/*
 * Fetches a hash sequence and proves the size of each of its children by driving the get state
 * machine over a single stream. The root is read into memory first, because its entries supply the
 * hashes that the child steps need. The loop then goes from the end of one blob to the header of
 * the next, until the state machine or the sequence runs out of children. Each step consumes its
 * state, so an early return drops the stream with it.
 */
#include "blobs/src/get/request.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log/log.hpp"

namespace kivo::blobs::get::request {

namespace {

using namespace fsm;

kivo::log::Target kLog{"oruk_blobs::get::request"};

// Moves the error out, so `result` must hold one; each step has its own error type, and GetError
// is constructed from it.
template <class T, class E> std::unexpected<GetError> fail(std::expected<T, E>& result) {
  return std::unexpected(GetError(std::move(result.error())));
}

}  // namespace

asio::awaitable<std::expected<HashSeqAndSizes, GetError>> get_hash_seq_and_sizes(
    std::shared_ptr<GetStreamPair> connection, Hash hash, uint64_t max_size) {
  const HashAndFormat content = HashAndFormat::hash_seq(hash);
  kivo::log::debug(kLog, "Getting hash seq and children sizes of {}", content.to_string());
  // The root whole; of index 1 and every later one the last chunk, which proves the size.
  GetRequest request{hash, ChunkRangesSeq::from_ranges_infinite({ChunkRanges::all(), tree::ChunkRangesExt::last_chunk()})};

  auto connected = co_await start(std::move(connection), std::move(request)).next();
  if (!connected) co_return fail(connected);
  auto first = co_await std::move(*connected).next();
  if (!first) co_return fail(first);
  // Index 0 is selected, so the root always comes first.
  auto* root = std::get_if<AtStartRoot>(&*first);
  if (!root) co_return std::unexpected(GetError::local_failure(AnyError::msg("the request does not start at its root")));

  auto header = co_await std::move(*root).next().next();
  if (!header) co_return fail(header);
  auto [root_content, root_size] = std::move(*header);
  // The size is only a claim here; checking it before concatenating bounds how far the vector can
  // grow.
  if (root_size > max_size) co_return std::unexpected(GetError::bad_request(AnyError::msg("size too large")));
  auto root_data = co_await std::move(root_content).concatenate_into_vec();
  if (!root_data) co_return fail(root_data);
  auto [root_end, bytes] = std::move(*root_data);
  auto hash_seq = HashSeq::try_from(Bytes(std::move(bytes)));
  if (!hash_seq) co_return std::unexpected(GetError::bad_request(AnyError(hash_seq.error())));

  auto sizes = std::make_shared<std::vector<uint64_t>>();
  sizes->reserve(hash_seq->size());
  // Optionals because these states have no default form: each turn consumes one `end` and puts the
  // next in its place.
  std::optional<AtEndBlob> end(std::move(root_end));
  std::optional<AtClosing> closing;
  while (!closing) {
    auto next = std::move(*end).next();
    end.reset();
    if (auto* c = std::get_if<AtClosing>(&next)) {
      closing.emplace(std::move(*c));
      break;
    }
    auto& child = std::get<AtStartChild>(next);
    // The count of finished children is also the next child index, since the request selects every
    // index without gaps: with two sizes stored, the next is child 2, at request index 3.
    auto child_hash = hash_seq->get(sizes->size());
    if (!child_hash) {
      // Every child is done; the serving side may still be sending later indexes.
      closing.emplace(std::move(child).finish());
      break;
    }
    auto child_header = co_await std::move(child).next(*child_hash).next();
    if (!child_header) co_return fail(child_header);
    auto [child_content, child_size] = std::move(*child_header);
    // Draining verifies the last chunk, so the size is stored only once it is proven.
    auto drained = co_await std::move(child_content).drain();
    if (!drained) co_return fail(drained);
    sizes->push_back(child_size);
    end.emplace(std::move(*drained));
  }

  auto stats = co_await std::move(*closing).next();
  if (!stats) co_return fail(stats);
  kivo::log::debug(kLog, "Got hash seq and children sizes of {}: [{}]", content.to_string(), fmt::join(*sizes, ", "));
  co_return HashSeqAndSizes{std::move(*hash_seq), std::move(sizes)};
}

asio::awaitable<std::expected<HashSeqAndSizes, GetError>> get_hash_seq_and_sizes(
    std::shared_ptr<GetStreamPair> connection, Hash hash, uint64_t max_size,
    std::optional<mpsc::Sender<uint64_t>> progress) {
  // Released before the transfer starts, not held until it ends.
  progress.reset();
  co_return co_await get_hash_seq_and_sizes(std::move(connection), hash, max_size);
}

}  // namespace kivo::blobs::get::request
