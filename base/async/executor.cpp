/*
 * Recovers the concrete executor inside a type-erased Executor by testing for each known type in
 * turn, task wrapper first.
 */
#include "base/async/executor.hpp"

#include <stdexcept>

namespace kivo::detail {

asio::io_context::executor_type base_executor(const Executor& ex) {
  if (auto* task = ex.target<TaskExecutor>()) return task->inner().get_inner_executor();
  if (auto* strand = ex.target<Strand>()) return strand->get_inner_executor();
  if (auto* plain = ex.target<asio::io_context::executor_type>()) return *plain;
  throw std::invalid_argument("kivo tasks run on an io_context; this executor belongs to another context");
}

// The result points into the object that `ex` holds, so it must not outlive `ex`.
const Strand* strand_of(const Executor& ex) noexcept {
  if (auto* task = ex.target<TaskExecutor>()) return &task->inner();
  return ex.target<Strand>();
}

}  // namespace kivo::detail
