#pragma once
// The per-id worker manager: at most one worker task per entity id (the store uses one per blob
// hash). A worker owns its entity's state, runs the jobs handed to it interleaved on its own task
// (never in parallel), stops when it has nothing to do, and goes back to a pool of up to
// `pool_capacity` stopped workers that are reused for any id.
//
// The manager (`main_actor::ActorState`) lives in the store's command loop, which owns it, hands
// it jobs and feeds it the messages its workers send on the manager channel. Hand-over never
// waits for room in a worker's inbox: a full inbox refuses the job at once (`Busy`), a closed one
// too (`Dead`); the refusal's answer to the requester is returned to the loop as work to start,
// so a requester that does not read cannot stall the loop. Jobs that must not be refused (the
// end of an import) can instead wait for room, also outside the loop.
//
// Idle protocol: a worker with no job and an empty inbox sends the manager its inbox's receiving
// end, persists its state (`on_shutdown`), and reports completion. Jobs arriving meanwhile queue
// in that inbox; on completion the manager pools the worker when the inbox is empty and nobody
// else can still send into it, or restarts it (state reset) to serve what arrived.
//
// A worker that ends otherwise (shutdown command, inbox closed, or a failure of its own loop)
// reports `Stopped`, and the manager forgets its id, so the next job gets a fresh worker instead
// of a closed inbox for the rest of the store's life.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

// Coroutines here build each awaitable in a statement of its own before awaiting it: g++ 12
// destroys temporaries that appear inside a co_await operand twice.

#include "base/async/mpsc.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/select.hpp"
#include "base/async/task_set.hpp"
#include "base/log/log.hpp"

namespace kivo::blobs::store::fs::entity_manager {

inline log::Target kManagerLog{"oruk_blobs::store::fs::util::entity_manager::main_actor"};
inline log::Target kWorkerLog{"oruk_blobs::store::fs::util::entity_manager::entity_actor"};

// Why a worker stopped.
enum class ShutdownCause : uint8_t {
  // No job running and nothing in the inbox.
  Idle = 0,
  // It received the shutdown command.
  Soft = 1,
  // Every sender of its inbox was gone, or its own loop failed.
  Drop = 2,
};

inline std::string_view debug_name(ShutdownCause c) {
  switch (c) {
    case ShutdownCause::Idle: return "Idle";
    case ShutdownCause::Soft: return "Soft";
    case ShutdownCause::Drop: return "Drop";
  }
  return "Drop";
}

// The parameter set of a manager:
//   EntityId     hashable, copyable id (a blob's hash)
//   GlobalState  what every worker shares (the store's task context), copyable
//   EntityState  a worker's own state, copies share it; `reset()` returns it to its unloaded
//                condition so that it can serve another id
//   debug_id     the id's debug text for logs
//   on_shutdown  awaited exactly once per worker stop, before the stop is reported
template <class P>
concept Params = requires(typename P::EntityState& s, const typename P::EntityId& id) {
  typename P::GlobalState;
  s.reset();
  { P::debug_id(id) } -> std::convertible_to<std::string>;
};

namespace entity_actor {

// A worker's context, handed (copied) to each of its jobs.
template <class P> struct State {
  typename P::EntityId id;
  typename P::GlobalState global;
  typename P::EntityState state;
};

}  // namespace entity_actor

// What a job is called with: the worker's context, or why no worker took it.
template <class P> struct Active {
  entity_actor::State<P> state;
};
struct Busy {};
struct Dead {};
template <class P> using SpawnArg = std::variant<Active<P>, Busy, Dead>;

// A one-shot job for an id. Its work runs inside the span it was handed over in.
template <class P> struct Job {
  log::Span span;
  std::move_only_function<asio::awaitable<void>(SpawnArg<P>)> fn;
};

// Work the loop must start as a task of its own, inside `span`.
struct Deferred {
  log::Span span;
  asio::awaitable<void> work;
};

namespace entity_actor {

template <class P> struct Spawn {
  typename P::EntityId id;
  Job<P> job;
};
// Stop once every running job has ended (all of them aborted first with `abort_jobs`), persist,
// then answer `done` (if set).
struct Shutdown {
  bool abort_jobs = false;
  oneshot::Sender<std::monostate> done;
};
template <class P> using Command = std::variant<Spawn<P>, Shutdown>;

}  // namespace entity_actor

namespace main_actor {

// From an idle worker: its inbox's receiving end; it no longer reads it.
template <class P> struct ShutdownRequest {
  typename P::EntityId id;
  uint64_t serial;
  mpsc::Receiver<entity_actor::Command<P>> inbox;
};
// From the same worker after `on_shutdown`.
template <class P> struct ShutdownComplete {
  entity_actor::State<P> state;
  uint64_t serial;
};
// From a worker that ended without the idle protocol.
template <class P> struct Stopped {
  typename P::EntityId id;
  uint64_t serial;
};
template <class P> using InternalCommand = std::variant<ShutdownRequest<P>, ShutdownComplete<P>, Stopped<P>>;

}  // namespace main_actor

namespace entity_actor {

inline bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& s) {
    return s.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

template <class P> class Actor {
public:
  using Inbox = mpsc::Receiver<Command<P>>;
  using ManagerTx = mpsc::Sender<main_actor::InternalCommand<P>>;

  Actor(Inbox inbox, ManagerTx manager, State<P> state, uint64_t serial)
      : inbox_(std::move(inbox)), manager_(std::move(manager)), state_(std::move(state)), serial_(serial) {}
  Actor(Actor&&) noexcept = default;
  Actor& operator=(Actor&&) noexcept = default;

  State<P>& state() { return state_; }
  const Inbox& inbox() const { return inbox_; }
  uint64_t serial() const { return serial_; }
  void set_serial(uint64_t s) { serial_ = s; }

  // The worker's task. A failure of its own loop (a bug; jobs' failures stay in their jobs) is
  // logged, the state is persisted as for a dropped inbox, and the manager is told, so that the
  // id gets a fresh worker next time.
  static asio::awaitable<void> run(Actor self) {
    State<P> state = self.state_;
    ManagerTx manager = self.manager_;
    uint64_t serial = self.serial_;
    std::exception_ptr failure;
    bool report_stop = false;
    try {
      report_stop = co_await self.run_inner();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (is_cancellation(failure)) std::rethrow_exception(failure);
      std::string what;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      log::error(kWorkerLog, "entity actor {} failed: {}", P::debug_id(state.id), what);
      // Its inbox (and every job queued there) goes with the failed loop.
      { Actor dropped = std::move(self); }
      auto persist = P::on_shutdown(state, ShutdownCause::Drop);
      co_await std::move(persist);
      report_stop = true;
    }
    if (report_stop) {
      auto send = manager.send(main_actor::Stopped<P>{state.id, serial});
      static_cast<void>(co_await std::move(send));
    }
  }

private:
  static void log_job(const JoinResult<void>& r, const typename P::EntityId& id) {
    if (!r && r.error().is_panic()) log::error(kWorkerLog, "job for entity actor {} failed: {}", P::debug_id(id), r.error().message());
  }

  // Returns whether the manager must be told that the worker stopped (all ends but Idle).
  asio::awaitable<bool> run_inner() {
    FutureSet<void> jobs(co_await asio::this_coro::executor);
    for (;;) {
      auto jobs_branch = kivo::when(!jobs.empty(), jobs);
      auto event = co_await kivo::select(inbox_, jobs_branch);
      if (event.index() == 0) {
        std::optional<Command<P>> cmd = std::get<0>(std::move(event));
        if (!cmd) {
          // Every sender is gone: persist without waiting for the jobs, which are dropped.
          jobs.abort_all();
          auto persist = P::on_shutdown(state_, ShutdownCause::Drop);
          co_await std::move(persist);
          co_return true;
        }
        if (auto* spawn = std::get_if<Spawn<P>>(&*cmd)) {
          auto entered = spawn->job.span.enter();
          jobs.spawn(std::move(spawn->job.fn)(Active<P>{state_}));
        } else {
          Shutdown& shutdown = std::get<Shutdown>(*cmd);
          if (shutdown.abort_jobs) jobs.abort_all();
          for (;;) {
            std::optional<JoinResult<void>> ended = co_await jobs.join_next();
            if (!ended) break;
            log_job(*ended, state_.id);
          }
          auto persist = P::on_shutdown(state_, ShutdownCause::Soft);
          co_await std::move(persist);
          static_cast<void>(shutdown.done.send(std::monostate{}));
          co_return true;
        }
      } else if (auto ended = std::get<1>(std::move(event))) {
        log_job(*ended, state_.id);
      }
      if (jobs.empty() && inbox_.is_empty()) {
        // Idle. From the hand-over on, jobs for this id queue in the inbox the manager holds.
        auto request = manager_.send(main_actor::ShutdownRequest<P>{state_.id, serial_, std::move(inbox_)});
        static_cast<void>(co_await std::move(request));
        auto persist = P::on_shutdown(state_, ShutdownCause::Idle);
        co_await std::move(persist);
        auto complete = manager_.send(main_actor::ShutdownComplete<P>{state_, serial_});
        static_cast<void>(co_await std::move(complete));
        co_return false;
      }
    }
  }

  Inbox inbox_;
  ManagerTx manager_;
  State<P> state_;
  // Tells this run of a worker apart from earlier and later ones (pooled workers get a new one).
  uint64_t serial_;
};

}  // namespace entity_actor

namespace main_actor {

// The manager's record of one id: its worker is live (reads its inbox), or shutting down (the
// manager holds the inbox's receiving end until the worker completes its stop).
template <class P> struct Live {
  mpsc::Sender<entity_actor::Command<P>> sender;
  uint64_t serial;
};
template <class P> struct ShuttingDown {
  mpsc::Sender<entity_actor::Command<P>> sender;
  mpsc::Receiver<entity_actor::Command<P>> inbox;
  uint64_t serial;
};
template <class P> using EntityHandle = std::variant<Live<P>, ShuttingDown<P>>;

// What to do when an inbox is full: refuse the job (`Busy`), or wait for room outside the loop.
enum class Overflow { Refuse, Wait };

template <Params P> class ActorState {
public:
  using Id = typename P::EntityId;
  using Actor = entity_actor::Actor<P>;
  using Sender = mpsc::Sender<entity_actor::Command<P>>;
  using Message = InternalCommand<P>;

  // Both capacities at least 1.
  ActorState(typename P::GlobalState global, size_t pool_capacity, size_t inbox_capacity, size_t manager_capacity)
      : global_(std::move(global)), pool_capacity_(pool_capacity), inbox_capacity_(inbox_capacity) {
    auto [tx, rx] = mpsc::channel<Message>(manager_capacity);
    manager_tx_ = std::move(tx);
    manager_rx_ = std::move(rx);
    pool_.reserve(pool_capacity);
  }

  // What handing over one job produced, for the loop to start: the run of a worker that had to be
  // taken for the id (new or pooled), and work that answers or delivers the job outside the loop.
  struct Handover {
    std::optional<asio::awaitable<void>> worker_run;
    std::optional<Deferred> deferred;
  };

  Handover spawn(Id id, Job<P> job, Overflow overflow = Overflow::Refuse) {
    auto [sender, worker] = get_or_create(id);
    Handover out;
    auto sent = sender.try_send(entity_actor::Command<P>(entity_actor::Spawn<P>{id, std::move(job)}));
    if (!sent) {
      Job<P> refused = std::move(std::get<entity_actor::Spawn<P>>(sent.error().value).job);
      log::Span span = refused.span;
      if (sent.error().is_full() && overflow == Overflow::Wait) {
        out.deferred = Deferred{span, send_when_room(sender, id, std::move(refused))};
      } else if (sent.error().is_full()) {
        log::warn(kManagerLog, "Entity actor inbox is full, cannot send command to entity actor {}.", P::debug_id(id));
        out.deferred = Deferred{span, std::move(refused.fn)(Busy{})};
      } else {
        log::error(kManagerLog, "Entity actor inbox is closed, cannot send command to entity actor {}.", P::debug_id(id));
        out.deferred = Deferred{span, std::move(refused.fn)(Dead{})};
      }
    }
    if (worker) out.worker_run = Actor::run(std::move(*worker));
    return out;
  }

  // The manager channel, for the loop's select.
  mpsc::Receiver<Message>& receiver() { return manager_rx_; }

  // Handles one manager message; returns the run of a worker to restart, if any.
  std::optional<asio::awaitable<void>> handle(Message msg) {
    if (auto* req = std::get_if<ShutdownRequest<P>>(&msg)) return on_shutdown_request(std::move(*req));
    if (auto* done = std::get_if<ShutdownComplete<P>>(&msg)) return on_shutdown_complete(std::move(*done));
    return on_stopped(std::get<Stopped<P>>(std::move(msg)));
  }

  // A sender of every id with a worker, live or shutting down.
  std::vector<Sender> senders() const {
    std::vector<Sender> out;
    out.reserve(live_.size());
    for (const auto& [id, handle] : live_) std::visit([&](const auto& h) { out.push_back(h.sender); }, handle);
    return out;
  }

  // The store is stopping: every live worker gets the shutdown command (it finishes its jobs and
  // persists); a worker already stopping keeps doing so and the jobs queued for it are dropped.
  // An inbox that is full now gets the command from a task of its own, returned here, so the loop
  // never waits on one; that send ends when the worker takes it or its inbox goes away with the
  // manager. The live map is empty afterwards.
  std::vector<asio::awaitable<void>> shutdown_all() {
    std::vector<asio::awaitable<void>> pending;
    for (auto& [id, handle] : live_) {
      auto* live = std::get_if<Live<P>>(&handle);
      if (!live) continue;
      auto sent = live->sender.try_send(entity_actor::Command<P>(entity_actor::Shutdown{}));
      if (!sent && sent.error().is_full()) pending.push_back(send_shutdown(live->sender));
    }
    live_.clear();
    return pending;
  }

  size_t live_count() const { return live_.size(); }
  size_t pool_size() const { return pool_.size(); }
  // A worker of the id is live or still shutting down.
  bool has_worker(const Id& id) const { return live_.contains(id); }
  bool is_live(const Id& id) const {
    auto it = live_.find(id);
    return it != live_.end() && std::holds_alternative<Live<P>>(it->second);
  }

private:
  std::pair<Sender, std::optional<Actor>> get_or_create(const Id& id) {
    if (auto it = live_.find(id); it != live_.end())
      return {std::visit([](const auto& h) { return h.sender; }, it->second), std::nullopt};
    uint64_t serial = next_serial_++;
    std::optional<Actor> worker;
    Sender sender;
    if (!pool_.empty()) {
      auto [tx, actor] = std::move(pool_.back());
      pool_.pop_back();
      actor.state().id = id;
      actor.state().global = global_;
      actor.state().state.reset();
      actor.set_serial(serial);
      sender = std::move(tx);
      worker.emplace(std::move(actor));
    } else {
      auto [tx, rx] = mpsc::channel<entity_actor::Command<P>>(inbox_capacity_);
      sender = std::move(tx);
      worker.emplace(std::move(rx), manager_tx_,
                     entity_actor::State<P>{id, global_, typename P::EntityState{}}, serial);
    }
    live_.insert_or_assign(id, EntityHandle<P>(Live<P>{sender, serial}));
    return {std::move(sender), std::move(worker)};
  }

  std::optional<asio::awaitable<void>> on_shutdown_request(ShutdownRequest<P> req) {
    auto node = live_.extract(req.id);
    if (node.empty()) {
      log::error(kManagerLog, "Received shutdown command for unknown entity actor {}", P::debug_id(req.id));
      return std::nullopt;
    }
    auto* live = std::get_if<Live<P>>(&node.mapped());
    if (!live) {
      log::error(kManagerLog, "Received shutdown command for entity actor {} that is already shutting down",
                  P::debug_id(req.id));
      return std::nullopt;
    }
    live_.emplace(req.id, EntityHandle<P>(ShuttingDown<P>{std::move(live->sender), std::move(req.inbox), req.serial}));
    return std::nullopt;
  }

  std::optional<asio::awaitable<void>> on_shutdown_complete(ShutdownComplete<P> done) {
    return on_shutdown_complete(live_.extract(done.state.id), std::move(done));
  }

  std::optional<asio::awaitable<void>> on_shutdown_complete(typename std::unordered_map<Id, EntityHandle<P>>::node_type node,
                                                            ShutdownComplete<P> done) {
    Id id = done.state.id;
    if (node.empty()) {
      log::error(kManagerLog, "Received shutdown complete command for unknown entity actor {}", P::debug_id(id));
      return std::nullopt;
    }
    auto* stopping = std::get_if<ShuttingDown<P>>(&node.mapped());
    if (!stopping) {
      log::error(kManagerLog, "Received shutdown complete command for entity actor {} that is not shutting down",
                  P::debug_id(id));
      return std::nullopt;
    }
    Actor worker(std::move(stopping->inbox), manager_tx_, std::move(done.state), done.serial);
    // A job can still reach the inbox through another sender (a hand-over waiting for room): such
    // a worker is not idle, whatever its inbox holds this instant.
    if (worker.inbox().is_empty() && stopping->sender.sender_count() == 1) {
      recycle(std::move(stopping->sender), std::move(worker));
      return std::nullopt;
    }
    worker.state().state.reset();
    live_.emplace(id, EntityHandle<P>(Live<P>{std::move(stopping->sender), done.serial}));
    return Actor::run(std::move(worker));
  }

  std::optional<asio::awaitable<void>> on_stopped(Stopped<P> stopped) {
    auto it = live_.find(stopped.id);
    if (it == live_.end()) return std::nullopt;
    if (const auto* live = std::get_if<Live<P>>(&it->second)) {
      if (live->serial == stopped.serial) live_.erase(it);
      return std::nullopt;
    }
    auto& stopping = std::get<ShuttingDown<P>>(it->second);
    if (stopping.serial != stopped.serial) return std::nullopt;
    // It failed while stopping idle, so no completion will come: the inbox it handed over gets a
    // fresh worker (with a fresh state) as if it had completed.
    auto node = live_.extract(it);
    return on_shutdown_complete(
        std::move(node),
        ShutdownComplete<P>{entity_actor::State<P>{stopped.id, global_, typename P::EntityState{}}, stopped.serial});
  }

  void recycle(Sender sender, Actor worker) {
    if (pool_.size() >= pool_capacity_) return;  // dropped: its inbox closes, the worker is freed
    worker.state().state.reset();
    pool_.emplace_back(std::move(sender), std::move(worker));
  }

  // Waits for room in a full inbox (outside the loop); a closed inbox makes the job report Dead.
  static asio::awaitable<void> send_when_room(Sender sender, Id id, Job<P> job) {
    auto send = sender.send(entity_actor::Command<P>(entity_actor::Spawn<P>{id, std::move(job)}));
    auto sent = co_await std::move(send);
    if (sent) co_return;
    log::error(kManagerLog, "Entity actor inbox is closed, cannot send command to entity actor {}.", P::debug_id(id));
    Job<P> refused = std::move(std::get<entity_actor::Spawn<P>>(sent.error().value).job);
    auto answer = std::move(refused.fn)(Dead{});
    co_await std::move(answer);
  }

  static asio::awaitable<void> send_shutdown(Sender sender) {
    auto send = sender.send(entity_actor::Command<P>(entity_actor::Shutdown{}));
    static_cast<void>(co_await std::move(send));
  }

  std::vector<std::pair<Sender, Actor>> pool_;
  mpsc::Sender<Message> manager_tx_;
  mpsc::Receiver<Message> manager_rx_;
  std::unordered_map<Id, EntityHandle<P>> live_;
  typename P::GlobalState global_;
  size_t pool_capacity_;
  size_t inbox_capacity_;
  uint64_t next_serial_ = 1;
};

}  // namespace main_actor

}  // namespace kivo::blobs::store::fs::entity_manager
