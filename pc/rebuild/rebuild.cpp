// One rebuild pass: lists the directory, hashes the files through the
// pipeline and writes a row for the first file of each content.
#include "pc/rebuild/rebuild.hpp"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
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

using detail::fetchSHA256;
using detail::listEntries;
using detail::Pipeline;
using detail::RowWriter;

namespace {

// A file's content as the duplicate check knows it: digest and size, kept
// without a string of its own per file.
struct ContentKey {
  std::array<char, 64> SHA256{};
  std::int64_t Size = 0;
  friend bool operator==(const ContentKey&, const ContentKey&) = default;
};

struct ContentKeyHash {
  std::size_t operator()(const ContentKey& k) const {
    return std::hash<std::string_view>()(std::string_view(k.SHA256.data(), k.SHA256.size())) ^
           std::hash<std::int64_t>()(k.Size);
  }
};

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
tw::Result<Result> load(const std::string& targetDir, index::DB& db, const RunOptions& options, fsys::Env& fs) {
  TW_ASSIGN_OR_RETURN(const int dirFd, fs.Open(targetDir, O_RDONLY | O_DIRECTORY, 0));
  // The files are opened relative to this descriptor until the pipeline is
  // done with them; it is the last thing to go.
  const detail::FD dir(fs, dirFd, targetDir);
  TW_ASSIGN_OR_RETURN(detail::Listing listing, listEntries(fs, dirFd, targetDir));

  Result res;
  res.HiddenSkipped = listing.Hidden;
  std::vector<std::string>& names = listing.Files;
  if (names.empty()) return res;

  TW_ASSIGN_OR_RETURN(const detail::MdPtr md, fetchSHA256());
  // A listed name has no slash and is neither "." nor "..", so joining it
  // to the cleaned directory path is appending it.
  std::string prefix = JoinPath(targetDir, "x");
  prefix.pop_back();

  Pipeline pipeline(fs, dirFd, prefix, names, workerCount(options.Workers, names.size()), md.get(), {},
                    detail::kWakeRun);
  RowWriter writer(db, std::max<std::size_t>(1, options.BatchSize));
  std::unordered_set<ContentKey, ContentKeyHash> seen;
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
    ContentKey key{.Size = h->Size};
    std::copy_n(h->SHA256.begin(), std::min(h->SHA256.size(), key.SHA256.size()), key.SHA256.begin());
    if (!seen.insert(key).second) {
      ++res.DuplicatesSkipped;
      continue;
    }
    std::string path = prefix + names[i];
    // The pipeline is done with entry i once Take(i) has returned.
    TW_RETURN_IF_ERROR(writer.Add(index::MediaItem{
        .DeviceID = "",
        .LocalAssetID = "",
        .OriginalFilename = std::move(names[i]),
        .SHA256 = std::move(h->SHA256),
        .FileSize = h->Size,
        .MediaType = kImportedMediaType,
        .StoredPath = std::move(path),
        .CreatedAt = "",
    }));
    ++res.Indexed;
  }
  pipeline.Stop();
  TW_RETURN_IF_ERROR(writer.Finish());
  return res;
}

}  // namespace

tw::Result<Result> Run(const std::string& targetDir, index::DB& db, const RunOptions& options, fsys::Env& fs) {
  // Done before the listing, never beside it: the journal of a transaction
  // still open would be listed and counted as a hidden entry.
  TW_RETURN_IF_ERROR(db.ClearMedia());
  // Rows go into an empty table: the lookup indexes are built once at the
  // end, sorted, instead of row by row at random places (the inserts of
  // many small files cost more than hashing them otherwise).
  TW_RETURN_IF_ERROR(db.BeginBulkLoad());
  auto res = load(targetDir, db, options, fs);
  if (auto st = db.EndBulkLoad(); !st && res) return Fail(st.error());
  return res;
}

}  // namespace tw::rebuild
