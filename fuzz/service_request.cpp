// Any request kivo-service can be sent must get an answer, never a crash or a 500.
// Input: method, target, authorization, cookie and body separated by NUL bytes.
#include "tools/service/src/accounts.hpp"
#include "tools/service/src/api.hpp"
#include "tools/service/src/codes.hpp"
#include "tools/service/src/db.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

using namespace kivo::service;

namespace {

struct World {
  World() {
    spdlog::set_level(spdlog::level::off);
    char path[] = "/tmp/kivo-fuzz-service-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) ::close(fd);
    // SQLite keeps its journal beside the file, so the file stays until the process ends.
    db = std::make_unique<Db>(path);
    static std::string remove_at_exit = path;
    std::atexit([] {
      for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((remove_at_exit + suffix).c_str());
    });
    accounts = std::make_unique<Accounts>(*db);
    codes = std::make_unique<Codes>("");
    Options options;
    options.public_url = "http://127.0.0.1:1";
    options.admin_token = "admin";
    service = std::make_unique<Service>(*accounts, *codes, options);
    // A signed-in account and a share, so that requests reach the deeper paths.
    auto a = accounts->find_or_create("ann@example.com");
    token = accounts->issue_token(a.id, TokenKind::Api);
    accounts->register_share(a, std::string(64, 'a'), 1000);
  }
  std::unique_ptr<Db> db;
  std::unique_ptr<Accounts> accounts;
  std::unique_ptr<Codes> codes;
  std::unique_ptr<Service> service;
  std::string token;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string parts[5];
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    size_t end = i == 4 ? std::string::npos : input.find('\0', start);
    parts[i] = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  Request r;
  r.method = parts[0];
  r.target = parts[1];
  // "T" stands for the valid token, so the fuzzer need not guess it.
  r.authorization = parts[2] == "T" ? "Bearer " + world.token : parts[2];
  r.cookie = parts[3];
  r.body = parts[4];
  Response response = world.service->handle(r);
  if (response.status >= 500) std::abort();
  return 0;
}
