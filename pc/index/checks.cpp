// The library check's reads and writes: paging through the rows, and the
// kept state of the last and the unfinished check.
#include <algorithm>

#include "pc/index/index.hpp"
#include "pc/index/pool.hpp"
#include "pc/index/stmt.hpp"

namespace tw::index {

using namespace detail;

namespace {

// The two rows kept in library_checks; their problems carry the same number as check_id.
constexpr std::int64_t kLastCheck = 1;
constexpr std::int64_t kUnfinishedCheck = 2;

// Paging goes by id, not by offset, so rows removed between two pages do not shift the next one.
constexpr const char* kMediaAfter =
    "SELECT id, original_filename, sha256, file_size, stored_path FROM media_items WHERE id > ? ORDER BY id LIMIT ?";
constexpr const char* kReadCheck =
    "SELECT started_at, finished_at, last_id, total, intact, changed, missing, unreadable, unindexed "
    "FROM library_checks WHERE id = ?";
constexpr const char* kReadProblems = "SELECT kind, name FROM library_check_problems WHERE check_id = ? ORDER BY seq";
constexpr const char* kWriteCheck =
    "INSERT OR REPLACE INTO library_checks (id, started_at, finished_at, last_id, total, intact, changed, missing, "
    "unreadable, unindexed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kDeleteCheck = "DELETE FROM library_checks WHERE id = ?";
constexpr const char* kDeleteProblems = "DELETE FROM library_check_problems WHERE check_id = ?";
constexpr const char* kWriteProblem =
    "INSERT INTO library_check_problems (check_id, seq, kind, name) VALUES (?, ?, ?, ?)";

Result<std::optional<LibraryCheck>> readCheck(Conn& conn, std::int64_t id) {
  // One read transaction, so the row and its problems belong together.
  TW_RETURN_IF_ERROR(runSQL(conn, "BEGIN"));
  // Ends the read transaction on each way out, errors included. It is declared before the
  // statements, so they are destroyed first; as nothing was written, a rollback loses nothing.
  struct EndRead {
    Conn& C;
    ~EndRead() { rollback(C); }
  } end{conn};
  LibraryCheck c;
  {
    TW_ASSIGN_OR_RETURN(auto stmt, Stmt::Prepare(conn, kReadCheck));
    TW_RETURN_IF_ERROR(stmt.Bind(id));
    TW_ASSIGN_OR_RETURN(const bool row, stmt.Step());
    // No such check is an empty optional, which callers can tell from a failed read.
    if (!row) return std::optional<LibraryCheck>();
    c.StartedAt = stmt.Text(0);
    c.FinishedAt = stmt.Text(1);
    c.LastID = stmt.Integer(2);
    c.Total = stmt.Integer(3);
    c.Intact = stmt.Integer(4);
    c.Changed = stmt.Integer(5);
    c.Missing = stmt.Integer(6);
    c.Unreadable = stmt.Integer(7);
    c.Unindexed = stmt.Integer(8);
  }
  TW_ASSIGN_OR_RETURN(auto stmt, Stmt::Prepare(conn, kReadProblems));
  TW_RETURN_IF_ERROR(stmt.Bind(id));
  for (;;) {
    TW_ASSIGN_OR_RETURN(const bool row, stmt.Step());
    if (!row) break;
    c.Problems.push_back({.Kind = stmt.Text(0), .Name = stmt.Text(1)});
  }
  return std::optional<LibraryCheck>(std::move(c));
}

// Needs an open transaction from the caller: it takes several statements, and a failure halfway
// would otherwise leave a row with the wrong problems.
Status writeCheck(Conn& conn, std::int64_t id, const LibraryCheck& c) {
  if (auto st = runSQL(conn, kWriteCheck, id, c.StartedAt, c.FinishedAt, c.LastID, c.Total, c.Intact, c.Changed,
                       c.Missing, c.Unreadable, c.Unindexed);
      !st) {
    return st;
  }
  // Old problems go first. If five were kept and two are written now, numbers 2 to 4 would
  // otherwise stay and show up in the new check.
  TW_RETURN_IF_ERROR(runSQL(conn, kDeleteProblems, id));
  // Problems past the cap are dropped, while the counts in the row are written in full, so the
  // list can be shorter than they suggest.
  const std::size_t n = std::min(c.Problems.size(), kMaxCheckProblems);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto st = runSQL(conn, kWriteProblem, id, static_cast<std::int64_t>(i), c.Problems[i].Kind,
                         c.Problems[i].Name);
        !st) {
      return st;
    }
  }
  return {};
}

}  // namespace

// Gives rows with an id strictly above afterID, so the last ID of a page is the start of the next.
// With ids 3, 7, 9 and limit 2, 0 gives 3 and 7, 7 gives 9, and 9 gives an empty page, the end.
Result<std::vector<MediaRow>> DB::MediaAfter(std::int64_t afterID, int limit) {
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  TW_ASSIGN_OR_RETURN(auto stmt, Stmt::Prepare(lease.Conn(), kMediaAfter));
  TW_RETURN_IF_ERROR(stmt.Bind(afterID, limit));
  std::vector<MediaRow> out;
  for (;;) {
    TW_ASSIGN_OR_RETURN(const bool row, stmt.Step());
    if (!row) break;
    out.push_back({.ID = stmt.Integer(0),
                   .OriginalFilename = stmt.Text(1),
                   .SHA256 = stmt.Text(2),
                   .FileSize = stmt.Integer(3),
                   .StoredPath = stmt.Text(4)});
  }
  return out;
}

Result<std::optional<LibraryCheck>> DB::LastLibraryCheck() {
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  return readCheck(lease.Conn(), kLastCheck);
}

Result<std::optional<LibraryCheck>> DB::UnfinishedLibraryCheck() {
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  return readCheck(lease.Conn(), kUnfinishedCheck);
}

Status DB::SaveLibraryCheck(const LibraryCheck& check) {
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  Conn& conn = lease.Conn();
  TW_RETURN_IF_ERROR(runSQL(conn, kBeginImmediate));
  // An empty FinishedAt marks a check still under way, which is kept beside the last finished one
  // and does not replace it.
  Status result = writeCheck(conn, check.FinishedAt.empty() ? kUnfinishedCheck : kLastCheck, check);
  // A finished check removes the unfinished one in the same transaction. If any step fails, the
  // rollback keeps both as they were, so the progress made so far is not lost.
  if (result && !check.FinishedAt.empty()) {
    result = runSQL(conn, kDeleteCheck, kUnfinishedCheck);
    if (result) result = runSQL(conn, kDeleteProblems, kUnfinishedCheck);
  }
  if (result) result = runSQL(conn, kCommit);
  if (!result) rollback(conn);
  return result;
}

}  // namespace tw::index
