// Export of received collections from a real store into a real destination folder: the saved
// path, byte-identical files, and every hostile collection (unsafe names, names in the hidden
// store, duplicates, file/folder clashes, control characters, links and files already in the
// destination) refused with its exact message before anything is written, outside the
// destination or in it. Collections are built directly in the store, as a hostile sender could.
#include "transfer/src/lib/export_collection.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>

#include "base/async/mpsc.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "blobs/src/api/add_progress.hpp"
#include "blobs/src/format/collection.hpp"
#include "blobs/src/store/fs/fs_store.hpp"
#include "tests/support/temp_dir.hpp"
#include "transfer/src/lib/received_collection.hpp"

namespace kivo::transfer {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace proto = blobs::api::proto;
using blobs::Hash;
using blobs::format::Collection;
using blobs::store::fs::FsStore;

std::string bytes_text(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything below `root` but the hidden store: each path with its kind and content (a file's
// bytes, a link's target).
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& hidden) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == hidden) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string key = it->path().lexically_relative(root).string();
    if (it->is_symlink()) out[key] = "link to " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[key] = "folder";
    else out[key] = "file " + read_text(it->path());
  }
  return out;
}

// A receive's situation: a destination folder with the hidden store inside it, a folder beside
// the destination that must never be written, and collections put straight into the store.
class Received {
public:
  Received() {
    fs::create_directories(outside_);
    store_.emplace(block_on(open_store(hidden_)));
  }
  ~Received() {
    tags_.clear();
    std::shared_future<void> stopped = store_->stopped();
    store_.reset();
    stopped.wait();
  }

  const fs::path& dest() const { return dest_; }
  const fs::path& outside() const { return outside_; }
  const fs::path& hidden() const { return hidden_; }
  const blobs::api::Store& store() const { return *store_; }

  // Stores the entries' contents and the collection (names as given); returns its root.
  Hash collection(const std::vector<std::pair<std::string, std::string>>& entries) {
    return block_on(store_collection(entries));
  }
  // Stores the collection of `meta` (the names blob's bytes) and `files` as a hostile sender
  // could build it; returns its root.
  Hash raw_collection(const std::string& meta, const std::vector<Hash>& files) {
    return block_on(store_raw(meta, files));
  }
  Outcome<fs::path> export_to(Hash root, const fs::path& dest) {
    return block_on(export_collection(*store_, root, dest));
  }
  // The export, with a file put at `trap` when the store is first asked to export: as if another
  // program made it between the checks and the export.
  Outcome<fs::path> export_with_trap(Hash root, const fs::path& trap) {
    return block_on(trapped_export(*store_, root, dest_, trap));
  }
  // Everything in the test folder that could have been touched.
  std::map<std::string, std::string> snapshot() const { return transfer::snapshot(dir_.path(), hidden_); }

private:
  static asio::awaitable<FsStore> open_store(fs::path path) {
    auto loading = FsStore::load(path);
    auto store = co_await std::move(loading);
    if (!store) throw std::runtime_error(store.error().report());
    co_return std::move(*store);
  }
  static asio::awaitable<Outcome<fs::path>> trapped_export(blobs::api::Store real, Hash root, fs::path dest,
                                                          fs::path trap) {
    auto [tx, rx] = mpsc::channel<proto::Command>(8);
    auto forward = [](mpsc::Receiver<proto::Command> rx, blobs::api::Store real, fs::path trap) -> asio::awaitable<void> {
      blobs::api::StoreClient client = real.client();
      for (;;) {
        auto next = rx.recv();
        auto command = co_await std::move(next);
        if (!command) co_return;
        auto* request = std::get_if<proto::Msg<proto::ExportPathRequest>>(&*command);
        if (request && !fs::exists(trap)) {
          fs::create_directories(trap.parent_path());
          write_text(trap, "theirs");
        }
        auto sending = client.send(std::move(*command));
        auto sent = co_await std::move(sending);
        if (!sent) co_return;
      }
    };
    Executor ex = co_await asio::this_coro::executor;
    JoinHandle<void> forwarding = spawn(ex, forward(std::move(rx), std::move(real), std::move(trap)));
    Outcome<fs::path> result;
    {
      blobs::api::Store proxy{blobs::api::StoreClient(std::move(tx))};
      auto exporting = export_collection(proxy, root, dest);
      result = co_await std::move(exporting);
    }
    auto joining = forwarding.join();
    co_await std::move(joining);
    co_return result;
  }
  asio::awaitable<Hash> add(std::string data, blobs::BlobFormat format = blobs::BlobFormat::Raw) {
    proto::ImportBytesRequest request{Bytes::copy_from(data), format, blobs::Scope{}};
    auto adding = store_->blobs().add_bytes_impl(std::move(request)).temp_tag();
    auto tag = co_await std::move(adding);
    if (!tag) throw std::runtime_error(tag.error().report());
    Hash hash = tag->hash();
    tags_.push_back(std::move(*tag));
    co_return hash;
  }
  asio::awaitable<Hash> store_collection(std::vector<std::pair<std::string, std::string>> entries) {
    Collection collection;
    for (auto& [name, data] : entries) {
      auto adding = add(data);
      Hash hash = co_await std::move(adding);
      collection.push(name, hash);
    }
    auto storing = collection.store(*store_);
    auto tag = co_await std::move(storing);
    if (!tag) throw std::runtime_error(tag.error().report());
    Hash root = tag->hash();
    tags_.push_back(std::move(*tag));
    co_return root;
  }
  asio::awaitable<Hash> store_raw(std::string meta, std::vector<Hash> files) {
    auto adding_meta = add(meta);
    Hash meta_hash = co_await std::move(adding_meta);
    files.insert(files.begin(), meta_hash);
    Bytes root = blobs::HashSeq::from_iter(files).bytes();
    auto adding_root = add(std::string(root.begin(), root.end()), blobs::BlobFormat::HashSeq);
    co_return co_await std::move(adding_root);
  }

  kivo::test::TempDir dir_{"kivo-export"};
  fs::path dest_ = dir_ / "dest";
  fs::path outside_ = dir_ / "outside";
  fs::path hidden_ = dest_ / ".kivo-0123";
  std::optional<FsStore> store_;
  std::vector<blobs::TempTag> tags_;
};

TEST(ExportCollection, WritesTheFilesAndReturnsTheSavedPath) {
  const std::string small = "hello", big = bytes_text(100000, 1), other = bytes_text(40000, 2);
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    const char* saved;  // below the destination; "" for the destination itself
  };
  const Row rows[] = {
      {"a folder tree", {{"docs/a.txt", small}, {"docs/sub/b.bin", big}, {"c.txt", other}}, "docs"},
      {"one file", {{"a.txt", small}}, "a.txt"},
      {"several top-level entries", {{"z", other}, {"a", small}}, "z"},
      {"spaces and dots inside pieces", {{"a b/c.d", big}}, "a b"},
      {"one content under two names", {{"same/one", big}, {"same/two", big}}, "same"},
      {"an empty file", {{"empty", ""}}, "empty"},
      {"nothing", {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Received r;
    Hash root = r.collection(row.entries);
    auto saved = r.export_to(root, r.dest());
    ASSERT_TRUE(saved) << saved.error().report();
    EXPECT_EQ(*saved, *row.saved ? r.dest() / row.saved : r.dest());
    for (const auto& [name, data] : row.entries) EXPECT_EQ(read_text(r.dest() / name), data) << name;
    EXPECT_TRUE(fs::is_empty(r.outside()));
  }
}

TEST(ExportCollection, AddsToFoldersThatAlreadyExist) {
  Received r;
  fs::create_directories(r.dest() / "docs");
  write_text(r.dest() / "docs" / "mine.txt", "mine");
  Hash root = r.collection({{"docs/new.txt", "new"}, {"docs/deeper/more.txt", bytes_text(30000, 3)}});
  auto saved = r.export_to(root, r.dest());
  ASSERT_TRUE(saved) << saved.error().report();
  EXPECT_EQ(read_text(r.dest() / "docs" / "mine.txt"), "mine");
  EXPECT_EQ(read_text(r.dest() / "docs" / "new.txt"), "new");
}

// Each hostile collection is refused with its message and nothing is written anywhere.
TEST(ExportCollection, RefusesHostileCollectionsBeforeWritingAnything) {
  using Setup = std::function<void(const Received&)>;
  const Setup none = [](const Received&) {};
  const Setup dangling = [](const Received& r) { fs::create_symlink(r.outside() / "nowhere", r.dest() / "link"); };
  const Setup link_out = [](const Received& r) { fs::create_symlink(r.outside(), r.dest() / "out"); };
  const Setup mine = [](const Received& r) { write_text(r.dest() / "mine.txt", "mine"); };
  struct Row {
    std::vector<std::string> names;
    Setup setup;
    std::string error;  // "{dest}" stands for the destination
  };
  const Row rows[] = {
      {{"../x"}, none, R"(unsafe path from sender: "../x")"},
      {{"/x"}, none, R"(unsafe path from sender: "/x")"},
      {{"a//b"}, none, R"(unsafe path from sender: "a//b")"},
      {{"a/./b"}, none, R"(unsafe path from sender: "a/./b")"},
      {{"a/../../b"}, none, R"(unsafe path from sender: "a/../../b")"},
      {{"x/"}, none, R"(unsafe path from sender: "x/")"},
      {{"."}, none, R"(unsafe path from sender: ".")"},
      {{"c:x"}, none, R"(unsafe path from sender: "c:x")"},
      {{"a\\b"}, none, R"(unsafe path from sender: "a\\b")"},
      {{""}, none, R"(unsafe path from sender: "")"},
      {{"ok", std::string("a\0b", 3)}, none, R"(unsafe path from sender: "a\0b")"},
      {{".kivo-x/y"}, none, R"(unsafe path from sender: ".kivo-x/y")"},
      {{".kivo-0123"}, none, R"(unsafe path from sender: ".kivo-0123")"},
      {{"\x1b]0;owned\x07\x1b[2Jx"}, none, R"(unsafe path from sender: "\u{1b}]0;owned\u{7}\u{1b}[2Jx")"},
      {{"ok\u009b31m"}, none, R"(unsafe path from sender: "ok\u{9b}31m")"},
      {{"a", "b", "a"}, none, R"(unsafe path from sender: "a" appears twice)"},
      {{"a", "a/b"}, none, R"(unsafe path from sender: "a" is both a file and a folder)"},
      {{"a/b/c", "a/b"}, none, R"(unsafe path from sender: "a/b" is both a file and a folder)"},
      {{"link"}, dangling, "{dest}/link already exists; not overwriting"},
      {{"link/x"}, dangling, "{dest}/link already exists as a symbolic link; not saving through it"},
      {{"ok", "out/x"}, link_out, "{dest}/out already exists as a symbolic link; not saving through it"},
      {{"a", "b", "mine.txt", "c", "d"}, mine, "{dest}/mine.txt already exists; not overwriting"},
      {{"mine.txt/x"}, mine, "{dest}/mine.txt already exists; not overwriting"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    Received r;
    row.setup(r);
    std::vector<std::pair<std::string, std::string>> entries;
    for (size_t i = 0; i < row.names.size(); ++i) entries.emplace_back(row.names[i], bytes_text(20000 + i, i));
    Hash root = r.collection(entries);
    auto before = r.snapshot();
    auto saved = r.export_to(root, r.dest());
    ASSERT_FALSE(saved);
    std::string expected = row.error;
    if (auto at = expected.find("{dest}"); at != std::string::npos) expected.replace(at, 6, r.dest().string());
    EXPECT_EQ(saved.error().report(), expected);
    EXPECT_EQ(r.snapshot(), before) << "nothing written, nothing changed";
    EXPECT_TRUE(fs::is_empty(r.outside()));
  }
}

// A file that appears at a target after the checks is not overwritten: the export stops there with
// the same message, the entries before it stay exported and the rest stay in the store.
TEST(ExportCollection, AFileCreatedMeanwhileIsNotOverwritten) {
  Received r;
  const std::string a = bytes_text(50000, 1), b = bytes_text(60000, 2);
  Hash root = r.collection({{"a", a}, {"sub/b", b}, {"c", "small"}});
  auto saved = r.export_with_trap(root, r.dest() / "sub" / "b");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().report(), (r.dest() / "sub" / "b").string() + " already exists; not overwriting");
  EXPECT_EQ(read_text(r.dest() / "a"), a);
  EXPECT_EQ(read_text(r.dest() / "sub" / "b"), "theirs");
  EXPECT_FALSE(fs::exists(r.dest() / "c"));
}

TEST(ExportCollection, ARelativeDestinationIsRefused) {
  Received r;
  Hash root = r.collection({{"a", "x"}});
  auto saved = r.export_to(root, "relative/dest");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().report(), "path is not absolute");
  EXPECT_FALSE(fs::exists("relative"));
}

TEST(ExportCollection, ControlCharactersInAnExistingPathAreEscaped) {
  // The destination is the user's choice and may hold any name; the message must not carry the
  // escape sequence to the terminal.
  Received r;
  const fs::path odd = r.dest() / "odd\x1b[2J";
  fs::create_directories(odd);
  write_text(odd / "a", "mine");
  Hash root = r.collection({{"a", "x"}});
  auto saved = r.export_to(root, odd);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().report(), r.dest().string() + "/odd\\u{1b}[2J/a already exists; not overwriting");
}

TEST(ExportCollection, MalformedCollectionsFailToLoad) {
  Received r;
  Hash file = r.collection({});  // any stored blob
  struct Row {
    std::string meta;
    std::vector<Hash> files;
    std::string error;
  };
  const std::string header = "CollectionV0.";
  const Row rows[] = {
      {header + std::string("\x02\x01" "a" "\x01" "b", 5), {file}, "names and links length mismatch"},
      {header + std::string("\x01\x01" "a", 3), {file, file}, "names and links length mismatch"},
  };
  for (const auto& row : rows) {
    Hash root = r.raw_collection(row.meta, row.files);
    auto saved = r.export_to(root, r.dest());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().report(), row.error);
  }
}

// The names blob is capped in proportion to the number of files: a sender cannot make the
// receiver read an unbounded blob of names.
TEST(ExportCollection, TheNamesBlobIsCapped) {
  EXPECT_EQ(names_limit(0), 4u << 20);
  EXPECT_EQ(names_limit(1000), (4u << 20) + 512000);
  EXPECT_TRUE(check_names_size(names_limit(3), 3));
  auto over = check_names_size(names_limit(3) + 1, 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().report(), "the sender's list of file names is too large: 4.00 MiB for 3 files");

  Received r;
  Hash file = r.collection({});
  // One name, padded with bytes after the record that the decoder ignores.
  std::string meta = "CollectionV0." + std::string("\x01\x01" "a", 3);
  meta.resize(names_limit(1) + 1, '\0');
  Hash root = r.raw_collection(meta, {file});
  auto saved = r.export_to(root, r.dest());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().report(), "the sender's list of file names is too large: 4.00 MiB for 1 file");
}

}  // namespace
}  // namespace kivo::transfer
