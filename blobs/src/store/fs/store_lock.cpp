/*
 * Guards a store folder at two levels: a process-wide registry keyed by canonical path, which can
 * tell a closing store from an open one, and an flock on the lock file, which keeps other
 * processes out. Acquiring consults the registry, takes the flock and then registers the hold.
 * Releasing drops the flock, erases the registry entry and last wakes the waiting opens through a
 * shared future.
 */
#include "blobs/src/store/fs/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "base/log/log.hpp"

namespace kivo::blobs::store::fs {

namespace {
log::Target kLog{"oruk_blobs::store::fs"};
}  // namespace

struct StoreLock::Held {
  std::string key;
  int fd = -1;
  bool closing = false;  // guarded by the registry's mutex
  std::function<bool()> abandoned;  // likewise
  std::promise<void> released;
  // Shared, so that several waiting opens can each hold a copy; it must be declared after the
  // promise it is made from.
  std::shared_future<void> released_future = released.get_future().share();
};

namespace {

// The folders held by stores of this process, by canonical path.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<StoreLock::Held>> held;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

io::Result<StoreLock> StoreLock::acquire(const std::filesystem::path& root) {
  std::error_code ec;
  // Resolves symlinks and relative parts, so that two spellings of one folder give the same key.
  std::filesystem::path canonical = std::filesystem::canonical(root, ec);
  if (ec) return std::unexpected(io::Error::from_error_code(ec));
  std::string key = canonical.string();
  Registry& reg = registry();
  // Looks again after each wait, since another open may have registered the folder in the
  // meantime.
  for (;;) {
    std::shared_future<void> wait_for;
    {
      std::lock_guard lock(reg.mutex);
      auto it = reg.held.find(key);
      if (it == reg.held.end()) break;
      const Held& h = *it->second;
      if (!h.closing && !(h.abandoned && h.abandoned()))
        return io::fail(io::ErrorKind::ResourceBusy,
                        "the store at " + key + " is already open; close the other store that uses it first");
      // Copied out so that the wait runs without the mutex, which release() needs before it can
      // set the promise.
      wait_for = it->second->released_future;
    }
    log::debug(kLog, "waiting for the closing store at {}", key);
    wait_for.wait();
  }
  std::filesystem::path path = canonical / "blobs.lock";
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(io::Error::from_errno(errno, "open " + path.string()));
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return io::fail(io::ErrorKind::ResourceBusy,
                      "the store at " + key + " is already open in another process; close that program first");
    return std::unexpected(io::Error::from_errno(err, "lock " + path.string()));
  }
  auto held = std::make_shared<Held>();
  held->key = key;
  held->fd = fd;
  {
    std::lock_guard lock(reg.mutex);
    reg.held[key] = held;
  }
  return StoreLock(std::move(held));
}

StoreLock& StoreLock::operator=(StoreLock&& o) noexcept {
  if (this != &o) {
    release();
    held_ = std::move(o.held_);
  }
  return *this;
}

StoreLock::~StoreLock() { release(); }

void StoreLock::mark_closing() {
  if (!held_) return;
  std::lock_guard lock(registry().mutex);
  held_->closing = true;
}

void StoreLock::set_abandoned_check(std::function<bool()> abandoned) {
  if (!held_) return;
  std::lock_guard lock(registry().mutex);
  held_->abandoned = std::move(abandoned);
}

void StoreLock::release() {
  if (!held_) return;
  // Emptying held_ first turns a second release() into a no-op.
  std::shared_ptr<Held> held = std::move(held_);
  // Closing the descriptor drops the flock; only then may another open find the folder free.
  ::close(held->fd);
  {
    std::lock_guard lock(registry().mutex);
    auto it = registry().held.find(held->key);
    if (it != registry().held.end() && it->second == held) registry().held.erase(it);
  }
  // Set last, so a woken waiter finds both the flock and the entry gone.
  held->released.set_value();
}

}  // namespace kivo::blobs::store::fs
