// Rebuilding a target directory's index from the media files lying in it,
// moving a damaged index file aside, and hashing files.
//
// Run clears the media rows, lists the directory (top level only), and
// indexes every regular file whose name does not begin with a dot, taking
// the entries in ascending byte order of their names. Of files with equal
// content (same SHA-256 and size) the one whose name sorts first is indexed.
// Symbolic links are never followed: a link, a directory or any other
// non-regular entry is skipped without being counted; every entry whose
// name begins with a dot is counted as hidden, whatever its kind.
//
// Files are hashed by a small pool of threads that read ahead in name order,
// while the results are taken strictly in that order, so the counters and
// the choice among duplicates are those of a one-file-at-a-time pass. Rows
// go into the index in name order from a thread of their own, each batch in
// one transaction, while hashing goes on. When the pass stops at an
// unreadable file, the rows of every file before it (in name order) are in
// the index and nothing after it is.
//
// Nothing here prints or logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/timefmt.hpp"
#include "pc/fsys/env.hpp"
#include "pc/index/index.hpp"

namespace tw::rebuild {

// HashFile: the path names something other than a regular file.
inline constexpr ErrorKind ErrNotRegular{"not a regular file"};

// The media type of every rebuilt row.
inline constexpr const char* kImportedMediaType = "imported";

// Counters of one pass. On a completed pass Scanned = Indexed + DuplicatesSkipped.
struct Result {
  std::int64_t Scanned = 0;            // regular, non-hidden files read and hashed
  std::int64_t Indexed = 0;            // rows inserted
  std::int64_t DuplicatesSkipped = 0;  // scanned files whose digest and size were met earlier
  std::int64_t HiddenSkipped = 0;      // entries of any kind whose name begins with a dot
  friend bool operator==(const Result&, const Result&) = default;
};

struct FileHash {
  std::string SHA256{};  // 64 lower-case hexadecimal digits
  std::int64_t Size = 0;  // bytes read
  friend bool operator==(const FileHash&, const FileHash&) = default;
};

struct RunOptions {
  // Hashing threads; 0 means one per processor (std::thread::hardware_concurrency,
  // at most kMaxWorkers). The results do not depend on it.
  unsigned Workers = 0;
  // Most rows per insert transaction (at least 1). A transaction takes the
  // rows found while the previous one was being committed, up to this many.
  std::size_t BatchSize = 16384;
};

inline constexpr unsigned kMaxWorkers = 16;
// Size of each read while hashing.
inline constexpr std::size_t kReadSize = std::size_t{1} << 20;

// Streams the file at path through SHA-256 in kReadSize reads. The file is
// opened read-only and closed on every path; anything other than a regular
// file is refused with ErrNotRegular (a FIFO would otherwise block). Every
// file-system call goes through fs.
tw::Result<FileHash> HashFile(const std::string& path, fsys::Env& fs = fsys::Real());

// Moves a damaged index file to indexPath + ".bak-YYYYMMDD-HHMMSS" (local
// time of now) and returns that path. Only the index file itself is moved.
// When the index file cannot be examined (it does not exist, say) the error
// is returned, recognisable as ErrNotExist in that case. An existing file
// under the backup name is never replaced: the move then fails with ErrExist.
// Every file-system call goes through fs.
tw::Result<std::string> BackupCorruptedIndex(const std::string& indexPath, TimePoint now,
                                             fsys::Env& fs = fsys::Real());

// One rebuild pass of targetDir into db (see above). A failure to clear the
// rows or to list the directory, an unreadable file or a failed insert ends
// the pass with that error. Every file-system call of the listing and the
// hashing goes through fs (the index's own go through SQLite).
tw::Result<Result> Run(const std::string& targetDir, index::DB& db, const RunOptions& options = {},
                       fsys::Env& fs = fsys::Real());

}  // namespace tw::rebuild
