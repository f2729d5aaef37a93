// One rebuild pass: lists the directory, hashes the files through the
// pipeline and writes a row for the first file of each content.
#include "pc/rebuild/rebuild.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/fsutil.hpp"
#include "pc/rebuild/hashing.hpp"
#include "pc/rebuild/listing.hpp"
#include "pc/rebuild/pipeline.hpp"
#include "pc/rebuild/row_writer.hpp"

namespace tw::rebuild {

using detail::DirDeleter;
using detail::fetchSHA256;
using detail::listEntries;
using detail::Pipeline;
using detail::RowWriter;

namespace {

unsigned workerCount(unsigned requested, std::size_t files) {
  unsigned n = requested;
  if (n == 0) {
    n = std::thread::hardware_concurrency();
    if (n == 0) n = 2;
  }
  n = std::min(n, kMaxWorkers);
  return static_cast<unsigned>(std::min<std::size_t>(n, files));
}

// The pass proper, between clearing the rows and rebuilding the indexes.
tw::Result<Result> load(const std::string& targetDir, index::DB& db, const RunOptions& options) {

  std::unique_ptr<DIR, DirDeleter> dir(::opendir(targetDir.c_str()));
  if (!dir) return Fail(Error::Sys("open", targetDir, errno));
  TW_ASSIGN_OR_RETURN(const detail::Listing listing, listEntries(dir.get(), targetDir));

  Result res;
  res.HiddenSkipped = listing.Hidden;
  const std::vector<std::string>& names = listing.Files;
  if (names.empty()) return res;

  TW_ASSIGN_OR_RETURN(const detail::MdPtr md, fetchSHA256());
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(JoinPath(targetDir, name));

  Pipeline pipeline(::dirfd(dir.get()), names, paths, workerCount(options.Workers, names.size()), md.get());
  RowWriter writer(db, std::max<std::size_t>(1, options.BatchSize));
  std::unordered_set<std::string> seen;
  seen.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto h = pipeline.Take(i);
    if (!h) {
      // The rows of every file before this one still go in; an insert error
      // among them came first and is the one reported.
      pipeline.Stop();
      TW_RETURN_IF_ERROR(writer.Finish());
      return Fail(h.error());
    }
    ++res.Scanned;
    std::string key = h->SHA256;
    key.push_back(':');
    key += std::to_string(h->Size);
    if (!seen.insert(std::move(key)).second) {
      ++res.DuplicatesSkipped;
      continue;
    }
    TW_RETURN_IF_ERROR(writer.Add(index::MediaItem{
        .DeviceID = "",
        .LocalAssetID = "",
        .OriginalFilename = names[i],
        .SHA256 = std::move(h->SHA256),
        .FileSize = h->Size,
        .MediaType = kImportedMediaType,
        .StoredPath = paths[i],
        .CreatedAt = "",
    }));
    ++res.Indexed;
  }
  pipeline.Stop();
  TW_RETURN_IF_ERROR(writer.Finish());
  return res;
}

}  // namespace

tw::Result<Result> Run(const std::string& targetDir, index::DB& db, const RunOptions& options) {
  // Done before the listing, never beside it: the journal of a transaction
  // still open would be listed and counted as a hidden entry.
  TW_RETURN_IF_ERROR(db.ClearMedia());
  // Rows go into an empty table: the lookup indexes are built once at the
  // end, sorted, instead of row by row at random places (the inserts of
  // many small files cost more than hashing them otherwise).
  TW_RETURN_IF_ERROR(db.BeginBulkLoad());
  auto res = load(targetDir, db, options);
  if (auto st = db.EndBulkLoad(); !st && res) return Fail(st.error());
  return res;
}

}  // namespace tw::rebuild
