// The names the engine gives its own entries in a target folder. Received
// files never take a name beginning with kReservedPrefix (the store escapes
// one), so none of these can be taken by a photo.
#pragma once

#include <string_view>

namespace tw::fsys {

// Every reserved name begins with this, ASCII letter case ignored.
inline constexpr std::string_view kReservedPrefix = ".tidewell-";
// The index; SQLite puts its journal and other files beside it under names
// that begin with this one.
inline constexpr std::string_view kIndexFileName = ".tidewell-index.sqlite";
// The temporary area: saves in progress, sealed cloud objects, the lock file.
inline constexpr std::string_view kTempDirName = ".tidewell-tmp";
// The lock file, inside the temporary area.
inline constexpr std::string_view kLockFileName = "engine.lock";
// The write probe's name begins with this.
inline constexpr std::string_view kWriteProbePrefix = ".tidewell-write-test-";

}  // namespace tw::fsys
