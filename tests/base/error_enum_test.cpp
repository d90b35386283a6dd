/*
 * Checks error types built from an enum and an error_variant function that gives each enumerator a
 * name and a message text. A "{}" in the text is filled from the source, a transparent variant
 * forwards to its source, and a plain text leaves the source to the report. The demo types nest,
 * with FetchError around StepError or DecodeError and StepError around an I/O error, and both
 * lookup and report work through that nesting. The last test depends on the exact placement of its
 * statements in the file.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/error_enum.hpp"

namespace demo {

// Shaped like the fetch errors: one wrapping state errors transparently, one with "{}" texts,
// one variant with a field of its own.
enum class StepErrorKind { Open, NotFound, TooBig };
constexpr kivo::ErrorVariant error_variant(StepErrorKind kind) {
  // With no default branch the compiler can warn about an enumerator that has no case. A value
  // that falls out of the switch reaches std::unreachable, which is undefined behaviour, so a new
  // enumerator needs its own return here.
  switch (kind) {
    case StepErrorKind::Open: return {"Open", "open: {}"};
    case StepErrorKind::NotFound: return {"NotFound", "not found"};
    case StepErrorKind::TooBig: return {"TooBig", "request too big"};
  }
  std::unreachable();
}
using StepError = kivo::ErrorEnum<StepErrorKind>;

enum class FetchErrorKind { Step, LocalFailure };
constexpr kivo::ErrorVariant error_variant(FetchErrorKind kind) {
  switch (kind) {
    case FetchErrorKind::Step: return kivo::ErrorVariant::transparent("Step");
    case FetchErrorKind::LocalFailure: return {"LocalFailure", "local failure"};
  }
  std::unreachable();
}
using FetchError = kivo::ErrorEnum<FetchErrorKind>;

enum class DecodeErrorKind { LeafMismatch };
// This fixed text has no chunk number in it; DecodeError overrides message() to add one.
constexpr kivo::ErrorVariant error_variant(DecodeErrorKind) { return {"LeafMismatch", "leaf hash mismatch"}; }
class DecodeError final : public kivo::ErrorEnum<DecodeErrorKind> {
public:
  // The default argument is evaluated where the caller constructs the error. It must be handed to
  // the base, or the base's own default would record this constructor instead.
  DecodeError(uint64_t chunk, std::source_location where = std::source_location::current())
      : ErrorEnum(DecodeErrorKind::LeafMismatch, where), chunk_(chunk) {}
  uint64_t chunk() const { return chunk_; }
  std::string message() const override { return fmt::format("leaf hash mismatch: {}", chunk_); }
private:
  uint64_t chunk_;
};

// A type whose constructors are inherited: the call site must still be the caller's.
class InheritedError final : public kivo::ErrorEnum<StepErrorKind> {
public:
  using ErrorEnum::ErrorEnum;
};

}  // namespace demo

namespace {

using demo::FetchError;
using demo::FetchErrorKind;
using demo::StepError;
using demo::StepErrorKind;
using kivo::io::ErrorKind;

TEST(ErrorEnum, FixedMessagesAndSourceHoles) {
  EXPECT_EQ(StepError(StepErrorKind::NotFound).message(), "not found");
  EXPECT_EQ(StepError(StepErrorKind::TooBig).message(), "request too big");
  EXPECT_EQ(StepError(StepErrorKind::NotFound).source(), nullptr);

  StepError open(StepErrorKind::Open, kivo::io::Error(ErrorKind::ConnectionReset, "peer went away"));
  EXPECT_EQ(open.message(), "open: peer went away");
  EXPECT_EQ(open.kind(), StepErrorKind::Open);
  ASSERT_NE(open.source(), nullptr);
  EXPECT_EQ(open.source()->message(), "peer went away");
  // The source's text is already part of the message: the report does not repeat it.
  EXPECT_EQ(open.report(), "open: peer went away");
  // Without a source the hole is left empty rather than printed as braces.
  EXPECT_EQ(StepError(StepErrorKind::Open).message(), "open: ");
  // An empty box counts as no source, so callers need to test only for nullptr.
  EXPECT_EQ(StepError(StepErrorKind::Open, kivo::AnyError()).source(), nullptr);
}

TEST(ErrorEnum, TransparentVariantShowsItsSourceAndStaysFindable) {
  kivo::io::Error io(ErrorKind::UnexpectedEof, "stream ended", kivo::AnyError::msg("reset by peer"));
  // Builds four levels: FetchError, StepError, the I/O error and the plain message boxed inside
  // that.
  FetchError outer(FetchErrorKind::Step, StepError(StepErrorKind::Open, io));
  EXPECT_EQ(outer.message(), "open: stream ended");
  // Each text once: the wrapper forwards, "open: {}" embeds the I/O error, whose own source follows.
  EXPECT_EQ(outer.report(), "open: stream ended: reset by peer");
  // Four levels give two entries, because the first three contribute the single text "open: stream
  // ended".
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{"open: stream ended", "reset by peer"}));

  kivo::AnyError any(outer);
  ASSERT_TRUE(any.is<FetchError>());
  ASSERT_TRUE(any.is<StepError>());
  // Finds the middle level; the ASSERT lines keep a failed lookup from being dereferenced as a
  // null pointer.
  EXPECT_EQ(any.find<StepError>()->kind(), StepErrorKind::Open);
  ASSERT_TRUE(any.is<kivo::io::Error>());
  EXPECT_EQ(any.find<kivo::io::Error>()->kind(), ErrorKind::UnexpectedEof);
  EXPECT_FALSE(any.is<demo::DecodeError>());
  EXPECT_EQ(any.report(), outer.report());
}

TEST(ErrorEnum, ReportsEveryCauseOfPlainVariants) {
  // This variant's text has no hole, so every source below it adds its own text to the report.
  // Number 5 is EIO on Linux.
  FetchError failure(FetchErrorKind::LocalFailure,
                     kivo::io::Error(ErrorKind::Other, "disk gone", kivo::io::Error::from_errno(5)));
  EXPECT_EQ(failure.message(), "local failure");
  EXPECT_EQ(failure.report(), "local failure: disk gone: Input/output error (os error 5)");
  EXPECT_EQ(fmt::format("{}", failure), "local failure");
  EXPECT_EQ(fmt::format("task failed: {:#}", failure),
            "task failed: local failure: disk gone: Input/output error (os error 5)");
  // Boxing the error must not change what the # form prints.
  EXPECT_EQ(fmt::format("{:#}", kivo::AnyError(failure)), failure.report());
}

TEST(ErrorEnum, VariantWithFieldOverridesMessage) {
  // The source is kept as a full DecodeError. Cut down to its ErrorEnum base it would lose chunk_
  // and the override, and the report would read "leaf hash mismatch" without the 17.
  FetchError e(FetchErrorKind::Step, demo::DecodeError(17));
  EXPECT_EQ(e.report(), "leaf hash mismatch: 17");
  EXPECT_EQ(kivo::AnyError(e).find<demo::DecodeError>()->chunk(), 17u);
}

TEST(ErrorEnum, RecordsWhereTheValueWasMade) {
  // __LINE__ + 1 names the line right below, so the construction must stay directly under this
  // one; anything put between them makes the check fail.
  const uint32_t line = __LINE__ + 1;
  StepError direct(StepErrorKind::NotFound);
  EXPECT_EQ(direct.location().line(), line);
  // Searches for the name instead of comparing it, because file_name() may carry a path that
  // depends on how the compiler was called.
  EXPECT_NE(std::string(direct.location().file_name()).find("error_enum_test.cpp"), std::string::npos);

  // The same rule holds here: the construction has to follow on the very next line.
  const uint32_t inherited_line = __LINE__ + 1;
  demo::InheritedError inherited(StepErrorKind::TooBig, kivo::AnyError::msg("x"));
  EXPECT_EQ(inherited.location().line(), inherited_line);

  // The lambda's default argument takes the location of its caller, and passing it on keeps
  // StepError from recording the return line inside the lambda.
  auto make = [](std::source_location where = std::source_location::current()) {
    return StepError(StepErrorKind::NotFound, where);
  };
  // The call to make() must stay on the line after this one.
  const uint32_t forwarded_line = __LINE__ + 1;
  EXPECT_EQ(make().location().line(), forwarded_line);

  std::string debug = StepError(StepErrorKind::Open, kivo::AnyError::msg("gone")).debug();
  // Only the start and the file name are compared, since the path and line number in between
  // change with the build and with edits.
  EXPECT_TRUE(debug.starts_with("Open { source: \"gone\", meta: ")) << debug;
  EXPECT_NE(debug.find("error_enum_test.cpp:"), std::string::npos) << debug;
}

}  // namespace
