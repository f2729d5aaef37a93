/*
 * Checks that errors keep their text, identity and errno through wraps, and that the propagation
 * macros stop at the first failure. One test covers cancellation instead, with a second thread
 * cancelling while the main thread waits on a token.
 */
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
  // The inner Wrap runs first, so the prefixes read from the outermost inwards in the joined text.
  const Error outer = Error::Wrap("file key nonce", Error::Wrap("decode", inner));
  EXPECT_EQ(outer.Text(), "file key nonce: decode: sample failure");
  EXPECT_TRUE(Is(outer, ErrSample));
  EXPECT_FALSE(Is(outer, ErrOther));
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(Is(Error::Msg("sample failure"), ErrSample));
}

TEST(Error, PlatformErrorsReadLikeTheSystemAndMatchTheirConditions) {
  const Error e = Error::Sys("open", "/nowhere/x", ENOENT);
  EXPECT_EQ(e.Text(), "open /nowhere/x: no such file or directory");
  EXPECT_TRUE(Is(e, ErrNotExist));
  EXPECT_TRUE(Is(Error::Wrap("load", e), ErrNotExist));
  // The wrapping node stores errno 0, so ENOENT must come from the node below it.
  EXPECT_EQ(Error::Wrap("load", e).Errnum(), ENOENT);
  EXPECT_FALSE(Is(e, ErrPermission));
  EXPECT_TRUE(Is(Error::Sys("open", "/root/x", EACCES), ErrPermission));
}

TEST(Error, TaggedErrorsStandForEachOfTheirKinds) {
  const Error e = Error::Tagged("Cloud HTTP 404", {&ErrSample, &ErrOther});
  EXPECT_EQ(e.Text(), "Cloud HTTP 404");
  EXPECT_TRUE(Is(e, ErrSample));
  EXPECT_TRUE(Is(Error::Wrap("list", e), ErrOther));
  EXPECT_FALSE(Is(Error::Tagged("x", {}), ErrSample));
}

TEST(Error, CancellationWakesWaiters) {
  CancelSource src;
  const CancelToken t = src.Token();
  EXPECT_FALSE(t.Cancelled());
  // Nothing has cancelled yet, so this wait runs out after 1 ms and reports false.
  EXPECT_FALSE(t.WaitFor(std::chrono::milliseconds(1)));
  // The 20 ms pause lets the main thread normally reach its wait first. If it is late, WaitFor
  // sees the flag already set and still returns true.
  std::thread th([&] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); src.Cancel(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.WaitFor(std::chrono::seconds(30)));
  // The bound lies far below the 30 s timeout, so passing it shows that the cancellation ended the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  th.join();
  EXPECT_TRUE(t.Cancelled());
  EXPECT_FALSE(CancelToken::Never().Cancelled());
}

TEST(Error, ExpectedCarriesTheError) {
  auto f = []() -> Result<int> { return Fail(ErrSample); };
  const auto r = f();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSample));
}

// The propagation macros hand the callee's error up unchanged, evaluate
// their expression once, and let a success through with its value.
TEST(Error, PropagationMacrosReturnTheFirstFailure) {
  // Counts the calls to both helpers, which shows how far run got and that no macro evaluates its
  // expression twice.
  int calls = 0;
  auto value = [&](bool ok) -> Result<std::string> {
    ++calls;
    if (!ok) return Fail(Error::Wrap("inner", ErrSample));
    return std::string("v");
  };
  auto step = [&](bool ok) -> Status {
    ++calls;
    if (!ok) return Fail(ErrSample);
    return {};
  };
  auto run = [&](bool firstOK, bool secondOK, bool thirdOK) -> Result<std::string> {
    TW_ASSIGN_OR_RETURN(std::string got, value(firstOK));
    TW_RETURN_IF_ERROR(step(secondOK));
    TW_ASSIGN_OR_RETURN(got, value(thirdOK));  // assigns to an existing name
    return got + "!";
  };

  // All three steps succeed: value, step and value again make 3 calls, and the second "v" gains
  // its "!".
  EXPECT_EQ(run(true, true, true).value_or(""), "v!");
  EXPECT_EQ(calls, 3);

  calls = 0;
  const auto first = run(false, true, true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "inner: " + std::string(ErrSample.Text));
  // The first macro returned at once, so neither step nor the second value call ran.
  EXPECT_EQ(calls, 1);

  calls = 0;
  const auto second = run(true, false, true);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrSample));
  EXPECT_EQ(calls, 2);

  calls = 0;
  // The failure comes from the macro that assigns to an existing name, after two successes, hence
  // 3 calls.
  const auto third = run(true, true, false);
  ASSERT_FALSE(third);
  EXPECT_TRUE(Is(third.error(), ErrSample));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace tw
