#include "transfer/src/lib/import.hpp"

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cwctype>
#include <locale.h>
#include <memory>
#include <system_error>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "base/async/task_set.hpp"
#include "blobs/src/api/add_progress.hpp"
#include "blobs/src/format/collection.hpp"
#include "transfer/src/lib/settings.hpp"

namespace kivo::transfer {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Decodes one UTF-8 character at `i`; nullopt for bytes that are not UTF-8.
std::optional<char32_t> decode(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto n = static_cast<unsigned char>(s[i + k]);
    if ((n & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (n & 0x3f);
  }
  i += len;
  return c;
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// The C library's Unicode case tables, whatever locale the program runs in.
locale_t unicode_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

struct FileResult {
  std::string name;
  uint64_t size = 0;
  blobs::TempTag tag;
};

// The share's hashing counters: one total over all files being hashed at once.
struct Counters {
  uint64_t total = 0;
  std::atomic<uint64_t> done{0};
  EventCallback callback;
};

// Threads for the hashing of the next file: the cores shared evenly among the files that will
// be in flight once it starts (those running, it, and those still waiting, at most one per core).
// Many files get one each, as before; one large file, or the few largest of a share when fewer
// files than cores are left, get the idle cores as well. Budgets only grow as the share goes on,
// so the files in flight never ask for more threads than there are cores.
unsigned hash_threads(size_t cores, size_t running, size_t waiting) {
  size_t in_flight = std::min(cores, running + waiting);
  if (in_flight == 0) return 1;
  return static_cast<unsigned>(std::max<size_t>(1, cores / in_flight));
}

asio::awaitable<Outcome<FileResult>> import_file(blobs::api::Store store, FileEntry entry, unsigned threads,
                                                 std::shared_ptr<Counters> counters) {
  uint64_t reported = 0;
  auto report = [&](uint64_t amount) {
    uint64_t now = counters->done.fetch_add(amount - reported) + (amount - reported);
    reported = amount;
    if (counters->callback) counters->callback(event::Hashing{now, counters->total});
  };
  auto report_whole_mebibytes = [&](uint64_t bytes) {
    for (uint64_t next = (reported / kMiB + 1) * kMiB; next <= bytes; next += kMiB) report(next);
  };
  auto cannot_read = [&] { return "cannot read " + entry.name; };

  blobs::api::proto::ImportPathRequest request;
  request.path = entry.path;
  request.mode = blobs::api::proto::ImportMode::TryReference;
  request.format = blobs::BlobFormat::Raw;
  request.scope = blobs::Scope::global();
  request.hash_threads = threads;
  auto progress = store.blobs().add_path_with_opts_impl(std::move(request));
  auto items = co_await std::move(progress).stream();
  for (;;) {
    auto item = co_await items.recv();
    if (!item) break;
    namespace ap = blobs::api::proto::add_progress;
    if (auto* hashing = std::get_if<ap::Hashing>(&*item)) {
      // The store drops items the reader is too slow for (a file hashed on several threads
      // reports in bursts), so an item past the next whole MiB reports every whole MiB up to
      // the last one it passed, in order.
      report_whole_mebibytes(std::min(hashing->bytes, entry.size));
    } else if (auto* finished = std::get_if<ap::Finished>(&*item)) {
      report_whole_mebibytes(entry.size);
      report(entry.size);
      co_return FileResult{std::move(entry.name), entry.size, std::move(finished->tag)};
    } else if (auto* failed = std::get_if<ap::Failed>(&*item)) {
      co_return std::unexpected(Error(std::move(failed->error)).context(cannot_read()));
    }
  }
  co_return fail(cannot_read());
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    auto c = decode(text, i);
    if (!c) {
      out.push_back(text[at]);
      i = at + 1;
      continue;
    }
    encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(*c), unicode_locale())), out);
  }
  return out;
}

std::string unique(std::string_view name, std::set<std::string>& used) {
  std::string_view stem = name, extension;
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  std::string candidate(name);
  for (uint64_t counter = 2; used.contains(lower_case(candidate)); ++counter)
    candidate = std::string(stem) + " (" + std::to_string(counter) + ")" + std::string(extension);
  used.insert(lower_case(candidate));
  return candidate;
}

Outcome<std::vector<FileEntry>> walk_shared(const std::vector<fs::path>& paths, const std::optional<std::string>& name) {
  std::vector<FileEntry> entries;
  std::set<std::string> used;
  for (const fs::path& path : paths) {
    std::string component = path.filename().string();
    if (component.empty()) return fail("cannot send the filesystem root");
    if (!is_utf8(component)) return fail("file name is not UTF-8");
    std::string top = unique(component, used);
    const std::string prefix = name ? *name + "/" + top : top;

    auto add = [&](const fs::path& file, const std::string& entry_name) -> Outcome<void> {
      std::error_code ec;
      uint64_t size = fs::file_size(file, ec);
      if (ec) return std::unexpected(Error(io::Error::from_errno(ec.value(), "metadata of " + file.string())));
      entries.push_back(FileEntry{entry_name, size, file});
      return {};
    };

    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec) return std::unexpected(Error(io::Error::from_errno(ec.value(), "metadata of " + path.string())));
    if (fs::is_regular_file(status)) {
      if (auto r = add(path, prefix); !r) return std::unexpected(r.error());
      continue;
    }
    if (!fs::is_directory(status)) continue;
    fs::recursive_directory_iterator it(path, fs::directory_options::none, ec);
    if (ec) return std::unexpected(Error(io::Error::from_errno(ec.value(), "cannot list " + path.string())));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      auto st = entry.symlink_status(ec);
      if (ec) return std::unexpected(Error(io::Error::from_errno(ec.value(), "metadata of " + entry.path().string())));
      if (!fs::is_regular_file(st)) continue;
      std::string entry_name = prefix;
      for (const fs::path& piece : entry.path().lexically_relative(path)) {
        std::string text = piece.string();
        if (!is_utf8(text)) return fail("file name is not UTF-8");
        entry_name += "/" + text;
      }
      if (auto r = add(entry.path(), entry_name); !r) return std::unexpected(r.error());
    }
    if (ec) return std::unexpected(Error(io::Error::from_errno(ec.value(), "cannot list below " + path.string())));
  }
  return entries;
}

asio::awaitable<Outcome<ImportedShare>> import(blobs::api::Store store, std::vector<fs::path> paths,
                                               std::optional<std::string> name, EventCallback callback) {
  // A folder with thousands of entries takes a while to walk: off the runtime's threads.
  auto walk = [paths = std::move(paths), name = std::move(name)] { return walk_shared(paths, name); };
  Outcome<std::vector<FileEntry>> walked = co_await spawn_blocking(std::move(walk));
  if (!walked) co_return std::unexpected(walked.error());
  std::vector<FileEntry> entries = std::move(*walked);

  auto counters = std::make_shared<Counters>();
  for (const auto& e : entries) counters->total += e.size;
  counters->callback = std::move(callback);
  std::stable_sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) { return a.size > b.size; });

  size_t n = std::thread::hardware_concurrency();
  if (n == 0) n = 4;
  std::vector<FileResult> results;
  results.reserve(entries.size());
  {
    auto ex = co_await asio::this_coro::executor;
    // Inside this task, so that the callback is never called from two places at once; the
    // store does the hashing on its own threads. Destroying the set abandons what still runs.
    FutureSet<Outcome<FileResult>> running(ex);
    size_t next = 0;
    while (next < entries.size() || !running.empty()) {
      while (next < entries.size() && running.size() < n) {
        unsigned threads = hash_threads(n, running.size(), entries.size() - next);
        running.spawn(import_file(store, std::move(entries[next++]), threads, counters));
      }
      auto ended = co_await running.join_next();
      if (!ended) break;
      if (!*ended) co_return fail("an import of a shared file stopped unexpectedly");
      Outcome<FileResult>& file = **ended;
      if (!file) co_return std::unexpected(file.error());
      results.push_back(std::move(*file));
    }
  }

  std::stable_sort(results.begin(), results.end(), [](const FileResult& a, const FileResult& b) { return a.name < b.name; });
  blobs::format::Collection collection;
  std::vector<uint64_t> sizes;
  for (const auto& r : results) {
    collection.push(r.name, r.tag.hash());
    sizes.push_back(r.size);
  }
  auto stored = co_await collection.store(store);
  if (!stored) co_return std::unexpected(Error(stored.error()));
  co_return ImportedShare{std::move(*stored), std::move(sizes)};
}

}  // namespace kivo::transfer
