/*
 * Pairs a phone by code and later checks the token it was given. PairClient asks the limiter for
 * admission, compares the code, validates the request, then draws a token and binds its digest in
 * the index, where Verify looks it up. A wrong code is counted by the limiter and, once the budget
 * is used up, may replace the pairing code. codeMu_ guards both codes and their times; saveMu_ is
 * taken before it, never while it is held.
 */
#include "pc/auth/auth.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <utility>

#include "common/text.hpp"
#include "pc/appconfig/appconfig.hpp"

namespace tw::auth {

namespace {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The sizes must match first, as CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool validDeviceID(std::string_view id) {
  if (id.size() < 8 || id.size() > 128) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Status ValidatePairRequest(const PairRequest& req) {
  if (!validDeviceID(req.DeviceID)) return Fail(ErrInvalidDeviceID);
  // Counted in code points, so 80 characters of three bytes each (240 bytes) still pass.
  const std::size_t nameLen = RuneCount(req.DeviceName);
  if (nameLen < 1 || nameLen > 80) return Fail(ErrInvalidDeviceName);
  if (req.ClientType != "ios") return Fail(ErrInvalidClientType);
  if (req.ClientVersion.empty() || req.ClientVersion.size() > 40) return Fail(ErrInvalidClientVer);
  if (req.ProtocolVersion != 1) return Fail(ErrInvalidProtocol);
  return {};
}

Result<std::string> GenerateToken(const RandomSource& random) {
  std::uint8_t bytes[32];
  TW_RETURN_IF_ERROR(random(bytes));
  return HexEncode(bytes);
}

std::string TokenDigest(std::string_view token) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return HexEncode(digest);
}

// clock_ is declared before limiter_, so it copies the clock before limiter_ moves it away.
Manager::Manager(std::string pairingCode, std::shared_ptr<index::DB> db, RandomSource random, Clock clock,
                 CodeSaver saveCode, PairingBudget budget)
    : pairingCode_(std::move(pairingCode)),
      clock_(clock),
      db_(std::move(db)),
      random_(std::move(random)),
      saveCode_(std::move(saveCode)),
      limiter_(std::move(clock), budget) {}

std::string Manager::PairingCode() const {
  std::lock_guard lock(codeMu_);
  return pairingCode_;
}

std::optional<Error> Manager::replaceCodeLocked(TimePoint now) {
  // A new code equal to the old one is drawn again (one chance in a million).
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto code = appconfig::GeneratePairingCode(random_);
    if (!code) return code.error();
    if (*code != pairingCode_) {
      // Reached only with a usable new code; a failed draw leaves both codes and their times
      // untouched.
      graceCode_ = std::exchange(pairingCode_, std::move(*code));
      graceUntil_ = now + kGrace;
      lastRotation_ = now;
      return std::nullopt;
    }
  }
  return Error::Msg("no new pairing code");
}

bool Manager::acceptedLocked(std::string_view code, TimePoint now) const {
  // Both compared, so the time taken does not tell which one matched.
  const bool current = constantTimeEqual(code, pairingCode_);
  // graceCode_ is empty until the first replacement, and an empty code would equal it. A code
  // replaced at second 0 pairs at 59 but not at 60.
  const bool graced = constantTimeEqual(code, graceCode_) && now < graceUntil_ && !graceCode_.empty();
  return current || graced;
}

std::optional<Error> Manager::saveCurrentCode() {
  if (!saveCode_) return std::nullopt;
  std::lock_guard lock(saveMu_);
  // The code is read under saveMu_, so when two saves overlap the later one writes the newest
  // code.
  if (auto st = saveCode_(PairingCode()); !st) return st.error();
  return std::nullopt;
}

Result<Device> Manager::PairClient(const PairRequest& req, const std::string& clientIP, PairNotes* notes) {
  {
    // One attempt at a time, from the budget check to the count of its
    // failure, so that concurrent guesses cannot pass the budget together.
    std::unique_lock lock(codeMu_);
    if (limiter_.Admit(clientIP) != PairingLimiter::Verdict::Check) return Fail(ErrPairingLimited);
    const TimePoint now = clock_();
    if (!acceptedLocked(req.PairingCode, now)) {
      PairNotes n{.Failure = limiter_.RecordFailure(clientIP)};
      // A default lastRotation_ means no replacement yet, so the first need not wait.
      const bool mayRotate = lastRotation_ == TimePoint{} || now - lastRotation_ >= kMinRotation;
      if (n.Failure.BudgetUsedUp && mayRotate) {
        n.CodeError = replaceCodeLocked(now);
        n.CodeChanged = !n.CodeError;
        // saveCurrentCode locks codeMu_ again through PairingCode, so holding it here would
        // deadlock.
        lock.unlock();
        // A failed save sets CodeError while CodeChanged stays true, as the new code is already in
        // use.
        if (n.CodeChanged) n.CodeError = saveCurrentCode();
      }
      if (notes != nullptr) *notes = std::move(n);
      return Fail(ErrInvalidPairingCode);
    }
  }
  // Cleared before validation, so a right code counts as a success even when the request is then
  // refused.
  limiter_.RecordSuccess(clientIP);
  TW_RETURN_IF_ERROR(ValidatePairRequest(req));
  TW_ASSIGN_OR_RETURN(auto token, GenerateToken(random_));
  TW_RETURN_IF_ERROR(db_->BindDevice(req.DeviceID, req.DeviceName, TokenDigest(token)));
  return Device{req.DeviceID, std::move(token)};
}

bool Manager::Verify(std::string_view deviceID, std::string_view token) const {
  if (deviceID.empty() || token.empty()) return false;
  auto stored = db_->DeviceToken(deviceID);
  if (!stored || stored->empty()) return false;
  // The token is hashed before comparing, so sending the stored digest itself fails.
  return constantTimeEqual(TokenDigest(token), *stored);
}

}  // namespace tw::auth
