// Building blocks of the media store (the description's checks in
// request.cpp, names and placement in naming.cpp), visible to its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "pc/fsys/env.hpp"

namespace tw::storage::detail {

// 64 lower-case hexadecimal digits.
bool validSHA256(std::string_view s);

// Seconds since 1970 of a created_at text in the only accepted form,
// YYYY-MM-DDTHH:MM:SSZ with a real calendar date; nothing otherwise.
std::optional<std::int64_t> parseCreatedAt(std::string_view text);

// The request ID when it can name a file (not empty, no "/", no NUL, at most
// 200 bytes), else the time as decimal nanoseconds since 1970; plus ".upload".
std::string tempName(std::string_view requestID, TimePoint now);

// The first candidate from n = from on (the requested name for 0, else its
// conflict name, either escaped with "_" when it is reserved, either
// shortened to kMaxNameBytes) that does not exist in targetDir; lstat
// decides, so a dangling symbolic link counts as existing. After
// kMaxNameCandidates candidates: "no available filename for <name>". A name
// holding NUL is ErrInvalidFilename.
struct Candidate {
  std::int64_t N = 0;
  std::string Name;
  std::string Path;  // targetDir joined with name
};
Result<Candidate> nextAvailableFilename(fsys::Env& fs, const std::string& targetDir, const std::string& requested,
                                        std::int64_t from = 0);

// Moves tmpPath to the first free name (see nextAvailableFilename), never
// replacing a file: a candidate taken between the check and the move is
// skipped. beforeMove, when set, runs with each candidate's path just
// before the move is tried.
Result<Candidate> placeUnderFreeName(fsys::Env& fs, const std::string& targetDir, const std::string& requested,
                                     const std::string& tmpPath,
                                     const std::function<void(const std::string&)>& beforeMove = {});

}  // namespace tw::storage::detail
