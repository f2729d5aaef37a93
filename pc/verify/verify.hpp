// Checking a library against its index: every indexed file is read again,
// hashed, and compared with its row; then the folder's files that have no
// row are listed.
//
// Each row's file is found intact, changed (its size or content differs
// from the row: bit rot, or an edit), missing (nothing at its stored path),
// or unreadable (it cannot be opened or read as a regular file: permission,
// an I/O error, a directory or a link in its place). The folder's regular
// files at the top level whose names do not begin with a dot (the engine's
// own files all do) and for which no row names the path are unindexed.
//
// The check only reads: it never changes, moves or deletes a file, and it
// never writes a media row. What the owner can do about a problem is up to
// them: a rebuild of the index, or removing the file.
//
// Files are hashed by the rebuild's pipeline (threads that read ahead in
// row order, one 1 MiB buffer each), the rows read a page at a time in id
// order, so memory does not grow with the files' sizes, and a check can be
// taken up again after the last page it finished.
//
// Nothing here prints or logs.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>

#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "pc/index/index.hpp"

namespace tw::verify {

// Run: the stop token fired; the state after the last whole page was
// handed to Progress.
inline constexpr ErrorKind ErrStopped{"library check stopped"};

// The kinds of problem, as kept in the index and shown to the owner.
inline constexpr const char* kChanged = "changed";
inline constexpr const char* kMissing = "missing";
inline constexpr const char* kUnreadable = "unreadable";
inline constexpr const char* kUnindexed = "unindexed";

struct Options {
  // Hashing threads; 0 means one per processor (at most the rebuild's limit).
  unsigned Workers = 0;
  // Rows read and checked per page; the state is handed to Progress after
  // each page, so a check taken up again repeats at most one page.
  int PageSize = 1024;
  // While it returns true, no new file is opened (the files being hashed
  // finish). Polled every kPausePoll.
  std::function<bool()> Busy{};
  // The state to keep, after each page of rows.
  std::function<void(const index::LibraryCheck&)> Progress{};
  // Each problem as it is found, with the reason for a changed or
  // unreadable file.
  std::function<void(const index::CheckProblem&, const std::string& detail)> Problem{};
  std::stop_token Stop{};
  Clock Now = SystemNow;
};

inline constexpr auto kPausePoll = std::chrono::milliseconds(200);

// A new check's starting state: now and the number of rows.
tw::Result<index::LibraryCheck> Begin(index::DB& db, const Clock& now = SystemNow);

// Checks the rows after from.LastID, then lists the unindexed files, and
// returns the finished state (FinishedAt set). Problems are added to
// from.Problems up to index::kMaxCheckProblems; the counts stay exact.
// Fails with ErrStopped, or with the error of an index read or of listing
// the folder.
tw::Result<index::LibraryCheck> Run(const std::string& targetDir, index::DB& db, index::LibraryCheck from,
                                    const Options& options = {});

// Puts the calling thread, and the threads it starts afterwards, at idle
// CPU priority (SCHED_IDLE) and idle I/O priority (IOPRIO_CLASS_IDLE), so
// that a check in the background yields to everything else.
Status LowerPriority();

}  // namespace tw::verify
