/*
 * Exercises the index database from two sides: through DB's own calls, and through a plain SQLite
 * connection to the same file that shows what was really stored. The fixture gives each test its
 * own temporary directory and a clock that moves only when the test moves it, so stored times can
 * be compared exactly. Test rows are built from a single number, which fixes their digest, size,
 * name and path. The counts the index keeps are checked against a fresh count over the rows, after
 * single inserts, batches, bulk loads, deletes and edits by other connections.
 */
#include "common/testutil.hpp"
#include "pc/index/index.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace tw::index {
namespace {

using tw::testing::ReadAll;

namespace fs = std::filesystem;

// 2024-05-01T08:30:00Z
const TimePoint kT0 = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(8) +
                      std::chrono::minutes(30);

// Pads the number on the left with 'a' to the 64 characters of a hex SHA-256: 12 gives 62 times
// 'a' followed by "12". Different non-negative numbers give different digests.
std::string hashOf(int n) {
  std::string h = std::to_string(n);
  return std::string(64 - h.size(), 'a') + h;
}

// The size follows the number as well, so the content key of item(n) is the pair hashOf(n) and
// 1000 + n. Lookups and deletes below spell that pair out: item 2 is found with hashOf(2) and
// 1002.
MediaItem item(int n, std::string mediaType = "image/jpeg") {
  return MediaItem{
      .DeviceID = "dev-A",
      .LocalAssetID = "asset-" + std::to_string(n),
      .OriginalFilename = "IMG_" + std::to_string(n) + ".jpg",
      .SHA256 = hashOf(n),
      .FileSize = 1000 + n,
      .MediaType = std::move(mediaType),
      .StoredPath = "/target/IMG_" + std::to_string(n) + ".jpg",
      .CreatedAt = "2024-04-30T10:00:00Z",
  };
}

// Reads the file with a separate plain connection, as any SQLite tool would.
class RawDB {
 public:
  // sqlite3_open creates the file if there is none, which lets a test lay down an index of its own
  // before DB opens it. The check is an EXPECT because ASSERT returns from the function, which a
  // constructor does not allow.
  explicit RawDB(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~RawDB() { sqlite3_close(db_); }
  // The destructor closes the connection, so a copy would close the same handle twice.
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  // One column of every row, as text ("NULL" for NULL).
  std::vector<std::string> Column(const std::string& sql, int col = 0) {
    std::vector<std::string> out;
    // If the SQL does not compile, the statement stays null: stepping it yields no row and
    // finalizing it does nothing, so the caller gets an empty list along with the recorded
    // failure.
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* p = sqlite3_column_text(s, col);
      out.emplace_back(p == nullptr ? "NULL" : reinterpret_cast<const char*>(p));
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string One(const std::string& sql, int col = 0) {
    auto rows = Column(sql, col);
    return rows.empty() ? "<none>" : rows.front();
  }
  void Exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The summary counted over every row, as the kept counts must always be.
SyncSummary recount(const std::string& path) {
  RawDB raw(path);
  const auto n = [&](const char* where) {
    return std::stoll(raw.One(std::string("SELECT COUNT(*) FROM media_items WHERE ") + where));
  };
  // MAX over an empty table is NULL. COALESCE turns it into "", the value SyncSummary reports for
  // an index without rows.
  const std::string latest = raw.One("SELECT COALESCE(MAX(synced_at), '') FROM media_items");
  return SyncSummary{.TotalCount = n("1"),
                     .PhotoCount = n("media_type LIKE 'image/%'"),
                     .VideoCount = n("media_type LIKE 'video/%'"),
                     .OtherCount = n("NOT (media_type LIKE 'image/%' OR media_type LIKE 'video/%')"),
                     .LatestSyncedAt = latest};
}

// The value of a call that must succeed.
template <class T>
T ok(Result<T> r) {
  // The failure is recorded but does not stop the test. The caller then goes on with a default
  // value, so a failed lookup looks like an absent one in the lines after it, though the test is
  // already marked as failed.
  EXPECT_TRUE(r) << r.error().Text();
  return r ? std::move(*r) : T{};
}


// Fixture with a private directory and a settable clock. Tests hold the DB in a local variable, so
// it is destroyed before TearDown removes the directory and before the members its clock reads are
// gone.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tw-index-XXXXXX").string();
    // mkdtemp replaces the six X characters in place and creates the directory, hence the mutable
    // string.
    dir = ::mkdtemp(tmpl.data());
    path = dir + "/.tidewell-index.sqlite";
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed removal does not turn into a
    // test failure.
    fs::remove_all(dir, ec);
  }

  std::shared_ptr<DB> open() {
    // The clock refers to this fixture and reads the offset anew on each call, so moving the time
    // affects a DB that is already open.
    auto db = DB::Open(path, [this] { return kT0 + std::chrono::seconds(offset.load()); });
    EXPECT_TRUE(db) << db.error().Text();
    return db ? *db : nullptr;
  }
  // Moves the test clock to kT0 + secs.
  void at(int secs) { offset = secs; }

  std::string dir;
  std::string path;
  // Seconds added to kT0, negative ones included. Atomic because inserts ask for the time on
  // whichever thread runs them, and some tests insert from several threads.
  std::atomic<int> offset{0};
};

TEST_F(IndexTest, FreshFileHasSchemaAndPrivateMode) {
  // A mask of 022 alone would let a new file be readable by group and others, so the 0600 below
  // must come from the index itself. The mask belongs to the whole process and is put back before
  // the first ASSERT, which could leave the test early.
  const mode_t oldMask = ::umask(022);
  auto db = open();
  ::umask(oldMask);
  ASSERT_TRUE(db);

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  RawDB raw(path);
  // The filter leaves out what SQLite adds by itself, such as the sequence table behind
  // AUTOINCREMENT and the automatic indexes of UNIQUE constraints.
  EXPECT_EQ(raw.Column("SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"table directory_binding", "index idx_media_hash_size",
                                      "index idx_media_synced_at", "table library_check_problems",
                                      "table library_checks", "table media_items", "table media_summary",
                                      "trigger media_summary_delete", "trigger media_summary_insert",
                                      "trigger media_summary_update"}));
  // WAL mode is recorded in the database file, so a second connection would report it here.
  // "delete" means the file uses the ordinary rollback journal.
  EXPECT_EQ(raw.One("PRAGMA journal_mode"), "delete");
  // Duplicate checks look rows up through an index on (sha256, file_size).
  const std::string plan = raw.One(
      "EXPLAIN QUERY PLAN SELECT device_id, local_asset_id, original_filename, sha256, file_size, media_type, "
      "stored_path, created_at FROM media_items WHERE sha256 = 'x' AND file_size = 1",
      3);
  // Column 3 of EXPLAIN QUERY PLAN is the readable detail text. It starts with SEARCH when an
  // index narrows the rows and with SCAN when the whole table or index is walked.
  EXPECT_TRUE(plan.starts_with("SEARCH media_items USING INDEX")) << plan;
  // The latest sync time is one step down its index, not a scan.
  const std::string latestPlan = raw.One("EXPLAIN QUERY PLAN SELECT MAX(synced_at) FROM media_items", 3);
  EXPECT_TRUE(latestPlan.starts_with("SEARCH media_items USING COVERING INDEX idx_media_synced_at")) << latestPlan;
}

TEST_F(IndexTest, ReopeningChangesNothing) {
  {
    auto db = open();
    ASSERT_TRUE(db->BindDevice("dev-A", "Phone", "tok"));
    ASSERT_TRUE(db->InsertMedia(item(1)));
    ASSERT_TRUE(db->Close());
  }
  const std::string before = ReadAll(path);
  {
    // An hour later, so that any time written during open would differ from the first run. The
    // comparison is byte for byte, and SQLite also raises a change counter in the file header when
    // it commits a change, so even a rewrite of equal values would show.
    at(3600);
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->CountMedia(), 1);
    ASSERT_TRUE(db->Close());
  }
  EXPECT_EQ(ReadAll(path), before);
}

TEST_F(IndexTest, OpenFailures) {
  {
    // The text is much longer than the 100-byte header of a SQLite file, so it is refused for its
    // content and not for being too short.
    std::ofstream out(path);
    for (int i = 0; i < 200; ++i) out << "this is a plain text file, not a database\n";
  }
  auto db = DB::Open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text(), "file is not a database");

  // SQLite can create a missing file but not the directories above it.
  EXPECT_FALSE(DB::Open(dir + "/missing/dir/index.sqlite"));
}

TEST_F(IndexTest, BindingLifecycle) {
  auto db = open();
  EXPECT_FALSE(ok(db->Binding()));
  EXPECT_EQ(db->DeviceToken("dev-A"), "");

  ASSERT_TRUE(db->BindDevice("dev-A", "First name", "token-1"));
  at(60);
  // Binding the same device again succeeds and replaces name, token and time: 60 seconds after
  // 08:30:00 gives the 08:31:00 checked below.
  ASSERT_TRUE(db->BindDevice("dev-A", "Second name", "token-2"));
  auto b = db->Binding();
  // Two questions in one: the first operand says the call succeeded, the second that a binding
  // exists.
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->DeviceID, "dev-A");
  EXPECT_EQ((*b)->DeviceName, "Second name");
  EXPECT_EQ(db->DeviceToken("dev-A"), "token-2");
  RawDB raw(path);
  EXPECT_EQ(raw.Column("SELECT bound_at FROM directory_binding"), std::vector<std::string>{"2024-05-01T08:31:00Z"});

  at(120);
  auto refused = db->BindDevice("dev-B", "Other", "token-B");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrTargetAlreadyBound));
  EXPECT_EQ(refused.error().Text(), "target already bound");
  // The refused call ran at 08:32:00. The row still shows 08:31:00 and the old token, so a refusal
  // writes nothing.
  EXPECT_EQ(raw.One("SELECT device_id || '|' || device_name || '|' || token || '|' || bound_at FROM directory_binding"),
            "dev-A|Second name|token-2|2024-05-01T08:31:00Z");
  EXPECT_EQ(db->DeviceToken("dev-B"), "");
  // Device ids are compared with their case.
  EXPECT_EQ(db->DeviceToken("DEV-A"), "");

  // Once a device is bound, another one gets in only after a reset, which also ends the old token.
  ASSERT_TRUE(db->ResetBinding());
  EXPECT_FALSE(ok(db->Binding()));
  EXPECT_EQ(db->DeviceToken("dev-A"), "");
  ASSERT_TRUE(db->BindDevice("dev-B", "Other", "token-B"));
  EXPECT_EQ(db->DeviceToken("dev-B"), "token-B");
}

TEST_F(IndexTest, InsertOrIgnoreKeepsFirstRow) {
  auto db = open();
  ASSERT_TRUE(db->InsertMedia(item(1)));
  at(10);
  MediaItem again = item(1);
  again.StoredPath = "/target/other.jpg";
  // A duplicate is reported as success, not as an error. The row already there keeps its path and
  // its sync time.
  EXPECT_TRUE(db->InsertMedia(again));
  MediaItem otherSize = item(1);
  // Same digest with size 1002 instead of 1001. Identity is the pair, so this becomes a second
  // row.
  otherSize.FileSize += 1;
  ASSERT_TRUE(db->InsertMedia(otherSize));
  MediaItem bare{.OriginalFilename = "x", .SHA256 = hashOf(2), .FileSize = 0, .MediaType = "imported", .StoredPath = "x"};
  ASSERT_TRUE(db->InsertMedia(bare));

  EXPECT_EQ(db->CountMedia(), 3);
  auto found = db->FindByHash(hashOf(1), 1001);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->StoredPath, "/target/IMG_1.jpg");
  EXPECT_EQ((*found)->LocalAssetID, "asset-1");
  EXPECT_EQ((*found)->CreatedAt, "2024-04-30T10:00:00Z");
  EXPECT_FALSE(ok(db->FindByHash(hashOf(1), 999)));
  EXPECT_FALSE(ok(db->FindByHash(hashOf(3), 1003)));

  RawDB raw(path);
  EXPECT_EQ(raw.Column("SELECT synced_at FROM media_items ORDER BY id"),
            (std::vector<std::string>{"2024-05-01T08:30:00Z", "2024-05-01T08:30:10Z", "2024-05-01T08:30:10Z"}));
  // Empty strings are stored as such, never as NULL.
  EXPECT_EQ(raw.One("SELECT quote(device_id) || quote(local_asset_id) || quote(created_at) FROM media_items "
                    "WHERE media_type = 'imported'"),
            "''''''");
}

TEST_F(IndexTest, DeleteAndClear) {
  auto db = open();
  ASSERT_TRUE(db->BindDevice("dev-A", "Phone", "tok"));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(db->InsertMedia(item(i)));
  ASSERT_TRUE(db->DeleteMediaByHash(hashOf(2), 1002));
  ASSERT_TRUE(db->DeleteMediaByHash(hashOf(3), 1));  // other size: nothing deleted
  EXPECT_EQ(db->CountMedia(), 2);
  EXPECT_FALSE(ok(db->FindByHash(hashOf(2), 1002)));
  ASSERT_TRUE(db->ClearMedia());
  EXPECT_EQ(db->CountMedia(), 0);
  // Clearing the media leaves the device bound.
  EXPECT_TRUE(db->Binding().value().has_value());
}

TEST_F(IndexTest, RecentSyncsLimitsAndOrder) {
  auto db = open();
  for (int i = 0; i < 25; ++i) {
    // Rows 20 to 24 all get 08:30:04, so the order among them comes from the row id alone, newest
    // first.
    at(i / 5);  // five rows per second
    ASSERT_TRUE(db->InsertMedia(item(i)));
  }
  const auto names = [](const std::vector<RecentSync>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.OriginalFilename);
    return out;
  };
  // Zero and negative limits mean the default of 5, and anything above 20 is cut to 20. Of 25 rows
  // the capped list therefore runs from IMG_24 down to IMG_5.
  auto five = db->RecentSyncs(0);
  ASSERT_TRUE(five);
  EXPECT_EQ(names(*five), (std::vector<std::string>{"IMG_24.jpg", "IMG_23.jpg", "IMG_22.jpg", "IMG_21.jpg", "IMG_20.jpg"}));
  EXPECT_EQ(db->RecentSyncs(-7)->size(), 5u);
  EXPECT_EQ(db->RecentSyncs(3)->size(), 3u);
  auto capped = db->RecentSyncs(100);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->size(), 20u);
  EXPECT_EQ(capped->back().OriginalFilename, "IMG_5.jpg");
  const RecentSync& first = capped->front();
  EXPECT_EQ(first.MediaType, "image/jpeg");
  EXPECT_EQ(first.FileSize, 1024);
  EXPECT_EQ(first.CreatedAt, "2024-04-30T10:00:00Z");
  EXPECT_EQ(first.SyncedAt, "2024-05-01T08:30:04Z");

  // The time orders before the row id; a NULL creation time reads as "".
  at(-60);
  // This row has the highest id so far but the earliest time, 08:29:00. Ordering by id would put
  // it near the top; by time it is last of 27 and falls outside the 20 returned.
  ASSERT_TRUE(db->InsertMedia(item(99)));
  RawDB raw(path);
  raw.Exec("INSERT INTO media_items (original_filename, sha256, file_size, media_type, stored_path, synced_at) "
           "VALUES ('tool.jpg', 'ff', 1, 'image/jpeg', 'tool.jpg', '2024-05-01T09:00:00Z')");
  auto rows = db->RecentSyncs(20);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().OriginalFilename, "tool.jpg");
  EXPECT_EQ(rows->front().CreatedAt, "");
  EXPECT_EQ(rows->front().StoredPath, "tool.jpg");
  EXPECT_NE(rows->back().OriginalFilename, "IMG_99.jpg");
}

TEST_F(IndexTest, SyncSummaryCountsByType) {
  auto db = open();
  auto empty = db->SyncSummary();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->TotalCount, 0);
  EXPECT_EQ(empty->PhotoCount, 0);
  EXPECT_EQ(empty->VideoCount, 0);
  EXPECT_EQ(empty->OtherCount, 0);
  EXPECT_EQ(empty->LatestSyncedAt, "");

  // Upper-case types count by their prefix like lower-case ones. "images/x" lacks the slash after
  // "image", so it joins "application/pdf" and "imported" as the third of the others.
  const char* types[] = {"image/jpeg", "IMAGE/HEIC", "video/mp4", "VIDEO/QuickTime", "application/pdf", "imported",
                         "images/x"};
  int n = 0;
  for (const char* t : types) {
    at(n * 7);
    ASSERT_TRUE(db->InsertMedia(item(n++, t)));
  }
  auto s = db->SyncSummary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TotalCount, 7);
  EXPECT_EQ(s->PhotoCount, 2);
  EXPECT_EQ(s->VideoCount, 2);
  EXPECT_EQ(s->OtherCount, 3);
  // The seventh row has n = 6, and 6 * 7 = 42 seconds after 08:30:00.
  EXPECT_EQ(s->LatestSyncedAt, "2024-05-01T08:30:42Z");
  EXPECT_EQ(*s, recount(path));
}

TEST_F(IndexTest, SyncSummaryFollowsEveryWriter) {
  auto db = open();
  auto other = open();  // another pool, as a second process would have
  RawDB raw(path);
  int n = 0;
  // After each kind of write the kept counts equal a recount of every row.
  const auto same = [&] { EXPECT_EQ(ok(db->SyncSummary()), recount(path)); };
  same();
  ASSERT_TRUE(db->InsertMedia(item(n++, "image/jpeg")));
  // The digest and size of item 0 are taken, so no row is added although the type differs.
  // Counting attempts instead of rows would show a video here.
  ASSERT_TRUE(db->InsertMedia(item(0, "video/mp4")));  // ignored: same content
  same();
  ASSERT_TRUE(other->InsertMedia(item(n++, "VIDEO/mp4")));
  ASSERT_TRUE(db->InsertMediaBatch(std::vector<MediaItem>{item(n++, "imported"), item(n++, "Image/PNG")}));
  same();
  EXPECT_EQ(ok(db->SyncSummary()).PhotoCount, 2);
  raw.Exec("DELETE FROM media_items WHERE media_type = 'image/jpeg'");
  // Changing a type in place keeps the total but must move one row from the others to the photos.
  raw.Exec("UPDATE media_items SET media_type = 'image/heic' WHERE media_type = 'imported'");
  same();
  ASSERT_TRUE(db->DeleteMediaByHash(hashOf(1), 1001));
  same();
  // The counts must come down to zero even though the delete names no rows. SQLite skips its quick
  // emptying of a table that has triggers and deletes row by row, so the delete trigger runs for
  // each.
  ASSERT_TRUE(db->ClearMedia());
  same();
  EXPECT_EQ(ok(db->SyncSummary()).TotalCount, 0);
  // A summary row deleted by a tool is counted again.
  ASSERT_TRUE(other->InsertMedia(item(n++, "image/png")));
  // The next SyncSummary finds no row, runs the fill statement once and reads again.
  raw.Exec("DELETE FROM media_summary");
  same();
  // Reads from several threads at once still see the latest rows.
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // One row is left at this point, so any total other than 1 is a stale or partial read.
        // Threads only raise the counter, and it is judged after all of them have joined.
        if (ok(db->SyncSummary()).TotalCount != 1) ++wrong;
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
}

// An index file written before the summary table existed opens, and its
// counts are filled once from its rows.
TEST_F(IndexTest, OlderIndexGetsItsSummaryOnOpen) {
  {
    // Builds the older layout by hand, without the summary table, its triggers or the check
    // tables. The last row inserted carries the oldest date, so the latest sync time has to be the
    // maximum and not that of the highest id.
    RawDB raw(path);
    raw.Exec(
        "CREATE TABLE directory_binding (id INTEGER PRIMARY KEY CHECK (id = 1), device_id TEXT NOT NULL, "
        "device_name TEXT NOT NULL, token TEXT NOT NULL, bound_at TEXT NOT NULL);"
        "CREATE TABLE media_items (id INTEGER PRIMARY KEY AUTOINCREMENT, device_id TEXT, local_asset_id TEXT, "
        "original_filename TEXT NOT NULL, sha256 TEXT NOT NULL, file_size INTEGER NOT NULL, media_type TEXT NOT "
        "NULL, stored_path TEXT NOT NULL, created_at TEXT, synced_at TEXT NOT NULL, UNIQUE(sha256, file_size));"
        "CREATE INDEX idx_media_type_synced_at ON media_items(media_type, synced_at);"
        "INSERT INTO media_items (original_filename, sha256, file_size, media_type, stored_path, synced_at) VALUES "
        "('a', 'a1', 1, 'IMAGE/JPEG', 'a', '2024-01-01T00:00:00Z'), ('b', 'b1', 1, 'video/mp4', 'b', "
        "'2024-01-02T00:00:00Z'), ('c', 'c1', 1, 'imported', 'c', '2024-01-03T00:00:00Z'), ('d', 'd1', 1, "
        "'image/heic', 'd', '2023-12-31T00:00:00Z')");
  }
  auto db = open();
  ASSERT_TRUE(db);
  const SyncSummary want{.TotalCount = 4, .PhotoCount = 2, .VideoCount = 1, .OtherCount = 1,
                         .LatestSyncedAt = "2024-01-03T00:00:00Z"};
  EXPECT_EQ(ok(db->SyncSummary()), want);
  // Shows that the open added the insert trigger too, and not just a one-time count.
  ASSERT_TRUE(db->InsertMedia(item(1, "video/quicktime")));
  EXPECT_EQ(ok(db->SyncSummary()), recount(path));
  RawDB raw(path);
  // Opening also drops the index on type and time that the older layout had.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_media_type_synced_at'"), "0");
  EXPECT_EQ(ok(db->LastLibraryCheck()), std::nullopt);
  EXPECT_EQ(ok(db->UnfinishedLibraryCheck()), std::nullopt);
}

// A bulk load ends with the schema and the counts of row-by-row inserts;
// one that never ends (the process died) is mended by the next open.
TEST_F(IndexTest, BulkLoadKeepsTheSchemaAndTheCounts) {
  const auto schema = [&] {
    RawDB raw(path);
    return raw.Column("SELECT name FROM sqlite_master ORDER BY name");
  };
  auto db = open();
  const auto want = schema();
  ASSERT_TRUE(db->InsertMedia(item(0, "image/png")));
  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finished" : "interrupted");
    ASSERT_TRUE(db->BeginBulkLoad());
    ASSERT_TRUE(db->InsertMediaBatch(std::vector<MediaItem>{item(1, "video/mp4"), item(2, "imported")}));
    // The load began by dropping the insert trigger and the summary row, so this read fills the
    // row from what is there. In the first round that is 3 rows; the next batch adds a fourth that
    // nothing counts. EndBulkLoad must therefore delete the row and count again.
    ok(db->SyncSummary());  // a read in the middle counts what is there
    // Adds item 4 in the finished round and item 3 in the interrupted one. Items 1 and 2 repeat in
    // the second round and are ignored, so the rows at the end are items 0 to 4, the 5 checked
    // last.
    ASSERT_TRUE(db->InsertMediaBatch(std::vector<MediaItem>{item(3 + finish, "IMAGE/JPEG")}));
    if (finish) {
      ASSERT_TRUE(db->EndBulkLoad());
    } else {
      // Closing without EndBulkLoad leaves the file as a process that died would: two indexes and
      // the insert trigger are still dropped.
      ASSERT_TRUE(db->Close());
      RawDB raw(path);
      raw.Exec("DELETE FROM media_summary");  // as the load left it, before the read above mended it
      db = open();
    }
    EXPECT_EQ(schema(), want);
    EXPECT_EQ(ok(db->SyncSummary()), recount(path));
  }
  EXPECT_EQ(ok(db->SyncSummary()).TotalCount, 5);
}

// A check under way is kept apart from the last finished one, survives a
// reopen, and replaces the last one (problems included) when it finishes.
TEST_F(IndexTest, LibraryCheckStateIsKeptAcrossOpens) {
  LibraryCheck done{.StartedAt = "2024-04-01T00:00:00Z", .FinishedAt = "2024-04-01T01:00:00Z", .LastID = 9,
                    .Total = 9, .Intact = 8, .Missing = 1, .Problems = {{"missing", "/t/a.jpg"}}};
  // No FinishedAt: that is what makes this check an unfinished one when it is saved.
  LibraryCheck running{.StartedAt = "2024-05-01T00:00:00Z", .LastID = 4, .Total = 12, .Intact = 3, .Changed = 1};
  // Five problems more than are kept. Each is named by its position, so the last name read back
  // shows that the first ones stay and the surplus at the end is dropped.
  for (std::size_t i = 0; i < kMaxCheckProblems + 5; ++i) running.Problems.push_back({"changed", std::to_string(i)});
  {
    auto db = open();
    ASSERT_TRUE(db->SaveLibraryCheck(done));
    ASSERT_TRUE(db->SaveLibraryCheck(running));
    ASSERT_TRUE(db->Close());
  }
  auto db = open();
  EXPECT_EQ(ok(db->LastLibraryCheck()), done);
  auto kept = ok(db->UnfinishedLibraryCheck());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Problems.size(), kMaxCheckProblems);
  EXPECT_EQ(kept->Problems.back().Name, std::to_string(kMaxCheckProblems - 1));
  running.Problems.resize(kMaxCheckProblems);
  EXPECT_EQ(*kept, running);

  running.FinishedAt = "2024-05-01T02:00:00Z";
  running.Problems.resize(2);
  ASSERT_TRUE(db->SaveLibraryCheck(running));
  EXPECT_EQ(ok(db->LastLibraryCheck()), running);
  EXPECT_EQ(ok(db->UnfinishedLibraryCheck()), std::nullopt);
  RawDB raw(path);
  // Just the two problems of the check that finished last remain. Those of the replaced check and
  // those saved while this one was running are gone.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM library_check_problems"), "2");
}

TEST_F(IndexTest, MediaAfterPagesInIdOrder) {
  auto db = open();
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(db->InsertMedia(item(n)));
  ASSERT_TRUE(db->DeleteMediaByHash(hashOf(1), 1001));
  std::vector<std::string> names;
  std::int64_t after = 0;
  for (;;) {
    // The id passed in is itself excluded, and ids start at 1, so 0 means from the beginning. With
    // id 2 deleted, the pages hold ids 1 and 3, then 4 and 5, then nothing, which ends the loop.
    auto page = ok(db->MediaAfter(after, 2));
    if (page.empty()) break;
    for (const MediaRow& r : page) names.push_back(r.OriginalFilename);
    after = page.back().ID;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"IMG_0.jpg", "IMG_2.jpg", "IMG_3.jpg", "IMG_4.jpg"}));
  const MediaRow first = ok(db->MediaAfter(0, 1)).front();
  EXPECT_EQ(first, (MediaRow{.ID = 1, .OriginalFilename = "IMG_0.jpg", .SHA256 = hashOf(0), .FileSize = 1000,
                             .StoredPath = "/target/IMG_0.jpg"}));
}

TEST_F(IndexTest, BatchCommitsRowsBeforeTheFirstError) {
  auto db = open();
  // The local name hides the helper ok() in this test, which is why lookups below use value(). The
  // third item repeats the first, so three items make two rows.
  const std::vector<MediaItem> ok = {item(1), item(2), item(1)};
  ASSERT_TRUE(db->InsertMediaBatch(ok));
  EXPECT_EQ(db->CountMedia(), 2);
  EXPECT_TRUE(db->InsertMediaBatch({}));

  // A trigger added by another tool makes one insert fail.
  {
    RawDB raw(path);
    // RAISE(ABORT) undoes the failing statement but leaves the transaction open, so the batch can
    // still commit the rows before it.
    raw.Exec("CREATE TRIGGER refuse BEFORE INSERT ON media_items WHEN NEW.original_filename = 'bad' "
             "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  }
  MediaItem bad = item(4);
  bad.OriginalFilename = "bad";
  const std::vector<MediaItem> mixed = {item(3), bad, item(5)};
  auto st = db->InsertMediaBatch(mixed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "refused by trigger");
  EXPECT_TRUE(db->FindByHash(hashOf(3), 1003).value().has_value());
  // Item 5 is valid but comes after the failing one and is not tried.
  EXPECT_FALSE(db->FindByHash(hashOf(5), 1005).value().has_value());
  EXPECT_EQ(db->CountMedia(), 3);
  // The connection is usable again: nothing was left open.
  EXPECT_TRUE(db->InsertMedia(item(6)));
  EXPECT_EQ(db->CountMedia(), 4);
}

// Long batches go in several rows per statement: duplicates inside one
// statement are still ignored, ids follow the order of the items, and a
// failure in the middle of a statement still keeps exactly the rows before
// it, in a bulk load as outside one.
TEST_F(IndexTest, LongBatchKeepsOrderDuplicatesAndRowsBeforeAnError) {
  auto db = open();
  std::vector<MediaItem> rows;
  // 100 items make three statements of 32 rows and four single inserts. The repeats start at
  // position 90, so they fall partly in the third statement and partly among the single ones.
  for (int i = 0; i < 100; ++i) rows.push_back(item(i % 90));  // the last 10 repeat the first
  ASSERT_TRUE(db->BeginBulkLoad());
  ASSERT_TRUE(db->InsertMediaBatch(rows));
  ASSERT_TRUE(db->EndBulkLoad());
  std::vector<std::string> names;
  for (const MediaRow& r : ok(db->MediaAfter(0, 200))) names.push_back(r.OriginalFilename);
  ASSERT_EQ(names.size(), 90u);
  for (int i = 0; i < 90; ++i) EXPECT_EQ(names[static_cast<std::size_t>(i)], item(i).OriginalFilename);
  EXPECT_EQ(ok(db->SyncSummary()), recount(path));

  {
    RawDB raw(path);
    raw.Exec("CREATE TRIGGER refuse BEFORE INSERT ON media_items WHEN NEW.original_filename = 'bad' "
             "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  }
  std::vector<MediaItem> mixed;
  for (int i = 100; i < 180; ++i) mixed.push_back(item(i));
  // Positions 32 to 63 share the second statement. It fails as a whole and is undone, then its
  // items are tried one at a time until this one fails again.
  mixed[45].OriginalFilename = "bad";  // inside the second statement's rows
  mixed[40] = item(5);                 // already there: ignored
  auto st = db->InsertMediaBatch(mixed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "refused by trigger");
  // Positions 0 to 44 are 45 items, less the one at 40 that is already there: 44 new rows.
  EXPECT_EQ(db->CountMedia(), 90 + 44);
  EXPECT_TRUE(db->FindByHash(hashOf(144), 1144).value().has_value());
  EXPECT_FALSE(db->FindByHash(hashOf(146), 1146).value().has_value());
  // Undoing the statement must undo its counting as well. Otherwise the 12 new rows at positions
  // 32 to 44 would be counted twice, once in the failed statement and once in the retry.
  EXPECT_EQ(ok(db->SyncSummary()), recount(path));
}

TEST_F(IndexTest, CallsAfterCloseFail) {
  auto db = open();
  ASSERT_TRUE(db->Close());
  // Closing a second time is no error, while the calls after it are refused.
  EXPECT_TRUE(db->Close());
  auto count = db->CountMedia();
  ASSERT_FALSE(count);
  EXPECT_TRUE(Is(count.error(), ErrClosed));
  EXPECT_FALSE(db->InsertMedia(item(1)));
  EXPECT_FALSE(db->BindDevice("a", "b", "c"));
}

TEST_F(IndexTest, ConcurrentBindingLetsOnlyOneDeviceWin) {
  auto db = open();
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(db->ResetBinding());
    std::barrier start(2);
    Status results[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        const std::string id = t == 0 ? "dev-A" : "dev-B";
        start.arrive_and_wait();
        // Each thread writes only its own slot, and the slots are read after both have joined, so
        // the array needs no lock. The barrier releases the two binds together to make them
        // compete.
        results[t] = db->BindDevice(id, "Phone " + id, "token-" + id);
      });
    }
    for (auto& th : threads) th.join();
    const int wins = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    // Two wins would mean the check for an existing binding and the write are not one step; none
    // would mean the two calls blocked each other.
    ASSERT_EQ(wins, 1) << "round " << round;
    const int loser = results[0] ? 1 : 0;
    EXPECT_TRUE(Is(results[loser].error(), ErrTargetAlreadyBound)) << results[loser].error().Text();
    const std::string winner = loser == 1 ? "dev-A" : "dev-B";
    EXPECT_EQ(db->Binding().value()->DeviceID, winner);
    EXPECT_EQ(db->DeviceToken(winner), "token-" + winner);
  }
}

TEST_F(IndexTest, ConcurrentWritersAndReaders) {
  auto db = open();
  constexpr int kWriters = 4;
  constexpr int kEach = 40;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Writers stay 1000 apart and the extra batch rows lie 500 higher: writer 0 uses 0 to 39
        // plus 509, 519, 529 and 539. No two inserts share content, so each must add a row.
        const int n = w * 1000 + i;
        if (i % 10 == 9) {
          const std::vector<MediaItem> batch = {item(n), item(n + 500)};
          if (!db->InsertMediaBatch(batch)) ++failures;
        } else if (!db->InsertMedia(item(n, w % 2 ? "video/mp4" : "image/png"))) {
          ++failures;
        }
        // A failed lookup and a missing row both count as a failure: what a writer has just stored
        // must be visible to it at once.
        if (!db->FindByHash(hashOf(n), 1000 + n).value_or(std::nullopt)) ++failures;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!done) {
        if (!db->SyncSummary() || !db->RecentSyncs(5) || !db->CountMedia() || !db->Binding()) ++failures;
      }
    });
  }
  // Writers are joined first, because the readers loop until the flag is set and joining them
  // earlier would never return.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(failures.load(), 0);
  // 4 * 40 = 160 rows, plus one extra for each of the 4 batches per writer: 176.
  const std::int64_t total = kWriters * kEach + kWriters * (kEach / 10);
  EXPECT_EQ(db->CountMedia(), total);
  auto s = db->SyncSummary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TotalCount, total);
  EXPECT_EQ(s->PhotoCount + s->VideoCount, total);
}

}  // namespace
}  // namespace tw::index
