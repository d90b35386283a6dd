#include "blobs/src/store/fs/meta/db.hpp"

#include "base/async/oneshot.hpp"

namespace kivo::blobs::store::fs::meta {

// Every co_await is a statement of its own with its operands built beforehand as named locals:
// g++ 12 miscompiles aggregates built inside a co_await expression and co_await inside a
// condition (temporaries destroyed twice).

namespace {

io::Error other(const char* text) { return io::Error(io::ErrorKind::Other, text); }

// A reply that lands in a one-shot channel; a receiver that has gone is ignored.
template <class T> std::pair<Reply<T>, oneshot::Receiver<T>> reply_channel() {
  auto [tx, rx] = oneshot::channel<T>();
  return {Reply<T>([tx = std::move(tx)](T value) mutable { (void)tx.send(std::move(value)); }), std::move(rx)};
}

}  // namespace

asio::awaitable<io::Result<std::optional<State>>> Db::get(Hash hash) {
  auto [reply, rx] = reply_channel<GetResult>();
  Command cmd = ReadOnlyCommand(Get{hash, std::move(reply)});
  auto sent = co_await tx_.send(std::move(cmd));
  if (!sent) co_return std::unexpected(other("send get"));
  auto answer = co_await rx.recv();
  if (!answer) co_return std::unexpected(other("receive get"));
  if (!*answer) co_return std::unexpected(to_io_error(std::move(answer->error())));
  co_return std::move(**answer);
}

asio::awaitable<io::Result<void>> Db::set(Hash hash, State state) {
  auto [reply, rx] = reply_channel<ActorResult<void>>();
  Command cmd = ReadWriteCommand(Set{hash, std::move(state), std::move(reply)});
  auto sent = co_await tx_.send(std::move(cmd));
  if (!sent)
    co_return std::unexpected(other("send update"));
  auto answer = co_await rx.recv();
  if (!answer) co_return std::unexpected(other("receive update"));
  if (!*answer) co_return std::unexpected(to_io_error(std::move(answer->error())));
  co_return io::Result<void>();
}

asio::awaitable<io::Result<void>> Db::update_await(Hash hash, State state) {
  auto [reply, rx] = reply_channel<ActorResult<void>>();
  Command cmd = ReadWriteCommand(Update{hash, std::move(state), std::move(reply)});
  auto sent = co_await tx_.send(std::move(cmd));
  if (!sent)
    co_return std::unexpected(other("send update"));
  auto answer = co_await rx.recv();
  if (!answer) co_return std::unexpected(other("receive update"));
  if (!*answer) co_return std::unexpected(to_io_error(std::move(answer->error())));
  co_return io::Result<void>();
}

asio::awaitable<io::Result<void>> Db::update(Hash hash, State state) {
  Command cmd = ReadWriteCommand(Update{hash, std::move(state), {}});
  auto sent = co_await tx_.send(std::move(cmd));
  if (!sent)
    co_return std::unexpected(other("send update"));
  co_return io::Result<void>();
}

asio::awaitable<io::Result<ReadOnlyTables>> Db::snapshot() {
  auto [reply, rx] = reply_channel<ActorResult<ReadOnlyTables>>();
  Command cmd = TopLevelCommand(Snapshot{std::move(reply)});
  auto sent = co_await tx_.send(std::move(cmd));
  if (!sent)
    co_return std::unexpected(other("send snapshot"));
  auto answer = co_await rx.recv();
  if (!answer) co_return std::unexpected(other("receive snapshot"));
  if (!*answer) co_return std::unexpected(to_io_error(std::move(answer->error())));
  co_return std::move(**answer);
}

asio::awaitable<io::Result<void>> Db::send(Command cmd) {
  auto sent = co_await tx_.send(std::move(cmd));
  if (!sent) co_return std::unexpected(other("actor down"));
  co_return io::Result<void>();
}

}  // namespace kivo::blobs::store::fs::meta
