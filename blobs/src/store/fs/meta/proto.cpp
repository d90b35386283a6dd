/*
 * Renders commands as text and answers failed ones. Both work by visiting from the outer variant
 * inwards: a Command passes through its class to the member debug_string, and a NonTopLevelCommand
 * passes through its class to fail_reply, which works on the command's `tx`. The visits compile
 * only if every alternative has debug_string and, for fail, a `tx` reply, so a new command must
 * bring both.
 */
#include "blobs/src/store/fs/meta/proto.hpp"

#include <fmt/format.h>

namespace kivo::blobs::store::fs::meta {

namespace {

std::string opt_tag(const std::optional<Tag>& t) { return t ? "Some(" + t->debug_string() + ")" : "None"; }

}  // namespace

std::string TxnNum::debug_string() const {
  // Any kind besides Read and Write falls to 't', so a new kind would print as top-level until it
  // gets a letter here.
  char prefix = kind == Kind::Read ? 'r' : kind == Kind::Write ? 'w' : 't';
  return fmt::format("{}{}", prefix, number);
}

std::string Get::debug_string() const { return fmt::format("Get {{ hash: {}, .. }}", hash.to_hex()); }

std::string ListTags::debug_string() const {
  return fmt::format("ListTagsRequest {{ hash_seq: {}, raw: {}, from: {}, to: {} }}", hash_seq, raw, opt_tag(from),
                     opt_tag(to));
}

std::string GetBlobStatus::debug_string() const {
  return fmt::format("BlobStatusRequest {{ hash: {} }}", hash.debug_string());
}

std::string Update::debug_string() const {
  // The cast is needed because Reply converts to bool only explicitly. It gives false both when
  // nobody waits and when the answer has already been sent.
  return fmt::format("Update {{ hash: {}, state: {}, tx: {} }}", hash.debug_string(), state.fmt_short(),
                     static_cast<bool>(tx));
}

std::string Set::debug_string() const {
  return fmt::format("Set {{ hash: {}, state: {}, .. }}", hash.debug_string(), state.fmt_short());
}

std::string BlobDelete::debug_string() const {
  std::string list;
  // The separator depends on whether text has been written yet, so two hashes have one comma
  // between them and no hashes leave "[]".
  for (const auto& h : hashes) list += (list.empty() ? "" : ", ") + h.debug_string();
  return fmt::format("BlobDeleteRequest {{ hashes: [{}], force: {} }}", list, force);
}

std::string SetTag::debug_string() const {
  return fmt::format("SetTagRequest {{ name: {}, value: {} }}", name.debug_string(), value.debug_string());
}

std::string DeleteTags::debug_string() const {
  return fmt::format("DeleteTagsRequest {{ from: {}, to: {} }}", opt_tag(from), opt_tag(to));
}

std::string RenameTag::debug_string() const {
  return fmt::format("RenameTagRequest {{ from: {}, to: {} }}", from.debug_string(), to.debug_string());
}

std::string CreateTag::debug_string() const {
  return fmt::format("CreateTagRequest {{ value: {} }}", value.debug_string());
}

std::string debug_string(const ReadOnlyCommand& c) {
  return std::visit([](const auto& x) { return x.debug_string(); }, c);
}
std::string debug_string(const ReadWriteCommand& c) {
  return std::visit([](const auto& x) { return x.debug_string(); }, c);
}
std::string debug_string(const TopLevelCommand& c) {
  return std::visit([](const auto& x) { return x.debug_string(); }, c);
}
std::string debug_string(const Command& c) {
  // Here x is itself a variant, so the call resolves to one of the overloads above.
  return std::visit([](const auto& x) { return debug_string(x); }, c);
}

namespace {
// Without an error form nothing is sent. The reset then destroys the callback and what it captured
// right away, not only when the command goes. On a reply that is empty or already answered, both
// steps change nothing.
template <class T> void fail_reply(Reply<T>& reply, const ActorError& e) {
  if (auto v = error_answer<T>(e)) reply.send(std::move(*v));
  reply = Reply<T>();
}
}  // namespace

void fail(ReadOnlyCommand& c, const ActorError& e) {
  std::visit([&](auto& x) { fail_reply(x.tx, e); }, c);
}

void fail(ReadWriteCommand& c, const ActorError& e) {
  std::visit([&](auto& x) { fail_reply(x.tx, e); }, c);
}

void fail(NonTopLevelCommand& c, const ActorError& e) {
  std::visit([&](auto& x) { fail(x, e); }, c);
}

}  // namespace kivo::blobs::store::fs::meta
