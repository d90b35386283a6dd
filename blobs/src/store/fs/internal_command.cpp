/*
 * Picks the log span and text form of a command, testing for FinishImport first.
 */
#include "blobs/src/store/fs/internal_command.hpp"

namespace kivo::blobs::store::fs {

log::Span parent_span(const InternalCommand& cmd) {
  if (const auto* finish = std::get_if<FinishImport>(&cmd)) return finish->span;
  return log::Span::current();
}

std::string debug_string(const InternalCommand& cmd) {
  if (const auto* finish = std::get_if<FinishImport>(&cmd)) return "FinishImport { " + finish->entry.debug_string() + " }";
  // A third alternative would make this std::get throw, so it needs its own branch.
  return "ClearScope { scope: " + std::to_string(std::get<ClearScope>(cmd).scope.value) + " }";
}

}  // namespace kivo::blobs::store::fs
