// The engine's --verify-library mode: checks every indexed file of the
// target directory against its row, lists the files without a row, prints
// the report and keeps the result in the index.
#pragma once

#include <ostream>
#include <string>

#include "common/timefmt.hpp"
#include "pc/index/index.hpp"

namespace tw::quaybox {

// Prints one line per problem file as it is found, then the summary and,
// when there are problems, what the owner can do. Only reads the library:
// no file and no media row is changed. Returns 1 when a file is changed,
// missing or unreadable or the check could not run (one line on err), 0
// otherwise (unindexed files alone are not a failure).
int runVerifyLibrary(const std::string& targetDir, const std::string& idxPath, std::ostream& out, std::ostream& err,
                     const Clock& clock = SystemNow);

// The report's label of a problem's kind: "changed" -> "已变化 / Changed",
// and so on; the kind itself when unknown.
std::string checkKindLabel(const std::string& kind);

}  // namespace tw::quaybox
