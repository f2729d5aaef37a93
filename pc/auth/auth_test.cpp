#include "pc/auth/auth.hpp"

#include <gtest/gtest.h>

#include "common/testutil.hpp"

namespace tw::auth {
namespace {

PairRequest good() {
  return {"123456", "device-0001", "Jane's phone", "ios", "1.0", 1};
}

TEST(Auth, ValidatePairRequest) {
  const std::string cjk80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xE6\x89\x8B";
    return s;
  }();
  const struct {
    void (*edit)(PairRequest&, const std::string&);
    const ErrorKind* want;
  } cases[] = {
      {[](PairRequest&, const std::string&) {}, nullptr},
      {[](PairRequest& r, const std::string&) { r.DeviceID = "1234567"; }, &ErrInvalidDeviceID},
      {[](PairRequest& r, const std::string&) { r.DeviceID = "device.0001"; }, &ErrInvalidDeviceID},
      {[](PairRequest& r, const std::string&) { r.DeviceID = "12345678"; }, nullptr},
      {[](PairRequest& r, const std::string&) { r.DeviceID = std::string(128, 'a'); }, nullptr},
      {[](PairRequest& r, const std::string&) { r.DeviceID = std::string(129, 'a'); }, &ErrInvalidDeviceID},
      {[](PairRequest& r, const std::string& n) { r.DeviceName = n; }, nullptr},
      {[](PairRequest& r, const std::string& n) { r.DeviceName = n + "x"; }, &ErrInvalidDeviceName},
      {[](PairRequest& r, const std::string&) { r.DeviceName = ""; }, &ErrInvalidDeviceName},
      {[](PairRequest& r, const std::string&) { r.DeviceName = "   "; }, nullptr},
      {[](PairRequest& r, const std::string&) { r.ClientType = "iOS"; }, &ErrInvalidClientType},
      {[](PairRequest& r, const std::string&) { r.ClientVersion = std::string(40, '1'); }, nullptr},
      {[](PairRequest& r, const std::string&) { r.ClientVersion = std::string(41, '1'); }, &ErrInvalidClientVer},
      {[](PairRequest& r, const std::string&) { r.ClientVersion = ""; }, &ErrInvalidClientVer},
      {[](PairRequest& r, const std::string&) { r.ProtocolVersion = 0; }, &ErrInvalidProtocol},
      {[](PairRequest& r, const std::string&) { r.ProtocolVersion = 2; }, &ErrInvalidProtocol},
      // Order: the device id is checked before the name.
      {[](PairRequest& r, const std::string&) { r.DeviceID = "x"; r.DeviceName = ""; }, &ErrInvalidDeviceID},
  };
  int i = 0;
  for (const auto& c : cases) {
    PairRequest r = good();
    c.edit(r, cjk80);
    const auto st = ValidatePairRequest(r);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << "case " << i << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << "case " << i;
      EXPECT_TRUE(is(st.error(), *c.want)) << "case " << i << ": " << st.error().text();
    }
    ++i;
  }
}

class Pairing : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::shared_ptr<index::DB> db = index::DB::Open(dir.sub("idx.sqlite")).value();
  TimePoint now = std::chrono::system_clock::now();
  Manager mgr{"123456", db, systemRandom, [this] { return now; }};
};

TEST_F(Pairing, TokensAreStoredAsDigestsAndOnlyTheLatestVerifies) {
  const auto first = mgr.PairClient(good(), "192.0.2.1");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->ID, "device-0001");
  EXPECT_EQ(first->Token.size(), 64u);
  EXPECT_EQ(db->DeviceToken("device-0001").value(), TokenDigest(first->Token));
  EXPECT_TRUE(mgr.Verify("device-0001", first->Token));

  const auto second = mgr.PairClient(good(), "192.0.2.1");
  ASSERT_TRUE(second);
  EXPECT_NE(second->Token, first->Token);
  EXPECT_FALSE(mgr.Verify("device-0001", first->Token));
  EXPECT_TRUE(mgr.Verify("device-0001", second->Token));

  std::string almost = second->Token;
  almost.back() = almost.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(mgr.Verify("device-0001", almost));
  EXPECT_FALSE(mgr.Verify("device-0001", ""));
  EXPECT_FALSE(mgr.Verify("", second->Token));
  EXPECT_FALSE(mgr.Verify("device-0001", TokenDigest(second->Token)));  // the stored digest is no token

  // Another device is refused and the first keeps working.
  PairRequest other = good();
  other.DeviceID = "device-0002";
  EXPECT_TRUE(is(mgr.PairClient(other).error(), index::ErrTargetAlreadyBound));
  EXPECT_TRUE(mgr.Verify("device-0001", second->Token));
  EXPECT_FALSE(mgr.Verify("device-0002", second->Token));
}

TEST_F(Pairing, AWrongCodeHidesOtherFaults) {
  PairRequest r = good();
  r.PairingCode = "654321";
  r.DeviceID = "x";
  EXPECT_TRUE(is(mgr.PairClient(r).error(), ErrInvalidPairingCode));
  r.PairingCode = "12345";  // shorter
  EXPECT_TRUE(is(mgr.PairClient(r).error(), ErrInvalidPairingCode));
  EXPECT_FALSE(db->Binding().value());
}

TEST_F(Pairing, WrongCodesAreLimitedPerClientAndInTotal) {
  PairRequest wrong = good();
  wrong.PairingCode = "000000";
  for (int i = 0; i < PairingLimiter::kPerClient; ++i) {
    EXPECT_TRUE(is(mgr.PairClient(wrong, "192.0.2.9").error(), ErrInvalidPairingCode));
  }
  // That address is refused even with the right code; others are not.
  EXPECT_TRUE(is(mgr.PairClient(good(), "192.0.2.9").error(), ErrPairingLimited));
  EXPECT_TRUE(mgr.PairClient(good(), "192.0.2.10"));

  // Failures spread over many addresses close pairing for everyone.
  for (int i = 0; i < PairingLimiter::kTotal; ++i) (void)mgr.PairClient(wrong, "198.51.100." + std::to_string(i));
  EXPECT_TRUE(is(mgr.PairClient(good(), "203.0.113.1").error(), ErrPairingLimited));

  // Once the window has passed, pairing works again.
  now += PairingLimiter::kWindow + std::chrono::seconds(1);
  EXPECT_TRUE(mgr.PairClient(good(), "192.0.2.9"));
}

TEST_F(Pairing, FailingRandomSourceBindsNothing) {
  Manager broken("123456", db, [](std::span<std::uint8_t>) -> Status { return fail(Error::msg("no entropy")); });
  EXPECT_FALSE(broken.PairClient(good()));
  EXPECT_FALSE(db->Binding().value());
}

}  // namespace
}  // namespace tw::auth
