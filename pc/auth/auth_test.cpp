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
  // Locks alone, with a budget too large to matter.
  Manager mgr{"123456", db, SystemRandom, [this] { return now; }, {}, PairingBudget{.PerHour = 1000}};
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

TEST_F(Pairing, TheBudgetBoundsCheckedCodesAndTheReplacedCodeKeepsItsGrace) {
  using std::chrono::seconds;
  std::vector<std::string> saved;
  bool saveFails = false;
  Manager m("123456", db, SystemRandom, [this] { return now; }, [&](const std::string& code) -> Status {
    if (saveFails) return Fail(Error::Msg("disk full"));
    saved.push_back(code);
    return {};
  });
  const PairingBudget budget;
  PairRequest wrong = good();
  wrong.PairingCode = "000000";
  const auto stranger = [](int i) { return "127.0.0." + std::to_string(10 + i); };
  // Ten strangers, a second apart, use up the hour's budget; the last
  // wrong code replaces the pairing code.
  PairNotes notes;
  for (int i = 0; i < budget.PerHour; ++i) {
    if (i > 0) now += seconds(1);
    EXPECT_FALSE(notes.CodeChanged);
    EXPECT_TRUE(Is(m.PairClient(wrong, stranger(i), &notes).error(), ErrInvalidPairingCode));
  }
  EXPECT_TRUE(notes.Failure.BudgetUsedUp);
  ASSERT_TRUE(notes.CodeChanged);
  EXPECT_FALSE(notes.CodeError);
  const std::string fresh = m.PairingCode();
  EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9]{6}")));
  EXPECT_NE(fresh, "123456");
  EXPECT_EQ(saved, std::vector<std::string>{fresh});

  // Now their codes are not checked at all, the right one included; an
  // address without a wrong code still is.
  PairRequest withFresh = good();
  withFresh.PairingCode = fresh;
  EXPECT_TRUE(Is(m.PairClient(withFresh, stranger(0)).error(), ErrPairingLimited));
  EXPECT_TRUE(Is(m.PairClient(wrong, stranger(20), &notes).error(), ErrInvalidPairingCode));
  EXPECT_TRUE(Is(m.PairClient(wrong, stranger(20)).error(), ErrPairingLimited));

  // The owner read the old code just before it changed: it still pairs for
  // a minute, and counts against nobody; then it is an ordinary wrong code.
  now += Manager::kGrace - seconds(1);
  EXPECT_TRUE(m.PairClient(good(), "192.0.2.1"));
  EXPECT_TRUE(m.PairClient(withFresh, "192.0.2.1"));
  now += seconds(1);
  EXPECT_TRUE(Is(m.PairClient(good(), "192.0.2.2").error(), ErrInvalidPairingCode));

  // An hour after the first, the wrong codes leave the budget one by one;
  // each new one uses it up again, but the code changes at most every ten
  // minutes.
  now += PairingLimiter::kBudgetWindow - Manager::kGrace - seconds(budget.PerHour - 1);
  EXPECT_TRUE(Is(m.PairClient(wrong, stranger(1), &notes).error(), ErrInvalidPairingCode));
  EXPECT_TRUE(notes.Failure.BudgetUsedUp);
  EXPECT_TRUE(notes.CodeChanged);
  const std::string third = m.PairingCode();
  saveFails = true;
  notes = {};
  now += seconds(1);
  EXPECT_TRUE(Is(m.PairClient(wrong, stranger(2), &notes).error(), ErrInvalidPairingCode));
  EXPECT_TRUE(notes.Failure.BudgetUsedUp);
  EXPECT_FALSE(notes.CodeChanged);
  EXPECT_EQ(m.PairingCode(), third);
  // Ten minutes later it may change again; a failed save still changes the code in use.
  now += Manager::kMinRotation;
  for (int i = 0; !notes.CodeChanged; ++i) {
    ASSERT_LT(i, budget.PerHour + 1);
    std::ignore = m.PairClient(wrong, stranger(3 + i), &notes);
  }
  ASSERT_TRUE(notes.CodeError);
  EXPECT_EQ(notes.CodeError->Text(), "disk full");
  EXPECT_NE(m.PairingCode(), third);
  EXPECT_EQ(saved.size(), 2u);
}

TEST_F(Pairing, FreshAddressesBeyondTheBudgetAreCappedForTheDay) {
  PairRequest wrong = good();
  wrong.PairingCode = "000000";
  const PairingBudget budget;
  int checked = 0;
  for (int i = 0; i < budget.PerHour + budget.FreshPerDay + 50; ++i) {
    const std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    if (Is(mgr.PairClient(wrong, ip).error(), ErrInvalidPairingCode)) ++checked;
  }
  EXPECT_EQ(checked, budget.PerHour + budget.FreshPerDay);
  PairRequest owner = good();
  owner.PairingCode = mgr.PairingCode();  // replaced when the budget was used up
  EXPECT_TRUE(Is(mgr.PairClient(owner, "192.0.2.1").error(), ErrPairingLimited));
  now += PairingLimiter::kRemember;
  EXPECT_TRUE(mgr.PairClient(owner, "192.0.2.1"));
}

// Sixty strangers guessing as fast as they are let, for a day, while the
// owner reads the code shown and types it 8 to 30 seconds later every
// quarter of an hour: every owner's try pairs, and the strangers get fewer
// codes checked than the budget allows.
TEST_F(Pairing, UnderADayOfGuessingTheOwnerPairsAndFewCodesAreChecked) {
  using std::chrono::seconds;
  Manager m("123456", db, SystemRandom, [this] { return now; });
  PairRequest wrong = good();
  wrong.PairingCode = "000000";
  const TimePoint start = now;
  int checked = 0, ownerTries = 0, ownerPaired = 0;
  std::string read;
  TimePoint typeAt{};
  for (int tick = 0; now < start + std::chrono::hours(24); ++tick, now += seconds(1)) {
    for (int s = 0; s < 60; ++s) {
      // Each stranger every 30 s, spread over the seconds: far more than
      // the budget lets be checked.
      if ((tick + s) % 30 != 0) continue;
      auto r = m.PairClient(wrong, "127.0.1." + std::to_string(s));
      if (Is(r.error(), ErrInvalidPairingCode)) ++checked;
    }
    if (tick % 900 == 0) {
      read = m.PairingCode();
      typeAt = now + seconds(8 + (tick / 900) % 23);
    }
    if (!read.empty() && now >= typeAt) {
      PairRequest owner = good();
      owner.PairingCode = read;
      ++ownerTries;
      if (m.PairClient(owner, "192.0.2.1")) ++ownerPaired;
      read.clear();
    }
  }
  EXPECT_EQ(ownerPaired, ownerTries);
  EXPECT_EQ(ownerTries, 96);
  const PairingBudget budget;
  EXPECT_LE(checked, 24 * budget.PerHour + budget.FreshPerDay);
  std::printf("owner %d/%d paired; strangers' codes checked in a day: %d\n", ownerPaired, ownerTries, checked);
}

TEST_F(Pairing, FailingRandomSourceBindsNothing) {
  Manager broken("123456", db, [](std::span<std::uint8_t>) -> Status { return Fail(Error::Msg("no entropy")); });
  EXPECT_FALSE(broken.PairClient(good()));
  EXPECT_FALSE(db->Binding().value());
}

}  // namespace
}  // namespace tw::auth
