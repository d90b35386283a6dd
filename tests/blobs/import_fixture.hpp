#pragma once
// Helpers of the import tests: a store folder with its options, the progress items of an import
// as short texts, and files of seeded bytes.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/async/mpsc.hpp"
#include "blobs/src/api/proto.hpp"
#include "blobs/src/store/fs/delete_set.hpp"
#include "blobs/src/store/fs/options.hpp"
#include "blobs/src/store/fs/task_context.hpp"
#include "tests/blobs/store_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace kivo::blobs::test {

namespace proto = api::proto;
namespace fs = std::filesystem;

// "TotalSize(5)", "Copying(0)", "Copied", "Hashing(16384)", "Finished(<hash>)", "Failed(<text>)".
inline std::string item_text(const proto::AddProgressItem& item) {
  return std::visit(
      [](const auto& i) -> std::string {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, proto::add_progress::TotalSize>) return fmt::format("TotalSize({})", i.bytes);
        else if constexpr (std::is_same_v<I, proto::add_progress::Copying>) return fmt::format("Copying({})", i.bytes);
        else if constexpr (std::is_same_v<I, proto::add_progress::Copied>) return "Copied";
        else if constexpr (std::is_same_v<I, proto::add_progress::Hashing>) return fmt::format("Hashing({})", i.bytes);
        else if constexpr (std::is_same_v<I, proto::add_progress::Finished>) return "Finished";
        else return "Failed(" + i.error.report() + ")";
      },
      item);
}

// Everything queued on the channel now, as texts.
inline std::vector<std::string> drain(mpsc::Receiver<proto::AddProgressItem>& rx) {
  std::vector<std::string> out;
  while (auto item = rx.try_recv()) out.push_back(item_text(*item));
  return out;
}

// "Hashing(0)", "Hashing(16384)", ... one per chunk group of a blob of `size` bytes.
inline std::vector<std::string> hashing_items(uint64_t size) {
  std::vector<std::string> out;
  uint64_t groups = size == 0 ? 1 : (size + 16383) / 16384;
  for (uint64_t g = 0; g < groups; ++g) out.push_back(fmt::format("Hashing({})", g * 16384));
  return out;
}

inline std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A store folder with "data" and "temp" created, and its default options.
struct StoreDir {
  kivo::test::TempDir dir{"kivo-import"};
  std::shared_ptr<store::fs::Options> options = std::make_shared<store::fs::Options>(store::fs::Options::make(dir.path()));

  StoreDir() {
    fs::create_directories(options->path.data_dir);
    fs::create_directories(options->path.temp_dir);
  }
  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(options->path.temp_dir)) out.push_back(e.path());
    return out;
  }
  fs::path write_file(const std::string& name, const Bytes& data) const {
    fs::path p = dir.path() / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    return p;
  }
};

// A task context whose only live part is the internal channel; the metadata client goes
// nowhere (imports never use it).
inline std::shared_ptr<const store::fs::TaskContext> import_context(std::shared_ptr<store::fs::Options> options,
                                                                   mpsc::Sender<store::fs::InternalCommand> internal) {
  auto paths = std::make_shared<const store::fs::PathOptions>(options->path);
  auto [deletes, protect] = store::fs::make_delete_pair(paths);
  return std::make_shared<const store::fs::TaskContext>(store::fs::TaskContext{
      std::move(options), store::fs::meta::Db(mpsc::Sender<store::fs::meta::Command>()), std::move(internal),
      std::move(protect)});
}

}  // namespace kivo::blobs::test
