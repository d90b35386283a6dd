// Whole shares end to end: `send` with a real kivo-service and a real kivo-relay on loopback,
// real files, and receivers that dial the ticket over real QUIC and fetch with the blob client.
#include "transfer/src/lib/share.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "blobs/src/format/collection.hpp"
#include "blobs/src/get/fsm.hpp"
#include "blobs/src/get/request.hpp"
#include "blobs/src/protocol/request.hpp"
#include "blobs/src/util/stream/quic.hpp"
#include "tests/support/transfer_test.hpp"
#include "transfer/src/lib/endpoint.hpp"
#include "transfer/src/lib/settings.hpp"

namespace kivo::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;

// A file that can't be opened reads as an empty string, not as an error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of its statement, so the content is in the file when
// this returns.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every file below `dir` with its content, by relative path.
Files snapshot(const fs::path& dir) {
  // Names depend on where the walk starts: from `src_` a file is "Docs/x/y.md", from `src_ /
  // "Docs"` it is "x/y.md". Folders get no entry, so an empty one leaves no trace in a comparison.
  Files out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = read(e.path());
  return out;
}

// Repeatable filler: the same size and seed give the same bytes. The generator relies on uint32_t
// wrapping round, and takes the top byte because the low bits of such a sequence repeat after a
// short period.
std::string pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// One running `send` on the runtime, its events and its stop signal.
class Sharing {
public:
  // Both callbacks keep `this`, so the object must outlive the task; the tests call finish(),
  // which joins it, before the object goes out of scope. The task is spawned last, when the
  // callbacks and the stop channel are ready.
  Sharing(Runtime& runtime, std::vector<fs::path> paths, std::vector<std::string> to, SendOptions options = {},
          bool stop_first = false) {
    auto [tx, rx] = oneshot::channel<bool>();
    stop_ = std::move(tx);
    // Sent before the task is spawned, so send() finds the stop already waiting.
    if (stop_first) stop_.send(true);
    // The receiver is a parameter and not a capture: a parameter is moved into the coroutine's
    // frame, while a capture would die with the lambda object at the end of this constructor.
    auto stop = [](oneshot::Receiver<bool> rx) -> asio::awaitable<void> { auto r = co_await rx.recv(); (void)r; };
    // Events are kept and not consumed, so wait_for() also finds one that arrived before it was
    // called, and count() can look at them all later.
    EventCallback callback = [this](Event e) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
      changed_.notify_all();
    };
    options.stage = [this](std::string_view stage) {
      std::lock_guard lock(mutex_);
      stages_.emplace_back(stage);
      changed_.notify_all();
    };
    task_ = runtime.spawn(send(std::move(paths), std::nullopt, std::move(to), callback, stop(std::move(rx)), options));
  }

  // Waits (generously: this is a hang guard, not a time check) until an event of kind E has come
  // and returns the first one.
  template <class E> E wait_for() {
    std::unique_lock lock(mutex_);
    std::optional<E> found;
    // The predicate runs before the first sleep and after each wake-up, with the lock held. The
    // event is copied out there because a later push_back may move the vector's storage.
    bool ok = changed_.wait_for(lock, 120s, [&] {
      for (const auto& e : events_)
        if (auto* hit = std::get_if<E>(&e)) {
          found.emplace(*hit);
          return true;
        }
      return false;
    });
    // There is no E to return, so this throws. wait_stage() merely records a failure, which lets
    // its caller go on to finish() and join the task.
    if (!ok) throw std::runtime_error("event never came");
    return *found;
  }
  // Waits until the share has begun `stage`.
  void wait_stage(const std::string& stage) {
    std::unique_lock lock(mutex_);
    bool ok = changed_.wait_for(lock, 120s, [&] { return std::find(stages_.begin(), stages_.end(), stage) != stages_.end(); });
    if (!ok) ADD_FAILURE() << "stage " << stage << " never came";
  }
  // Counts what has come so far; the number is final once finish() has returned.
  template <class E> size_t count() {
    std::lock_guard lock(mutex_);
    return std::count_if(events_.begin(), events_.end(), [](const Event& e) { return std::holds_alternative<E>(e); });
  }
  std::vector<std::string> stages() {
    std::lock_guard lock(mutex_);
    return stages_;
  }
  // The share's result; fires the stop signal first unless `stop` is false.
  Outcome<void> finish(bool stop = true) {
    if (stop && stop_) stop_.send(true);
    // Two layers can fail: the join, if the task itself broke down, and the Outcome that send()
    // returned. The Outcome is moved out, so call finish() once per object.
    auto joined = task_.blocking_join();
    if (!joined) return fail("the share task failed: " + joined.error().message());
    return std::move(*joined);
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::string> stages_;
  oneshot::Sender<bool> stop_;
  JoinHandle<Outcome<void>> task_;
};

// What a receiver met: the files it fetched, or how the share closed its connection.
struct Received {
  // Set once all files have arrived. Test this and not `code` to tell success from refusal,
  // because some refusals close with code 0 as well.
  std::optional<Files> files;
  uint64_t code = 0;
  std::string reason;
  // Filled when the dial worked but the first request failed; the tests use it in failure
  // messages.
  std::string probe_error;
};

asio::awaitable<std::vector<uint8_t>> fetch_blob(std::shared_ptr<blobs::QuicConnection> connection, blobs::Hash hash) {
  namespace fsm = blobs::get::fsm;
  // The fetch is a chain of states. Each next() uses up the state it is called on, hence the
  // moves, and yields the following one: connected, root, header, content, closing.
  auto connected = co_await fsm::start(connection, blobs::GetRequest::blob(hash)).next();
  if (!connected) throw std::runtime_error("connect: " + connected.error().report());
  auto first = co_await std::move(*connected).next();
  if (!first) throw std::runtime_error("request: " + first.error().report());
  // The request is for a single blob, so the root is the expected start. Another alternative would
  // make std::get throw and fail the test.
  auto at_header = std::get<fsm::AtStartRoot>(std::move(*first)).next();
  auto header = co_await std::move(at_header).next();
  if (!header) throw std::runtime_error("header: " + header.error().report());
  auto content = co_await std::move(header->first).concatenate_into_vec();
  if (!content) throw std::runtime_error("content: " + content.error().report());
  std::vector<uint8_t> bytes = std::move(content->second);
  auto closing = std::get<fsm::AtClosing>(std::move(content->first).next());
  // The bytes are complete by now, but they are returned after the end of the exchange has been
  // awaited, so an error there isn't lost.
  auto stats = co_await std::move(closing).next();
  if (!stats) throw std::runtime_error("end: " + stats.error().report());
  co_return bytes;
}

// A receiver: its own endpoint with the relays of the environment, registered with the service
// under `token` (none: never registered), dialling the ticket and fetching every file.
asio::awaitable<Received> receive_all(blobs::BlobTicket ticket, std::optional<std::string> token,
                                      std::function<void(const std::string&)> registered) {
  Received out;
  std::vector<std::string> none;
  auto bound = co_await endpoint(std::move(none));
  if (!bound) throw std::runtime_error(bound.error().report());
  // Registration needs the endpoint's id, so it comes after the bind. It must come before the
  // dial, because the share decides on a receiver when it connects.
  if (token) registered(bound->id().to_string());
  std::string alpn(blobs::kAlpn);
  auto dialled = co_await bound->connect(ticket.addr(), std::move(alpn));
  if (!dialled) {
    // A guard that refuses at once may close the connection before the dial has finished.
    net::ConnectionError why = dialled.error();
    co_await bound->close();
    // An application close carries the code and reason of a refusal. Other dial failures say
    // nothing about the guard, so they count as a broken test.
    if (why.kind() != net::ConnectionError::Kind::ApplicationClosed) throw std::runtime_error("dial: " + why.report());
    out.code = why.code();
    out.reason = why.reason();
    co_return out;
  }
  net::Connection conn = *dialled;
  auto connection = std::make_shared<blobs::QuicConnection>(conn);
  // The first request doubles as the admission check: a refusal that comes after the dial has
  // succeeded shows up as its failure.
  auto probe = co_await blobs::get::request::get_hash_seq_and_sizes(connection, ticket.hash(),
                                                                     blobs::get::request::kMaxHashSeqSize);
  if (!probe) {
    // The request's own error tells that it broke off; the code and reason the sender gave are
    // read from the closed connection.
    auto why = co_await conn.closed();
    out.code = why.code();
    out.reason = why.reason();
    out.probe_error = probe.error().report();
    co_await bound->close();
    co_return out;
  }
  // The first entry of the hash sequence is the metadata blob. from_blobs() combines it with the
  // sequence to give the name and hash pairs fetched below.
  auto meta = co_await fetch_blob(connection, *probe->hash_seq.get(0));
  auto collection = blobs::format::Collection::from_blobs(probe->hash_seq, Bytes(std::move(meta)));
  if (!collection) throw std::runtime_error("collection: " + collection.error().report());
  Files files;
  for (const auto& [name, hash] : *collection) {
    auto data = co_await fetch_blob(connection, hash);
    files[name] = std::string(data.begin(), data.end());
  }
  out.files = std::move(files);
  // Closed after the last file has arrived. The first test then waits for the sender's
  // Disconnected event.
  conn.close(0, "done");
  co_await bound->close();
  co_return out;
}

class Share : public test::TransferTest {
protected:
  // The files cover a large one, a nested one, a dotfile and an empty one.
  Share() : runtime_(Runtime::create().value()) {
    write_file(src_ / "Docs/report.pdf", pattern(300000, 1));
    write_file(src_ / "Docs/x/y.md", "# notes\n");
    write_file(src_ / "Docs/.env", "KEY=1\n");
    write_file(src_ / "Docs/empty.txt", "");
  }

  // A receiver registered by `email` (a fresh account with `received` bytes this month), or an
  // unregistered one.
  Received receiver(const blobs::BlobTicket& ticket, std::optional<std::string> email, uint64_t received = 0) {
    std::optional<std::string> token;
    // Without an email the token stays empty, and receive_all() then skips the `registered`
    // callback.
    if (email) token = account_token(*email, false, 0, received);
    auto registered = [&](const std::string& id) {
      call("/api/receivers", token, Json{{"endpoint", id}, {"hash", ticket.hash().to_hex()}});
    };
    // block_on() returns when the coroutine has ended, so the callback may hold references to the
    // locals of this function.
    return runtime_.block_on(receive_all(ticket, token, registered));
  }

  // True while a share is running, so the tests expect false after finish() has returned.
  bool temp_folder_left() const {
    for (const auto& e : fs::directory_iterator(tmp()))
      if (e.path().filename().string().starts_with("kivo-send-")) return true;
    return false;
  }

  // Walks from `src_`, so the names start with "Docs/" as the names a receiver gets do.
  Files shared_docs() const {
    Files out;
    for (auto& [name, content] : snapshot(src_)) out[name] = content;
    return out;
  }

  // Declaration order matters: `src_` is initialised from `src_dir_`, and `runtime_`, declared
  // last, is destroyed before the folder goes.
  test::TempDir src_dir_{"kivo-src"};
  const fs::path src_ = src_dir_.path();
  Runtime runtime_;
};

TEST_F(Share, ServesAnAdmittedReceiverTheSameBytesAndLeavesTheFilesAlone) {
  sign_in("sender@example.com");
  const Files before = shared_docs();
  Sharing sharing(runtime_, {src_ / "Docs"}, {});
  auto ready = sharing.wait_for<event::Ready>();
  EXPECT_EQ(ready.files, 4u);
  // report.pdf has 300000 bytes, y.md 8 and .env 6. empty.txt adds nothing here but is one of the
  // four files.
  EXPECT_EQ(ready.bytes, 300000u + 8 + 6);

  // The ticket's text form reads back to the share's endpoint and root.
  auto parsed = blobs::BlobTicket::parse(ready.ticket.to_string());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, ready.ticket);
  EXPECT_EQ(parsed->format(), blobs::BlobFormat::HashSeq);
  EXPECT_TRUE(parsed->addr().relay_url.has_value()) << "the relay the share is online at";
  EXPECT_TRUE(temp_folder_left());

  // The service counted the share with its size.
  auto counted = call("/api/shares/" + ready.ticket.hash().to_hex(), std::nullopt, std::nullopt);
  // Asked for without a token: the share's record is looked up by its root hash alone.
  EXPECT_EQ(counted.status, 200);
  EXPECT_EQ(counted.body.value("size", uint64_t{0}), ready.bytes);

  auto got = receiver(ready.ticket, "friend@example.com");
  ASSERT_TRUE(got.files) << got.code << " " << got.reason << " " << got.probe_error;
  Files expected;
  for (const auto& [name, content] : before) expected[name] = content;
  EXPECT_EQ(*got.files, expected);
  sharing.wait_for<event::Disconnected>();
  EXPECT_GE(sharing.count<event::Connected>(), 1u);

  auto result = sharing.finish();
  EXPECT_TRUE(result) << result.error().report();
  EXPECT_FALSE(temp_folder_left());
  EXPECT_EQ(shared_docs(), before) << "a shared file was changed, moved or removed";
}

TEST_F(Share, TheGuardAdmitsOnlyWhomTheServiceAllows) {
  sign_in("sender@example.com");
  {
    Sharing listed(runtime_, {src_ / "Docs"}, {"friend@example.com", "heavy@example.com"});
    auto ready = listed.wait_for<event::Ready>();
    auto stranger = receiver(ready.ticket, "stranger@example.com");
    EXPECT_FALSE(stranger.files);
    // The stranger has an account and is registered, so the list is the one thing that keeps it
    // out.
    EXPECT_EQ(stranger.code, 403u);
    EXPECT_EQ(stranger.reason, "not on the sender's list");

    // 53687091200 is 50 * 2^30 bytes, the whole monthly allowance. The account is on the list, so
    // it gets past that check and is refused for the allowance, with 402 in place of 403.
    auto heavy = receiver(ready.ticket, "heavy@example.com", 53687091200ULL);
    EXPECT_FALSE(heavy.files);
    EXPECT_EQ(heavy.code, 402u);
    EXPECT_EQ(heavy.reason, "the receiver's account has received all it may this month");

    // Served after two refusals, which shows that turning a receiver away doesn't end the share.
    auto friendly = receiver(ready.ticket, "friend@example.com");
    EXPECT_TRUE(friendly.files) << friendly.code << " " << friendly.reason;

    // The sender signs out while sharing: nobody can be checked, so a listed share admits no one.
    ASSERT_TRUE(account::save(std::nullopt));
    // The same account was served a moment ago, so the refusal comes from the lost sign-in and not
    // from the list.
    auto unchecked = receiver(ready.ticket, "friend@example.com");
    EXPECT_FALSE(unchecked.files);
    EXPECT_EQ(unchecked.code, 0u);
    EXPECT_EQ(unchecked.reason, "the sender couldn't check who may download");
    auto result = listed.finish();
    EXPECT_TRUE(result) << result.error().report();
  }
  // The block above deleted the saved token, and send() refuses a sender who isn't signed in.
  sign_in("sender@example.com");
  {
    Sharing open(runtime_, {src_ / "Docs"}, {});
    auto ready = open.wait_for<event::Ready>();
    auto anonymous = receiver(ready.ticket, std::nullopt);
    EXPECT_FALSE(anonymous.files);
    EXPECT_EQ(anonymous.code, 0u);
    EXPECT_EQ(anonymous.reason, "the receiver isn't signed in");

    // Without a list, a check that cannot be made serves the receiver.
    ASSERT_TRUE(account::save(std::nullopt));
    // The same kind of receiver as the one refused just above, so the sender's sign-out is what
    // changes the outcome.
    auto unchecked = receiver(ready.ticket, std::nullopt);
    EXPECT_TRUE(unchecked.files) << unchecked.code << " " << unchecked.reason;
    auto result = open.finish();
    EXPECT_TRUE(result) << result.error().report();
  }
  EXPECT_FALSE(temp_folder_left());
}

TEST_F(Share, AStopAtEveryStageEndsWithoutErrorAndLeavesNoFolder) {
  // Big enough that its import is still running when the stop comes.
  const uint64_t big = 256 * 1024 * 1024;
  fs::create_directories(src_ / "Big");
  std::ofstream(src_ / "Big/large.bin").close();
  // Growing an empty file gives 256 MiB of zeros without writing them from here.
  fs::resize_file(src_ / "Big/large.bin", big);
  // Docs alone is compared by content. The large file is checked by its size at the end, which
  // avoids reading it into memory.
  const Files before = snapshot(src_ / "Docs");
  sign_in("sender@example.com");
  struct Case {
    const char* name;
    std::vector<fs::path> paths;
    std::string stage;  // stop once this stage has begun; empty: stopped before the call
    std::function<void()> set_up, tear_down;
    // Stages that must not have begun by the time the share has ended.
    std::vector<std::string> not_reached;
  };
  // The order counts: the last row stops the relay and doesn't start it again, so rows that need a
  // relay must stand before it. Pausing the service holds the registration open, so the stop
  // arrives in the middle of it.
  const Case cases[] = {
      {"stopped before the call", {src_ / "Docs"}, "", {}, {}, {"registering"}},
      {"importing", {src_ / "Big"}, "importing", {}, {}, {"registering"}},
      {"registering", {src_ / "Docs"}, "registering", [&] { service_.pause(); }, [&] { service_.resume(); }, {"binding"}},
      {"serving", {src_ / "Docs"}, "serving", {}, {}, {}},
      {"waiting for the relay", {src_ / "Docs"}, "waiting online", [&] { relay_.stop(); }, {}, {"serving"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.set_up) c.set_up();
    SendOptions options;
    // Longer than the 120 seconds wait_stage() allows, so the share can't run into its own
    // time-out while it waits for the relay.
    options.online_timeout = 600s;
    Sharing sharing(runtime_, c.paths, {}, options, c.stage.empty());
    if (!c.stage.empty()) sharing.wait_stage(c.stage);
    // Comes before tear_down, so the stop has to work while the service is still paused.
    auto result = sharing.finish();
    if (c.tear_down) c.tear_down();
    EXPECT_TRUE(result) << result.error().report();
    EXPECT_FALSE(temp_folder_left());
    for (const auto& s : c.not_reached) {
      auto stages = sharing.stages();
      EXPECT_EQ(std::find(stages.begin(), stages.end(), s), stages.end()) << s;
    }
    // Once serving has begun, Ready may or may not have come before the stop, so that row makes no
    // claim about it.
    if (c.stage != "serving") {
      EXPECT_EQ(sharing.count<event::Ready>(), 0u);
    }
  }
  EXPECT_EQ(snapshot(src_ / "Docs"), before);
  EXPECT_EQ(fs::file_size(src_ / "Big/large.bin"), big);
}

TEST_F(Share, ServiceRefusalsBecomeTheirTexts) {
  const Files before = shared_docs();
  {
    // Signed out: nothing is created.
    Sharing sharing(runtime_, {src_ / "Docs"}, {});
    // finish(false) sends no stop, so the share has to end by itself with the error. The other
    // blocks here do the same.
    auto result = sharing.finish(false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "sign in to send");
    EXPECT_TRUE(sharing.stages().empty());
    EXPECT_FALSE(temp_folder_left());
  }
  {
    sign_in("sender@example.com");
    Sharing sharing(runtime_, {src_ / "missing"}, {});
    auto result = sharing.finish(false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cannot read " + (src_ / "missing").string());
    // The chain holds the text shown above and at least one underlying cause.
    EXPECT_GE(result.error().chain().size(), 2u);
    EXPECT_FALSE(temp_folder_left());
  }
  {
    // Almost the whole allowance used: this share does not fit.
    const uint64_t limit = 53687091200ULL, used = limit - 1000;
    // 1000 bytes are left, and the share needs 300014.
    sign_in("busy@example.com", false, used);
    Sharing sharing(runtime_, {src_ / "Docs"}, {});
    auto result = sharing.finish(false);
    ASSERT_FALSE(result);
    // 300014 bytes read as "292.98 KiB". The used amount is so close to the limit that both round
    // to "50.00 GiB", so the text looks the same for the two although the limit isn't reached yet.
    EXPECT_EQ(result.error().message(), "monthly limit reached: this is " + byte_amount(300014) + ", and " +
                                            byte_amount(used) + " of your " + byte_amount(limit) + " is used");
    EXPECT_FALSE(temp_folder_left());
  }
  {
    // A token the service does not know: it is deleted.
    ASSERT_TRUE(account::save(std::string("not-a-token-the-service-issued")));
    Sharing sharing(runtime_, {src_ / "Docs"}, {});
    auto result = sharing.finish(false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "sign in to send; you were signed out");
    EXPECT_FALSE(account::token());
    // token() also gives nothing for a blank file, so the file itself is checked to be gone.
    EXPECT_FALSE(fs::exists(*account::token_file()));
    EXPECT_FALSE(temp_folder_left());
  }
  EXPECT_EQ(shared_docs(), before);
}

TEST_F(Share, NoRelayAnsweringEndsTheShareAfterTheWait) {
  sign_in("sender@example.com");
  // Stopped before the share starts, so it can't get online through this relay at any point.
  relay_.stop();
  SendOptions options;
  options.online_timeout = 2s;  // instead of 30 s
  Sharing sharing(runtime_, {src_ / "Docs"}, {}, options);
  auto result = sharing.finish(false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "could not reach the relay server; check the internet connection and any KIVO_RELAY settings");
  EXPECT_GE(result.error().chain().size(), 2u) << "the time-out is missing as the cause";
  // Ready hands out the ticket, so none is given for a share that never got online.
  EXPECT_EQ(sharing.count<event::Ready>(), 0u);
  EXPECT_FALSE(temp_folder_left());
}

}  // namespace
}  // namespace kivo::transfer
