// File-system helpers with the engine's error texts.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tw {

// Joins path elements with '/' and cleans the result lexically: repeated
// separators and "." elements go, ".." removes the element before it, and
// an empty result is ".". Used for every engine file path.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
std::string cleanPath(std::string_view p);

// Creates dir and any missing parents with the given mode (existing
// directories are left as they are).
Status MkdirAll(const std::string& dir, mode_t mode);

// Reads a whole regular file of at most maxBytes.
Result<std::string> ReadFile(const std::string& path, std::size_t maxBytes);

// Writes all of data to fd, going on after short writes and interruptions;
// path names the file in the error.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Replaces path atomically: the content goes to a new file in the same
// directory, is flushed to disk, and is renamed over path. A new file gets
// newMode; an existing file keeps its permission bits.
Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t newMode);

// Renames from to to unless to exists: then nothing moves and the error is
// ErrExist (errno EEXIST). A file system without renameat2's
// RENAME_NOREPLACE gets the same through link() and unlink(), which is also
// what viaLink forces; a failure there leaves from where it was. Errors are
// "rename <from> <to>: ...".
Status RenameNoReplace(const std::string& from, const std::string& to, bool viaLink = false);

// Makes the entries of dir (files created in or renamed into it) durable. A
// file system that cannot flush a directory (EINVAL) has nothing to flush.
Status SyncDir(const std::string& dir);

// The directory part of a path ("." when there is none).
std::string DirName(std::string_view path);

// The last element of a path, trailing separators ignored ("/" for a root,
// "." for an empty path).
std::string BaseName(std::string_view path);

}  // namespace tw
