#include "pc/auth/auth.hpp"

#include <gtest/gtest.h>

#include <regex>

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
    void (*Edit)(PairRequest&, const std::string&);
    const ErrorKind* Want;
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
    c.Edit(r, cjk80);
    const auto st = ValidatePairRequest(r);
    if (c.Want == nullptr) {
      EXPECT_TRUE(st) << "case " << i << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << "case " << i;
      EXPECT_TRUE(Is(st.error(), *c.Want)) << "case " << i << ": " << st.error().Text();
    }
    ++i;
  }
}

class Pairing : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::shared_ptr<index::DB> db = index::DB::Open(dir.Sub("idx.sqlite")).value();
  TimePoint now = std::chrono::system_clock::now();
  Manager mgr{"123456", db, SystemRandom, [this] { return now; }};
};

TEST_F(Pairing, TokensAreStoredAsDigestsAndOnlyTheLatestVerifies) {
  const auto first = mgr.PairClient(good(), "192.0.2.1");
  ASSERT_TRUE(first) << first.error().Text();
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
  EXPECT_TRUE(Is(mgr.PairClient(other).error(), index::ErrTargetAlreadyBound));
  EXPECT_TRUE(mgr.Verify("device-0001", second->Token));
  EXPECT_FALSE(mgr.Verify("device-0002", second->Token));
}

TEST_F(Pairing, AWrongCodeHidesOtherFaults) {
  PairRequest r = good();
  r.PairingCode = "654321";
  r.DeviceID = "x";
  EXPECT_TRUE(Is(mgr.PairClient(r).error(), ErrInvalidPairingCode));
  r.PairingCode = "12345";  // shorter
  EXPECT_TRUE(Is(mgr.PairClient(r).error(), ErrInvalidPairingCode));
  EXPECT_FALSE(db->Binding().value());
}

TEST_F(Pairing, AnAddressIsLockedForLongerEachTime) {
  using std::chrono::seconds;
  PairRequest wrong = good();
  wrong.PairingCode = "000000";
  const std::string ip = "192.0.2.9";
  const seconds expected[] = {seconds(60), seconds(120), seconds(240), seconds(480), seconds(900), seconds(900)};
  int lockNumber = 0;
  for (const seconds lock : expected) {
    ++lockNumber;
    PairNotes notes;
    for (int i = 0; i < PairingLimiter::kPerClient; ++i) {
      EXPECT_TRUE(Is(mgr.PairClient(wrong, ip, &notes).error(), ErrInvalidPairingCode));
      if (i + 1 < PairingLimiter::kPerClient) {
        EXPECT_EQ(notes.Failure.LockedFor, seconds(0));
      }
    }
    EXPECT_EQ(notes.Failure.LockedFor, lock);
    EXPECT_EQ(notes.Failure.LockNumber, lockNumber);
    // Locked even with the right code; other addresses are not.
    EXPECT_TRUE(Is(mgr.PairClient(good(), ip).error(), ErrPairingLimited));
    EXPECT_TRUE(mgr.PairClient(good(), "192.0.2.10"));
    now += lock - seconds(1);
    EXPECT_TRUE(Is(mgr.PairClient(good(), ip).error(), ErrPairingLimited));
    now += seconds(1);
  }
  // An address quiet for an hour starts again with a short lock.
  now += PairingLimiter::kForget;
  PairNotes notes;
  for (int i = 0; i < PairingLimiter::kPerClient; ++i) EXPECT_FALSE(mgr.PairClient(wrong, ip, &notes));
  EXPECT_EQ(notes.Failure.LockNumber, 1);
  EXPECT_EQ(notes.Failure.LockedFor, seconds(60));

  // The right code clears the address's record; wrong codes spread out
  // further than the window never add up to a lock.
  now += seconds(60);
  ASSERT_TRUE(mgr.PairClient(good(), ip));
  for (int i = 0; i < 2 * PairingLimiter::kPerClient; ++i) {
    EXPECT_FALSE(mgr.PairClient(wrong, ip, &notes));
    EXPECT_EQ(notes.Failure.LockedFor, seconds(0));
    now += PairingLimiter::kWindow;
  }
}

TEST_F(Pairing, TheTotalLimitReplacesTheCode) {
  std::vector<std::string> saved;
  bool saveFails = false;
  Manager m("123456", db, SystemRandom, [this] { return now; }, [&](const std::string& code) -> Status {
    if (saveFails) return Fail(Error::Msg("disk full"));
    saved.push_back(code);
    return {};
  });
  PairRequest wrong = good();
  wrong.PairingCode = "000000";
  // Strangers from twelve addresses, in turns, until the total limit.
  const auto stranger = [&](int i) { return "127.0.0." + std::to_string(10 + i % 12); };
  PairNotes notes;
  int attempts = 0;
  for (int i = 0; attempts < PairingLimiter::kTotal - 1; ++i) {
    auto r = m.PairClient(wrong, stranger(i), &notes);
    if (Is(r.error(), ErrInvalidPairingCode)) ++attempts;
    EXPECT_FALSE(notes.CodeChanged);
  }
  EXPECT_EQ(m.PairingCode(), "123456");
  ASSERT_TRUE(saved.empty());
  for (int i = 0; !notes.CodeChanged; ++i) {
    ASSERT_LT(i, 12);
    EXPECT_FALSE(m.PairClient(wrong, stranger(i), &notes));
  }
  EXPECT_FALSE(notes.CodeError);
  const std::string fresh = m.PairingCode();
  EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9]{6}")));
  EXPECT_NE(fresh, "123456");
  EXPECT_EQ(saved, std::vector<std::string>{fresh});

  // The old code is worthless; the owner pairs at once with the new one.
  EXPECT_TRUE(Is(m.PairClient(good(), "192.0.2.1").error(), ErrInvalidPairingCode));
  PairRequest owner = good();
  owner.PairingCode = fresh;
  EXPECT_TRUE(m.PairClient(owner, "192.0.2.1"));

  // Counting started afresh with the owner's try of the old code; a failed
  // save still changes the code in use.
  saveFails = true;
  notes = {};
  for (int i = 0; i < PairingLimiter::kTotal - 1; ++i) {
    EXPECT_FALSE(notes.CodeChanged);
    EXPECT_FALSE(m.PairClient(wrong, "198.51.100." + std::to_string(i), &notes));
  }
  EXPECT_TRUE(notes.CodeChanged);
  ASSERT_TRUE(notes.CodeError);
  EXPECT_EQ(notes.CodeError->Text(), "disk full");
  EXPECT_NE(m.PairingCode(), fresh);
  EXPECT_EQ(saved.size(), 1u);
}

TEST_F(Pairing, FailingRandomSourceBindsNothing) {
  Manager broken("123456", db, [](std::span<std::uint8_t>) -> Status { return Fail(Error::Msg("no entropy")); });
  EXPECT_FALSE(broken.PairClient(good()));
  EXPECT_FALSE(db->Binding().value());
}

}  // namespace
}  // namespace tw::auth
