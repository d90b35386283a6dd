// kivo-bench hash FILE [--threads N] [--mmap | --mem]
// Hashes a file into its root and pre-order outboard (block size 4) the way an import does and
// prints the root in lowercase hex on the first line and the throughput on the second.
// By default the file is read with 1 MiB positional reads, as the store's import reads it;
// --mmap maps it into memory instead; --mem reads it into memory first and times only hashing.
// --threads N hashes subtrees of large files on N threads (same outboard bytes).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "bench/bench.hpp"
#include "tree/src/io/outboard.hpp"

namespace {

using kivo::tree::Blake3Cv;
using kivo::tree::kBlockSize;

int usage() {
  std::fprintf(stderr, "usage: kivo-bench hash FILE [--threads N] [--mmap|--mem]\n");
  return 2;
}

struct File {
  int fd = -1;
  ~File() {
    if (fd >= 0) ::close(fd);
  }
};

struct Mapping {
  void* addr = MAP_FAILED;
  size_t size = 0;
  ~Mapping() {
    if (addr != MAP_FAILED) ::munmap(addr, size);
  }
};

int run(const std::vector<std::string>& args) {
  enum class Mode { Read, Mmap, Mem } mode = Mode::Read;
  std::string path;
  unsigned threads = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--threads" && i + 1 < args.size()) {
      char* end = nullptr;
      unsigned long n = std::strtoul(args[++i].c_str(), &end, 10);
      if (*end != '\0' || n == 0 || n > 1024) return usage();
      threads = static_cast<unsigned>(n);
    } else if (args[i] == "--mmap") {
      mode = Mode::Mmap;
    } else if (args[i] == "--mem") {
      mode = Mode::Mem;
    } else if (path.empty() && !args[i].starts_with("--")) {
      path = args[i];
    } else {
      return usage();
    }
  }
  if (path.empty()) return usage();

  auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "kivo-bench hash: %s: %s\n", path.c_str(), what.c_str());
    return 1;
  };
  File file{::open(path.c_str(), O_RDONLY)};
  if (file.fd < 0) return fail(std::strerror(errno));
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return fail(std::strerror(errno));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  std::vector<uint8_t> outboard(kivo::tree::ChunkTree(size, kBlockSize).outboard_size());
  kivo::tree::FdReadAt reader(file.fd);

  std::vector<uint8_t> in_memory;
  Mapping mapping;
  std::span<const uint8_t> bytes;
  if (mode == Mode::Mem) {
    in_memory.resize(size);
    if (auto r = kivo::tree::read_exact_at(reader, 0, std::span<uint8_t>(in_memory)); !r)
      return fail(r.error().report());
    bytes = in_memory;
  }

  auto start = std::chrono::steady_clock::now();
  Blake3Cv root;
  if (mode == Mode::Read) {
    auto r = kivo::tree::compute_outboard_parallel(reader, size, kBlockSize, outboard, threads);
    if (!r) return fail(r.error().report());
    root = *r;
  } else {
    if (mode == Mode::Mmap && size > 0) {
      mapping.size = size;
      mapping.addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
      if (mapping.addr == MAP_FAILED) return fail(std::string("mmap: ") + std::strerror(errno));
      ::madvise(mapping.addr, size, MADV_SEQUENTIAL);
      bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(mapping.addr), size);
    }
    root = kivo::tree::compute_outboard_parallel(bytes, kBlockSize, outboard, threads);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("%s\n", kivo::hex_encode(root.bytes).c_str());
  std::printf("%.2f GB/s (%llu bytes in %.3f s, %u thread%s, outboard %zu bytes)\n",
              seconds > 0 ? static_cast<double>(size) / seconds / 1e9 : 0.0,
              static_cast<unsigned long long>(size), seconds, threads, threads == 1 ? "" : "s",
              outboard.size());
  return 0;
}

const kivo::bench::Register reg("hash", "FILE [--threads N] [--mmap|--mem]: root and outboard of a file, throughput", run);

}  // namespace
