#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "common/cancel.hpp"

namespace tw {
namespace {

inline constexpr ErrorKind ErrSample{"sample failure"};
inline constexpr ErrorKind ErrOther{"other failure"};

TEST(Error, SentinelKeepsItsTextAndIdentityThroughWraps) {
  const Error inner(ErrSample);
  const Error outer = Error::wrap("file key nonce", Error::wrap("decode", inner));
  EXPECT_EQ(outer.text(), "file key nonce: decode: sample failure");
  EXPECT_TRUE(is(outer, ErrSample));
  EXPECT_FALSE(is(outer, ErrOther));
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(is(Error::msg("sample failure"), ErrSample));
}

TEST(Error, PlatformErrorsReadLikeTheSystemAndMatchTheirConditions) {
  const Error e = Error::sys("open", "/nowhere/x", ENOENT);
  EXPECT_EQ(e.text(), "open /nowhere/x: no such file or directory");
  EXPECT_TRUE(is(e, ErrNotExist));
  EXPECT_TRUE(is(Error::wrap("load", e), ErrNotExist));
  EXPECT_EQ(Error::wrap("load", e).errnum(), ENOENT);
  EXPECT_FALSE(is(e, ErrPermission));
  EXPECT_TRUE(is(Error::sys("open", "/root/x", EACCES), ErrPermission));
}

TEST(Error, TaggedErrorsStandForEachOfTheirKinds) {
  const Error e = Error::tagged("Cloud HTTP 404", {&ErrSample, &ErrOther});
  EXPECT_EQ(e.text(), "Cloud HTTP 404");
  EXPECT_TRUE(is(e, ErrSample));
  EXPECT_TRUE(is(Error::wrap("list", e), ErrOther));
  EXPECT_FALSE(is(Error::tagged("x", {}), ErrSample));
}

TEST(Error, CancellationWakesWaiters) {
  CancelSource src;
  const CancelToken t = src.token();
  EXPECT_FALSE(t.cancelled());
  EXPECT_FALSE(t.waitFor(std::chrono::milliseconds(1)));
  std::thread th([&] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); src.cancel(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.waitFor(std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  th.join();
  EXPECT_TRUE(t.cancelled());
  EXPECT_FALSE(CancelToken::never().cancelled());
}

TEST(Error, ExpectedCarriesTheError) {
  auto f = []() -> Result<int> { return fail(ErrSample); };
  const auto r = f();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrSample));
}

}  // namespace
}  // namespace tw
