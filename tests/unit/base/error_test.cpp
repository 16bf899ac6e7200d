/*
 * Checks that an error keeps the identity of the sentinel it wraps, that equal text does not make
 * two errors the same, and that a result holds either a value or an error.
 */
#include <gtest/gtest.h>

#include "base/error.h"

namespace vorta {
namespace {

const Error ErrSample = Error::Sentinel("sample sentinel");

TEST(ErrorTest, IsLooksThroughTheWrapChain) {
  Error wrapped = Error::Wrap("outer", Error::Wrap("inner", ErrSample));
  EXPECT_EQ(wrapped.Message(), "outer: inner: sample sentinel");
  EXPECT_TRUE(Is(wrapped, ErrSample));
  EXPECT_TRUE(Is(ErrSample, ErrSample));
}

TEST(ErrorTest, SameTextIsNotTheSameIdentity) {
  const Error other = Error::Sentinel("sample sentinel");
  EXPECT_FALSE(Is(ErrSample, other));
  EXPECT_FALSE(Is(Error::New("sample sentinel"), ErrSample));
  // Each Error::New call makes an identity of its own, so the "y" inside the chain does not match
  // the second "y".
  EXPECT_FALSE(Is(Error::Wrap("x", Error::New("y")), Error::New("y")));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<std::string> {
    if (ok) return std::string("value");
    return Error::New("failed");
  };
  auto good = f(true);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, "value");
  auto bad = f(false);
  ASSERT_TRUE(bad.has_error());
  EXPECT_EQ(bad.error().Message(), "failed");
}

}  // namespace
}  // namespace vorta
