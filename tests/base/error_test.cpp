/*
 * Checks the I/O error type and the shared byte buffer. An I/O error has a kind and may have a
 * message and a source; the tests fix which of these shows in message() and which is left to the
 * report. The buffer test covers slices and splits of one allocation.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace {

using kivo::io::Error;
using kivo::io::ErrorKind;

TEST(IoError, DisplaysMessageOrKindText) {
  EXPECT_EQ(Error(ErrorKind::ResourceBusy).message(), "resource busy");
  EXPECT_EQ(Error(ErrorKind::UnexpectedEof).message(), "unexpected end of file");
  EXPECT_EQ(Error::other("poisoned storage").message(), "poisoned storage");
  // Kind and text both come from the number: ENOENT is 2, so the text ends in "(os error 2)".
  Error e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::from_errno(ENOSPC).kind(), ErrorKind::StorageFull);
}

TEST(IoError, ReportsChainAndFindsTypes) {
  Error inner = Error::from_errno(EXDEV);
  Error outer(ErrorKind::Other, "rename failed", inner);
  kivo::AnyError any(outer);
  EXPECT_EQ(any.report(), "rename failed: Invalid cross-device link (os error 18)");
  ASSERT_TRUE(any.is<Error>());
  // Both errors have the same type; find stops at the outer one, whose kind is Other.
  EXPECT_EQ(any.find<Error>()->kind(), ErrorKind::Other);
}

TEST(IoError, WrapShowsItsSourceOnce) {
  kivo::AnyError inner(Error(ErrorKind::InvalidData, "table error: damaged"));
  // wrap shows the source's text as its own message, and the report then leaves out the repeat.
  Error wrapped = Error::wrap(ErrorKind::Other, inner);
  EXPECT_EQ(wrapped.kind(), ErrorKind::Other);
  EXPECT_EQ(wrapped.message(), "table error: damaged");
  EXPECT_EQ(kivo::AnyError(wrapped).report(), "table error: damaged");
  ASSERT_NE(wrapped.source(), nullptr);
  // Without `wrap`, an error with no message shows its kind and the source after it.
  EXPECT_EQ(kivo::AnyError(Error(ErrorKind::UnexpectedEof, {}, inner)).report(),
            "unexpected end of file: table error: damaged");
  // With a message of its own the source is a cause after it.
  EXPECT_EQ(kivo::AnyError(Error(ErrorKind::Other, "send get", inner)).report(), "send get: table error: damaged");
}

TEST(Bytes, SlicesShareStorage) {
  auto b = kivo::Bytes::copy_from(std::string_view("hello world"));
  // The buffer holds 11 bytes, so a bound of 100 is cut back to its end.
  auto w = b.slice(6, 100);
  EXPECT_EQ(w.as_string_view(), "world");
  // Has to run before split_to, which moves the start of b five bytes on.
  EXPECT_EQ(w.data(), b.data() + 6);
  auto head = b.split_to(5);
  EXPECT_EQ(head.as_string_view(), "hello");
  EXPECT_EQ(b.as_string_view(), " world");
  // b has 6 bytes left, so a start of 9 lies past the end and gives an empty slice.
  EXPECT_TRUE(b.slice(9, 3).empty());
}

}  // namespace
