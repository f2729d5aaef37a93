// The engine's --rebuild-index mode: opens (or replaces) the target
// directory's index, rebuilds its media rows and prints the report.
#pragma once

#include <ostream>
#include <string>

#include "common/timefmt.hpp"

namespace tw::quaybox {

// Opens the index at idxPath; when that fails, moves the damaged file aside
// (to a ".bak-" name stamped with clock's local time) and opens a fresh one.
// Then rebuilds the rows from targetDir and prints the report on out, with
// the backup path when a backup was made. A failure prints one line on err.
// Returns the exit code, 0 or 1. The index is closed on every way out.
int runRebuild(const std::string& targetDir, const std::string& idxPath, std::ostream& out, std::ostream& err,
               const Clock& clock = SystemNow);

}  // namespace tw::quaybox
