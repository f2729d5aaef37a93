// Names in the target directory: reserved names, conflict names, temporary
// names, and the move of a finished file under the first free one.
#include <cerrno>
#include <chrono>

#include "common/fsutil.hpp"
#include "pc/storage/detail.hpp"
#include "pc/storage/storage.hpp"

namespace tw::storage {

namespace {

// The longest request ID used as a temporary name (NAME_MAX leaves room for
// a distinguishing suffix and ".upload").
constexpr std::size_t kMaxRequestIDName = 200;

// The longest prefix of s of at most max bytes that ends on a UTF-8
// character boundary.
std::string_view cutToFit(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t k = max;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return s.substr(0, k);
}

// prefix + base + "-n" + extension (no "-n" for n = 0), within kMaxNameBytes:
// the base is cut first; an extension that leaves no room for the prefix
// and "-n" is cut from its end and the base dropped.
std::string fitName(std::string_view prefix, std::string_view name, std::int64_t n) {
  const auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  std::string_view base = name.substr(0, name.size() - ext.size());
  const std::string suffix = n == 0 ? std::string() : "-" + std::to_string(n);
  const std::size_t fixed = prefix.size() + suffix.size();
  const std::size_t budget = fixed < kMaxNameBytes ? kMaxNameBytes - fixed : 0;
  if (ext.size() <= budget) {
    base = cutToFit(base, budget - ext.size());
  } else {
    base = {};
    ext = cutToFit(ext, budget);
  }
  std::string out(prefix);
  out.append(base).append(suffix).append(ext);
  return out;
}

}  // namespace

bool isReservedName(std::string_view name) {
  using fsys::kReservedPrefix;
  if (name.size() < kReservedPrefix.size()) return false;
  for (std::size_t i = 0; i < kReservedPrefix.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != kReservedPrefix[i]) return false;
  }
  return true;
}

std::string conflictName(std::string_view name, std::int64_t n) { return fitName("", name, n); }

namespace detail {

std::string tempName(std::string_view requestID, TimePoint now) {
  const bool usable = !requestID.empty() && requestID.size() <= kMaxRequestIDName &&
                      requestID.find('/') == std::string_view::npos &&
                      requestID.find('\0') == std::string_view::npos;
  std::string name;
  if (usable) {
    name = std::string(requestID);
  } else {
    name = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  }
  name.append(kTempSuffix);
  return name;
}

Result<Candidate> nextAvailableFilename(fsys::Env& fs, const std::string& targetDir, const std::string& requested,
                                        std::int64_t from) {
  // A NUL would end the name early for the file system: every candidate
  // would then be the same existing name.
  if (requested.empty() || requested.find('\0') != std::string::npos) return Fail(ErrInvalidFilename);
  for (std::int64_t n = from; n < kMaxNameCandidates; ++n) {
    std::string name = fitName("", requested, n);
    // A reserved candidate (".tidewell-1.x" too, the conflict name of
    // ".tidewell.x") is escaped.
    if (isReservedName(name)) name = fitName(kReservedNameEscape, requested, n);
    std::string path = JoinPath(targetDir, name);
    auto taken = fs.Stat(path, false);
    if (taken) continue;
    if (!Is(taken.error(), ErrNotExist)) return Fail(taken.error());
    return Candidate{n, std::move(name), std::move(path)};
  }
  return Fail(Error::Msg("no available filename for " + requested));
}

Result<Candidate> placeUnderFreeName(fsys::Env& fs, const std::string& targetDir, const std::string& requested,
                                     const std::string& tmpPath,
                                     const std::function<void(const std::string&)>& beforeMove) {
  std::int64_t from = 0;
  for (;;) {
    TW_ASSIGN_OR_RETURN(Candidate next, nextAvailableFilename(fs, targetDir, requested, from));
    if (beforeMove) beforeMove(next.Path);
    auto moved = fs.RenameNoReplace(tmpPath, next.Path);
    if (moved) return next;
    if (moved.error().Errnum() != EEXIST) return Fail(moved.error());
    // Someone else took the name after the check: go on with the next one.
    from = next.N + 1;
    if (from >= kMaxNameCandidates) return Fail(Error::Msg("no available filename for " + requested));
  }
}

}  // namespace detail

}  // namespace tw::storage
