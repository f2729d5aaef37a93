// One library check: the rows page by page through the hashing pipeline,
// then the folder's files without a row.
#include "pc/verify/verify.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/fsutil.hpp"
#include "pc/rebuild/hashing.hpp"
#include "pc/rebuild/listing.hpp"
#include "pc/rebuild/pipeline.hpp"

namespace tw::verify {

namespace {

// Rows read per page when collecting the stored paths for the unindexed
// files: only their hashes are kept, 8 bytes a row.
constexpr int kPathPage = 4096;

unsigned workerCount(unsigned requested) {
  unsigned n = requested != 0 ? requested : std::thread::hardware_concurrency();
  if (n == 0) n = 2;
  return std::min(n, rebuild::kMaxWorkers);
}

// Waits while busy, in kPausePoll steps, until the stop token fires.
void waitWhileBusy(const Options& o) {
  if (!o.Busy) return;
  while (!o.Stop.stop_requested() && o.Busy()) std::this_thread::sleep_for(kPausePoll);
}

class Checker {
 public:
  Checker(const std::string& targetDir, index::DB& db, index::LibraryCheck state, const Options& o)
      : dir_(targetDir), db_(db), s_(std::move(state)), o_(o) {}

  tw::Result<index::LibraryCheck> Run() {
    TW_ASSIGN_OR_RETURN(auto md, rebuild::detail::fetchSHA256());
    const unsigned workers = workerCount(o_.Workers);
    const int page = std::max(1, o_.PageSize);
    for (;;) {
      TW_ASSIGN_OR_RETURN(auto rows, db_.MediaAfter(s_.LastID, page));
      if (rows.empty()) break;
      TW_RETURN_IF_ERROR(checkPage(rows, workers, md.get()));
      s_.LastID = rows.back().ID;
      if (o_.Progress) o_.Progress(s_);
    }
    TW_RETURN_IF_ERROR(findUnindexed());
    s_.FinishedAt = FormatRFC3339(o_.Now());
    return s_;
  }

 private:
  Status checkPage(const std::vector<index::MediaRow>& rows, unsigned workers, const EVP_MD* md) {
    std::vector<std::string> paths;
    paths.reserve(rows.size());
    std::int64_t largest = 0;
    for (const index::MediaRow& r : rows) {
      paths.push_back(r.StoredPath);
      largest = std::max(largest, r.FileSize);
    }
    // A page of small files takes its results in runs (fewer wake-ups); a
    // page with a large file one by one, so that a stop is not held up by
    // the hashing of many large files.
    const std::size_t wakeRun =
        largest <= static_cast<std::int64_t>(rebuild::kReadSize) ? rebuild::detail::kWakeRun : 1;
    // A stored path is absolute, so it is opened as it stands.
    rebuild::detail::Pipeline pipeline(fsys::Real(), AT_FDCWD, "", paths, std::min<unsigned>(workers, rows.size()), md,
                                       [this] { waitWhileBusy(o_); }, wakeRun);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (o_.Stop.stop_requested()) return Fail(ErrStopped);
      auto h = pipeline.Take(i);
      if (o_.Stop.stop_requested()) return Fail(ErrStopped);
      const index::MediaRow& row = rows[i];
      if (!h) {
        const bool gone = Is(h.error(), ErrNotExist);
        add(gone ? kMissing : kUnreadable, row.StoredPath, h.error().Text());
      } else if (h->Size != row.FileSize || h->SHA256 != row.SHA256) {
        add(kChanged, row.StoredPath,
            h->Size != row.FileSize
                ? "size " + std::to_string(h->Size) + ", indexed " + std::to_string(row.FileSize)
                : "sha256 " + h->SHA256 + ", indexed " + row.SHA256);
      } else {
        ++s_.Intact;
      }
    }
    return {};
  }

  // The regular, non-hidden files at the top of the folder that no row
  // names. The folder is listed before the rows are read: a file saved in
  // between has its row by then, so it is never taken for unindexed.
  Status findUnindexed() {
    fsys::Env& fs = fsys::Real();
    TW_ASSIGN_OR_RETURN(const int dirFd, fs.Open(dir_, O_RDONLY | O_DIRECTORY, 0));
    auto listed = [&] {
      const rebuild::detail::FD dir(fs, dirFd, dir_);
      return rebuild::detail::listEntries(fs, dirFd, dir_);
    }();
    TW_ASSIGN_OR_RETURN(auto listing, std::move(listed));

    std::vector<std::size_t> indexed;
    const std::hash<std::string> hash;
    for (std::int64_t after = 0;;) {
      TW_ASSIGN_OR_RETURN(auto rows, db_.MediaAfter(after, kPathPage));
      if (rows.empty()) break;
      for (const index::MediaRow& r : rows) indexed.push_back(hash(r.StoredPath));
      after = rows.back().ID;
    }
    std::sort(indexed.begin(), indexed.end());
    for (const std::string& name : listing.Files) {
      const std::string path = JoinPath(dir_, name);
      if (!std::binary_search(indexed.begin(), indexed.end(), hash(path))) add(kUnindexed, path, "");
    }
    return {};
  }

  void add(std::string_view kind, const std::string& path, const std::string& detail) {
    std::int64_t& count = kind == kChanged      ? s_.Changed
                          : kind == kMissing    ? s_.Missing
                          : kind == kUnreadable ? s_.Unreadable
                                                : s_.Unindexed;
    ++count;
    index::CheckProblem p{.Kind = std::string(kind), .Name = path};
    if (o_.Problem) o_.Problem(p, detail);
    if (s_.Problems.size() < index::kMaxCheckProblems) s_.Problems.push_back(std::move(p));
  }

  const std::string& dir_;
  index::DB& db_;
  index::LibraryCheck s_;
  const Options& o_;
};

}  // namespace

tw::Result<index::LibraryCheck> Begin(index::DB& db, const Clock& now) {
  TW_ASSIGN_OR_RETURN(auto total, db.CountMedia());
  return index::LibraryCheck{.StartedAt = FormatRFC3339(now()), .Total = total};
}

tw::Result<index::LibraryCheck> Run(const std::string& targetDir, index::DB& db, index::LibraryCheck from,
                                    const Options& options) {
  return Checker(targetDir, db, std::move(from), options).Run();
}

}  // namespace tw::verify
