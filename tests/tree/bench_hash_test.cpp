// `kivo-bench hash` prints the same root as Debian's b3sum for random files, in every mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "tests/tree/fixtures.hpp"

namespace kivo::tree {
namespace {

// Runs both programs through the shell and compares the first line each prints, up to 255
// characters; a pipe that fails to open or a command that prints nothing gives an empty string.
std::string first_line(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[256] = {};
  std::string line = fgets(buf, sizeof buf, p) ? buf : "";
  pclose(p);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

TEST(BenchHash, MatchesB3sum) {
#ifndef KIVO_BENCH_PATH
  GTEST_SKIP() << "kivo-bench is not built";
#else
  kivo::test::TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{16385}, size_t{(1 << 20) + 3}, size_t{(17 << 20) + 5}}) {
    auto data = test::random_bytes(size, size * 31 + 1);
    auto file = dir / ("random-" + std::to_string(size));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before b3sum opens it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    std::string want = first_line("b3sum --no-names " + file.string());
    // Without this stop, two commands that both print nothing would compare equal.
    ASSERT_EQ(want.size(), 64u);
    for (std::string mode : {"", " --mmap", " --mem", " --threads 3"})
      EXPECT_EQ(first_line(std::string(KIVO_BENCH_PATH) + " hash " + file.string() + mode), want)
          << size << mode;
  }
#endif
}

}  // namespace
}  // namespace kivo::tree
