#pragma once
// Helpers of the tests that import into and export out of a real file-system store through its
// client: an import's progress items as texts with its tag, an export's items, a blob's status.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "blobs/src/api/add_progress.hpp"
#include "blobs/src/api/export_progress.hpp"
#include "tests/blobs/import_fixture.hpp"
#include "tests/blobs/store_fs_fixture.hpp"

namespace kivo::blobs::test {

// An import as the requester saw it: every item as text, and the tag of `Finished`.
struct Added {
  std::vector<std::string> items;
  std::optional<TempTag> tag;
  std::string last() const { return items.empty() ? "" : items.back(); }
};

inline asio::awaitable<Added> read_items(mpsc::Receiver<proto::AddProgressItem> rx) {
  Added out;
  for (;;) {
    auto next = rx.recv();
    auto item = co_await std::move(next);
    if (!item) break;
    out.items.push_back(item_text(*item));
    if (auto* done = std::get_if<proto::add_progress::Finished>(&*item)) out.tag.emplace(std::move(done->tag));
  }
  co_return out;
}

inline asio::awaitable<Added> read_add(api::AddProgress progress) {
  auto starting = std::move(progress).stream();
  auto rx = co_await std::move(starting);
  auto reading = read_items(std::move(rx));
  co_return co_await std::move(reading);
}

inline asio::awaitable<Added> add_path(const api::Store& store, std::filesystem::path path, proto::ImportMode mode) {
  proto::ImportPathRequest req{std::move(path), mode, BlobFormat::Raw, Scope{}};
  auto reading = read_add(store.blobs().add_path_with_opts_impl(std::move(req)));
  co_return co_await std::move(reading);
}

inline asio::awaitable<Added> add_bytes(const api::Store& store, Bytes data, BlobFormat format = BlobFormat::Raw) {
  proto::ImportBytesRequest req{std::move(data), format, Scope{}};
  auto reading = read_add(store.blobs().add_bytes_impl(std::move(req)));
  co_return co_await std::move(reading);
}

// "TotalSize(5)", "Copying(0)", "Finished", "Failed(<text>)".
inline std::string export_item_text(const proto::ExportProgressItem& item) {
  return std::visit(
      [](const auto& i) -> std::string {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, proto::export_progress::TotalSize>) return fmt::format("TotalSize({})", i.bytes);
        else if constexpr (std::is_same_v<I, proto::export_progress::Copying>) return fmt::format("Copying({})", i.bytes);
        else if constexpr (std::is_same_v<I, proto::export_progress::Finished>) return "Finished";
        else return "Failed(" + i.error.report() + ")";
      },
      item);
}

// Every item of an export, read as they come.
inline asio::awaitable<std::vector<std::string>> export_items(const api::Store& store, Hash hash, proto::ExportMode mode,
                                                             std::filesystem::path target) {
  proto::ExportPathRequest req{hash, mode, std::move(target)};
  api::StoreClient client = store.client();
  auto starting = client.server_streaming(std::move(req), 32);
  auto rx = co_await std::move(starting);
  std::vector<std::string> out;
  if (!rx) co_return out;
  for (;;) {
    auto next = rx->recv();
    auto item = co_await std::move(next);
    if (!item) break;
    out.push_back(export_item_text(*item));
  }
  co_return out;
}

inline asio::awaitable<proto::BlobStatus> status(const api::Store& store, Hash hash) {
  auto asking = store.blobs().status(hash);
  auto r = co_await std::move(asking);
  EXPECT_TRUE(r) << "status failed";
  co_return r ? *r : proto::BlobStatus{proto::BlobStatus::NotFound{}};
}

inline bool is_complete(const proto::BlobStatus& s, uint64_t size) {
  const auto* c = std::get_if<proto::BlobStatus::Complete>(&s.value);
  return c && c->size == size;
}

// The whole blob, read back through an export (mode Copy) to a temporary file; none when the
// export fails.
inline asio::awaitable<std::optional<Bytes>> get_bytes(const api::Store& store, Hash hash) {
  kivo::test::TempDir dir("kivo-read");
  fs::path target = dir / "blob";
  proto::ExportPathRequest req{hash, proto::ExportMode::Copy, target};
  auto exporting = store.blobs().export_with_opts(std::move(req)).finish();
  auto size = co_await std::move(exporting);
  if (!size) co_return std::nullopt;
  std::vector<uint8_t> bytes = read_file(target);
  if (bytes.size() != *size) co_return std::nullopt;
  co_return Bytes(std::move(bytes));
}

// Only the items that are never skipped (all but `Copying` and `Hashing`).
inline std::vector<std::string> steps(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& i : items)
    if (i.rfind("Copying(", 0) != 0 && i.rfind("Hashing(", 0) != 0) out.push_back(i);
  return out;
}

// The items of one kind ("Hashing", "Copying"), in order.
inline std::vector<std::string> only(const std::vector<std::string>& items, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& i : items)
    if (i.rfind(kind + "(", 0) == 0) out.push_back(i);
  return out;
}

// Whether every item of `got` appears in `all`, in the same order.
inline bool is_subsequence(const std::vector<std::string>& got, const std::vector<std::string>& all) {
  size_t j = 0;
  for (const auto& g : got) {
    while (j < all.size() && all[j] != g) ++j;
    if (j == all.size()) return false;
    ++j;
  }
  return true;
}

}  // namespace kivo::blobs::test
