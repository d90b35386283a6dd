#pragma once
// `select`: waits on several things at once and takes the value of exactly one of them.
//
//   auto r = co_await kivo::select(requests, internal, kivo::when(!tasks.empty(), tasks));
//   switch (r.index()) {
//     case 0: if (auto cmd = std::get<0>(std::move(r))) handle(*cmd); break;  // nullopt: closed
//     ...
//   }
//
// Each round polls the branches starting at a random one (`select`) or in the order given
// (`select_biased`); the first branch that has something ready wins and only it takes its value.
// A branch that loses keeps its message queued for later, so nothing is ever lost to a select.
// When nothing is ready the task registers with every branch and sleeps until one of them changes.
// Aborting the waiting task ends the wait at once and leaves every branch as it was.
//
// A branch is an lvalue of any type with the select protocol below: channel receivers, one-shot
// receivers, watch receivers, `Notified`, `Sleep`, `JoinHandle`, `TaskSet`. The protocol:
//   using select_type = ...;                                 // what the branch yields
//   std::optional<select_type> select_poll();                // take the value if one is ready
//   bool select_register(detail::WaitNode&, const Executor&); // ready now? else wake the node later
//   void select_unregister(detail::WaitNode&);
#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/detail/wait.hpp"

namespace kivo {

template <class B>
concept SelectBranch = requires(B& b, detail::WaitNode& n, const Executor& ex) {
  typename B::select_type;
  { b.select_poll() } -> std::same_as<std::optional<typename B::select_type>>;
  { b.select_register(n, ex) } -> std::same_as<bool>;
  b.select_unregister(n);
};

// A branch that takes part only while `enabled` (fixed when the select starts); disabled, it is
// never ready and never touched.
template <SelectBranch B> class When {
public:
  using select_type = typename B::select_type;
  When(bool enabled, B& branch) : enabled_(enabled), branch_(&branch) {}

  std::optional<select_type> select_poll() {
    if (!enabled_) return std::nullopt;
    return branch_->select_poll();
  }
  bool select_register(detail::WaitNode& n, const Executor& ex) {
    return enabled_ && branch_->select_register(n, ex);
  }
  void select_unregister(detail::WaitNode& n) {
    if (enabled_) branch_->select_unregister(n);
  }

private:
  bool enabled_;
  B* branch_;
};

template <SelectBranch B> When<B> when(bool enabled, B& branch) { return When<B>(enabled, branch); }

namespace detail {

// A uniformly random index below n, from a per-thread generator.
size_t random_below(size_t n) noexcept;

template <class... B> struct SelectSet {
  using Variant = std::variant<typename B::select_type...>;
  static constexpr size_t size = sizeof...(B);

  std::tuple<B&...> branches;
  std::array<WaitNode, sizeof...(B)> nodes{};
  std::array<bool, sizeof...(B)> registered{};

  template <size_t I> bool poll_one(std::optional<Variant>& out) {
    if (auto v = std::get<I>(branches).select_poll()) {
      out.emplace(std::in_place_index<I>, std::move(*v));
      return true;
    }
    return false;
  }
  template <size_t... I> bool poll(size_t i, std::optional<Variant>& out, std::index_sequence<I...>) {
    bool hit = false;
    static_cast<void>(((i == I ? (hit = poll_one<I>(out), true) : false) || ...));
    return hit;
  }
  // Registers branch i; true when it is ready now (then it is not registered).
  template <size_t... I> bool enroll(size_t i, const Executor& ex, std::index_sequence<I...>) {
    bool ready = false;
    static_cast<void>(((i == I ? (ready = std::get<I>(branches).select_register(nodes[I], ex),
                                  registered[I] = !ready, true)
                               : false) ||
                       ...));
    return ready;
  }
  template <size_t... I> void unregister_all(std::index_sequence<I...>) {
    static_cast<void>(((registered[I] ? (std::get<I>(branches).select_unregister(nodes[I]),
                                         registered[I] = false)
                                      : false),
                       ...));
  }
};

template <class... B> class SelectGuard {
public:
  explicit SelectGuard(SelectSet<B...>& set) : set_(set) {}
  ~SelectGuard() { set_.unregister_all(std::index_sequence_for<B...>{}); }

private:
  SelectSet<B...>& set_;
};

template <class... B>
asio::awaitable<std::variant<typename B::select_type...>> select_impl(bool biased, B&... b) {
  constexpr size_t N = sizeof...(B);
  using Seq = std::index_sequence_for<B...>;
  Executor ex = co_await asio::this_coro::executor;
  WakeSignal signal;
  SelectSet<B...> set{std::tuple<B&...>(b...)};
  for (auto& n : set.nodes) n.waker = &signal;
  SelectGuard<B...> guard(set);
  for (;;) {
    size_t start = biased ? 0 : random_below(N);
    std::optional<typename SelectSet<B...>::Variant> out;
    for (size_t k = 0; k < N; ++k)
      if (set.poll((start + k) % N, out, Seq{})) co_return std::move(*out);
    bool ready = false;
    for (size_t i = 0; i < N && !ready; ++i) ready = set.enroll(i, ex, Seq{});
    if (!ready) co_await signal.wait();
    set.unregister_all(Seq{});
    signal.reset();
  }
}

}  // namespace detail

// Waits until one branch is ready and takes its value; the result's index() names the branch.
// The branch looked at first is chosen at random on every round, so no branch starves another.
template <class... B>
  requires(sizeof...(B) > 0 && (SelectBranch<std::remove_reference_t<B>> && ...))
asio::awaitable<std::variant<typename std::remove_reference_t<B>::select_type...>> select(
    B&&... branches) {
  return detail::select_impl<std::remove_reference_t<B>...>(false, branches...);
}

// Like `select`, but the branches are always looked at in the order given, so an earlier one wins
// whenever several are ready.
template <class... B>
  requires(sizeof...(B) > 0 && (SelectBranch<std::remove_reference_t<B>> && ...))
asio::awaitable<std::variant<typename std::remove_reference_t<B>::select_type...>> select_biased(
    B&&... branches) {
  return detail::select_impl<std::remove_reference_t<B>...>(true, branches...);
}

}  // namespace kivo
