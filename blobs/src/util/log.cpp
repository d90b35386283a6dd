#include "blobs/src/util/log.hpp"

namespace kivo::blobs {

spdlog::logger& log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get(kLogTarget)) return existing;
    auto created = std::make_shared<spdlog::logger>(kLogTarget);
    try {
      spdlog::register_logger(created);
    } catch (const spdlog::spdlog_ex&) {
      // Registered by someone else in the meantime: use theirs.
      if (auto existing = spdlog::get(kLogTarget)) return existing;
    }
    return created;
  }();
  return *logger;
}

}  // namespace kivo::blobs
