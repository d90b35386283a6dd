/*
 * Sends requests through an rpc client to one serving task and checks the replies, streams, errors
 * and log spans. Each request type names its reply and update channels in a Channels
 * specialisation; it travels as a Msg inside the Command variant, and serve() visits it and awaits
 * the matching handle() overload. The serving loop runs until no sender of the command channel is
 * left, so a test must let go of its client and its own tx before it joins the server.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/log/log.hpp"
#include "base/log/setup.hpp"
#include "base/rpc/rpc.hpp"

// A small service with one request of each call form.
struct Ping {
  int value;
};
struct Count {
  int upto;
};
struct Sum {};
struct Note {
  std::string text;
};
struct Batch {};
struct Forget {};  // answered by dropping the reply sender

// Tx is the end the handler answers through and Rx the end it reads further client messages from;
// a Ping has one reply and no updates.
template <> struct kivo::rpc::Channels<Ping> {
  using Tx = kivo::oneshot::Sender<int>;
  using Rx = kivo::rpc::NoReceiver;
};
template <> struct kivo::rpc::Channels<Count> {
  using Tx = kivo::mpsc::Sender<int>;
  using Rx = kivo::rpc::NoReceiver;
};
template <> struct kivo::rpc::Channels<Sum> {
  using Tx = kivo::oneshot::Sender<int>;
  using Rx = kivo::mpsc::Receiver<int>;
};
// With neither channel, the handler has no way to answer, so a client learns nothing about when a
// Note was handled.
template <> struct kivo::rpc::Channels<Note> {
  using Tx = kivo::rpc::NoSender;
  using Rx = kivo::rpc::NoReceiver;
};
template <> struct kivo::rpc::Channels<Batch> {
  using Tx = kivo::mpsc::Sender<std::string>;
  using Rx = kivo::mpsc::Receiver<std::string>;
};
template <> struct kivo::rpc::Channels<Forget> {
  using Tx = kivo::oneshot::Sender<int>;
  using Rx = kivo::rpc::NoReceiver;
};

namespace {

namespace asio = kivo::asio;
namespace mpsc = kivo::mpsc;
namespace rpc = kivo::rpc;
namespace log = kivo::log;
using kivo::io::ErrorKind;

using Command = std::variant<rpc::Msg<Ping>, rpc::Msg<Count>, rpc::Msg<Sum>, rpc::Msg<Note>,
                             rpc::Msg<Batch>, rpc::Msg<Forget>>;

log::Target kLog{"kivo::rpc_test"};

struct Served {
  std::vector<std::string> notes;
  std::vector<std::string> spans;  // the span each request carried
};

asio::awaitable<void> handle(rpc::Msg<Ping> m, Served&) {
  // The result is dropped on purpose: a client that no longer waits for its reply is no failure of
  // the server.
  static_cast<void>(m.tx.send(m.inner.value + 1));
  co_return;
}
asio::awaitable<void> handle(rpc::Msg<Count> m, Served&) {
  // Count{3} sends 1, 2, 3. A failed send ends the work early.
  for (int i = 1; i <= m.inner.upto; ++i)
    if (!co_await m.tx.send(i)) co_return;
  // dropping m.tx ends the client's stream
}
asio::awaitable<void> handle(rpc::Msg<Sum> m, Served&) {
  // The total goes out only after recv() returns nothing, which takes the client dropping its
  // sender: updates 1, 2, 3, 4 give 10.
  int total = 0;
  while (auto v = co_await m.rx.recv()) total += *v;
  static_cast<void>(m.tx.send(total));
}
asio::awaitable<void> handle(rpc::Msg<Note> m, Served& served) {
  served.notes.push_back(m.inner.text);
  co_return;
}
// Answers each line before it reads the next, so a client can wait for an echo while its sender is
// still open. Once the client's sender is gone the loop ends, and m.tx goes with the coroutine,
// which closes the reply stream.
asio::awaitable<void> handle(rpc::Msg<Batch> m, Served&) {
  while (auto v = co_await m.rx.recv()) co_await m.tx.send("got " + *v);
}
// The message is a by-value parameter, so the coroutine owns it and its reply sender is destroyed
// without having sent.
asio::awaitable<void> handle(rpc::Msg<Forget>, Served&) { co_return; }

// The serving task: one request at a time, each inside the span its sender was in.
asio::awaitable<Served> serve(mpsc::Receiver<Command> rx) {
  Served served;
  for (;;) {
    std::optional<Command> cmd = co_await rx.recv();
    if (!cmd) break;
    // (built outside the co_await: g++ 12 mis-compiles lambdas that capture locals inside it)
    asio::awaitable<void> work = std::visit(
        [&](auto& m) -> asio::awaitable<void> {
          // Recorded before the message is moved into handle() below.
          served.spans.push_back(m.span.chain());
          return log::instrument(m.span, handle(std::move(m), served));
        },
        *cmd);
    // Finishing one request before receiving the next lets the handlers share served without a
    // lock, and keeps notes and spans in the order of arrival.
    co_await std::move(work);
  }
  co_return served;
}

kivo::Runtime& runtime() {
  // Created at the first call and shared by the tests from then on; value() makes a failed start
  // show at once.
  static kivo::Runtime rt = [] {
    kivo::RuntimeOptions o;
    o.worker_threads = 4;
    return kivo::Runtime::create(o).value();
  }();
  return rt;
}

TEST(Rpc, EveryCallFormReachesTheServerAndGetsItsAnswer) {
  log::Capture capture(*log::Filter::parse("trace"));
  auto [tx, rx] = mpsc::channel<Command>(4);
  auto server = runtime().spawn(serve(std::move(rx)));
  // The client is a parameter of the coroutine and not a capture, so no copy of it outlives this
  // statement and keeps the command channel open.
  runtime().block_on([](rpc::Client<Command> client) -> asio::awaitable<void> {
    auto span = log::info_span(kLog, "caller", log::kv("id", 1));
    // The guard lives until the coroutine ends, so the five requests below are all sent inside
    // caller{id=1}.
    auto entered = span.enter();

    EXPECT_EQ((co_await client.rpc(Ping{41})).value(), 42);

    auto numbers = (co_await client.server_streaming(Count{3}, 2)).value();
    std::vector<int> got;
    while (auto v = co_await numbers.recv()) got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3})) << "the stream ends when the server drops it";

    auto [updates, total] = (co_await client.client_streaming(Sum{}, 2)).value();
    for (int i = 1; i <= 4; ++i) co_await updates.send(i);
    // Assigning an empty sender destroys the real one. Without this the Sum handler would wait for
    // more updates and total.recv() would never return.
    updates = mpsc::Sender<int>();  // the end of the updates
    EXPECT_EQ((co_await total.recv()).value(), 10);

    Note note{"hello"};  // a named variable: see the g++ note in base/rpc/rpc.hpp
    EXPECT_TRUE(co_await client.notify(std::move(note)));

    auto [lines_out, lines_in] = (co_await client.bidi_streaming(Batch{}, 1, 1)).value();
    co_await lines_out.send("a");
    EXPECT_EQ(co_await lines_in.recv(), std::optional<std::string>("got a"));
    // Ends the Batch handler's loop; its reply sender then goes too, so the next recv() finds the
    // stream closed.
    lines_out = mpsc::Sender<std::string>();
    EXPECT_FALSE((co_await lines_in.recv()).has_value());
  }(rpc::Client<Command>(tx)));
  tx = mpsc::Sender<Command>();  // the last client goes: the server ends
  // Must come after the drop of tx: serve() hands over its Served only when no sender is left, and
  // the join would otherwise wait forever.
  auto served = server.blocking_join().value();
  EXPECT_EQ(served.notes, (std::vector<std::string>{"hello"}));
  // One span each for Ping, Count, Sum, Note and Batch.
  ASSERT_EQ(served.spans.size(), 5u);
  for (const auto& s : served.spans) EXPECT_EQ(s, "caller{id=1}") << "each message carries the sender's span";
}

TEST(Rpc, AReplyDroppedUnansweredIsAOneshotReceiveFailure) {
  auto [tx, rx] = mpsc::channel<Command>(4);
  auto server = runtime().spawn(serve(std::move(rx)));
  auto r = runtime().block_on([](rpc::Client<Command> client) -> asio::awaitable<std::expected<int, rpc::RpcError>> {
    co_return co_await client.rpc(Forget{});
  }(rpc::Client<Command>(tx)));
  ASSERT_FALSE(r);
  // The request did reach the server, so the failure belongs to the reply channel and is not a
  // Send error.
  EXPECT_EQ(r.error().kind(), rpc::RpcErrorKind::OneshotRecv);
  EXPECT_EQ(r.error().to_io_error().kind(), ErrorKind::BrokenPipe);
  tx = mpsc::Sender<Command>();
  static_cast<void>(server.blocking_join());
}

TEST(Rpc, ARequestToAServerThatIsGoneFailsAtOnce) {
  auto [tx, rx] = mpsc::channel<Command>(1);
  // Replacing the receiver destroys the real one, so the channel is closed before the client makes
  // its first call.
  rx = mpsc::Receiver<Command>();  // the serving task has stopped
  rpc::Client<Command> client(tx);
  EXPECT_TRUE(client.is_closed());
  auto r = runtime().block_on([](rpc::Client<Command> client) -> asio::awaitable<std::expected<int, rpc::RpcError>> {
    co_return co_await client.rpc(Ping{1});
  }(client));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), rpc::RpcErrorKind::Send);
  kivo::io::Error io = r.error().to_io_error();
  EXPECT_EQ(io.kind(), ErrorKind::BrokenPipe);
  EXPECT_EQ(io.message(), "could not send: the receiving end is closed");
  auto stream = runtime().block_on([](rpc::Client<Command> client) -> asio::awaitable<bool> {
    auto s = co_await client.server_streaming(Count{1}, 4);
    // A streaming call reports the closed channel when it is opened, so no stream is handed out
    // that would fail later.
    co_return !s && s.error().kind() == rpc::RpcErrorKind::Send;
  }(client));
  EXPECT_TRUE(stream);
}

TEST(Rpc, ErrorsHaveTheirTextsAndIoForms) {
  struct Row {
    rpc::RpcError error;
    ErrorKind io_kind;
    const char* text;
  } rows[] = {
      {rpc::RpcError::start(), ErrorKind::BrokenPipe, "could not start the request"},
      {rpc::RpcError::send(), ErrorKind::BrokenPipe, "could not send: the receiving end is closed"},
      {rpc::RpcError::stream_recv(), ErrorKind::BrokenPipe, "could not receive from the reply stream"},
      {rpc::RpcError::oneshot_recv(), ErrorKind::BrokenPipe, "the reply channel closed without a reply"},
      {rpc::RpcError::write(kivo::io::Error(ErrorKind::ConnectionReset)), ErrorKind::ConnectionReset,
       "write failed"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.error.message(), r.text);
    // The write error keeps the kind of the io error it wraps, here ConnectionReset; the four
    // others wrap none and become BrokenPipe.
    EXPECT_EQ(r.error.to_io_error().kind(), r.io_kind) << r.text;
  }
  // message() gives only the error's own text, while report() adds the cause after a colon.
  EXPECT_EQ(rows[4].error.report(), "write failed: connection reset");
}

}  // namespace
