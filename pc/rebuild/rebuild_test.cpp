#include "pc/rebuild/rebuild.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/testutil.hpp"
#include "common/text.hpp"
#include "pc/fsys/fault_env.hpp"
#include "pc/rebuild/rebuild_testing.hpp"
#include "pc/storage/fault_testing.hpp"

namespace tw::index {
void PrintTo(const MediaItem& m, std::ostream* os) {
  *os << "{" << m.OriginalFilename << " " << m.SHA256 << " " << m.FileSize << " " << m.MediaType << " "
      << m.StoredPath << " device=\"" << m.DeviceID << "\" asset=\"" << m.LocalAssetID << "\" created=\""
      << m.CreatedAt << "\"}";
}
}  // namespace tw::index

namespace tw::rebuild {
void PrintTo(const Result& r, std::ostream* os) {
  *os << "{scanned " << r.Scanned << ", indexed " << r.Indexed << ", duplicates " << r.DuplicatesSkipped
      << ", hidden " << r.HiddenSkipped << "}";
}

namespace {

using tw::testing::ReadAll;
using tw::testing::WriteFile;

namespace fs = std::filesystem;
using tw::testing::TempDir;



// SHA-256 in one call, independent of the streaming code under test.
std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr), 1);
  return HexEncode(std::span<const std::uint8_t>(md, len));
}

std::string randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::size_t openFds() {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

struct Row {
  index::MediaItem Item;
  std::string SyncedAt;
};

// Every media row in insertion order, read with SQLite directly.
std::vector<Row> readRows(const std::string& dbPath) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "SELECT device_id, local_asset_id, original_filename, sha256, file_size, media_type, "
                               "stored_path, created_at, synced_at FROM media_items ORDER BY id",
                               -1, &st, nullptr),
            SQLITE_OK);
  auto text = [&](int i) {
    const auto* p = sqlite3_column_text(st, i);
    return p == nullptr ? std::string("<NULL>") : std::string(reinterpret_cast<const char*>(p));
  };
  while (sqlite3_step(st) == SQLITE_ROW) {
    rows.push_back({{.DeviceID = text(0),
                     .LocalAssetID = text(1),
                     .OriginalFilename = text(2),
                     .SHA256 = text(3),
                     .FileSize = sqlite3_column_int64(st, 4),
                     .MediaType = text(5),
                     .StoredPath = text(6),
                     .CreatedAt = text(7)},
                    text(8)});
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

std::vector<std::string> rowNames(const std::string& dbPath) {
  std::vector<std::string> names;
  for (const Row& r : readRows(dbPath)) names.push_back(r.Item.OriginalFilename);
  return names;
}

// The names of the indexes on media_items, sorted.
std::vector<std::string> mediaIndexes(const std::string& dbPath) {
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db,
                               "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'media_items' "
                               "AND name NOT LIKE 'sqlite_%' ORDER BY name",
                               -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return names;
}

const std::vector<std::string> kMediaIndexes = {"idx_media_hash_size", "idx_media_synced_at"};

index::MediaItem rebuiltRow(const std::string& target, const std::string& name, const std::string& content) {
  return {.DeviceID = "",
          .LocalAssetID = "",
          .OriginalFilename = name,
          .SHA256 = sha256(content),
          .FileSize = static_cast<std::int64_t>(content.size()),
          .MediaType = "imported",
          .StoredPath = target + "/" + name,
          .CreatedAt = ""};
}

// A target directory with its index inside, as the engine keeps it.
struct Target {
  TempDir Tmp;
  std::string Dir = Tmp.Sub("photos");
  std::string DBPath = Dir + "/.tidewell-index.sqlite";
  std::shared_ptr<index::DB> DB;

  Target() {
    fs::create_directory(Dir);
    auto opened = index::DB::Open(DBPath);
    if (!opened) ADD_FAILURE() << opened.error().Text();
    DB = *opened;
  }
  std::string Path(const std::string& name) const { return Dir + "/" + name; }
};

const RunOptions kOptionTable[] = {
    {.Workers = 1, .BatchSize = 1},
    {.Workers = 2, .BatchSize = 7},
    {.Workers = 2, .BatchSize = 500},
    {.Workers = 8, .BatchSize = 3},
    {},
};

std::string describe(const RunOptions& o) {
  return "workers " + std::to_string(o.Workers) + ", batch " + std::to_string(o.BatchSize);
}

TEST(HashFile, DigestAndByteCountAcrossReadBoundaries) {
  TempDir t;
  const std::size_t sizes[] = {0, 1, kReadSize - 1, kReadSize, kReadSize + 1, 3 * kReadSize + 17};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string content = randomBytes(size, static_cast<std::uint32_t>(size));
    WriteFile(t.Sub("f"), content);
    auto h = HashFile(t.Sub("f"));
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(*h, (FileHash{sha256(content), static_cast<std::int64_t>(size)}));
  }
  WriteFile(t.Sub("abc"), "abc");
  EXPECT_EQ(HashFile(t.Sub("abc"))->SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashFile, RefusesWhatItCannotReadAndLeavesNoDescriptorOpen) {
  TempDir t;
  WriteFile(t.Sub("ok"), "content");
  fs::create_directory(t.Sub("dir"));
  ASSERT_EQ(::mkfifo(t.Sub("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("ok", t.Sub("link").c_str()), 0);

  const std::size_t before = openFds();
  struct Case {
    std::string Name;
    std::string WantText;  // empty: success
    const ErrorKind* Kind;
  } cases[] = {
      {"missing", "open " + t.Sub("missing") + ": no such file or directory", &ErrNotExist},
      {"dir", "open " + t.Sub("dir") + ": not a regular file", &ErrNotRegular},
      {"fifo", "open " + t.Sub("fifo") + ": not a regular file", &ErrNotRegular},  // must not block
      {"ok", "", nullptr},
      {"link", "", nullptr},  // a path given directly is followed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto h = HashFile(t.Sub(c.Name));
    if (c.Kind == nullptr) {
      ASSERT_TRUE(h) << h.error().Text();
      EXPECT_EQ(h->SHA256, sha256("content"));
      continue;
    }
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), c.WantText);
    EXPECT_TRUE(Is(h.error(), *c.Kind));
  }
  EXPECT_EQ(openFds(), before);
}

TEST(Run, CountsHiddenEntriesAndSkipsDirectoriesLinksAndSpecialFiles) {
  Target t;
  WriteFile(t.Path("a.jpg"), "same bytes");
  WriteFile(t.Path("b.jpg"), "same bytes");
  WriteFile(t.Path(".DS_Store"), "finder");
  WriteFile(t.Path(".tidewell-write-test-x1y2z3"), "");
  fs::create_directory(t.Path(".tidewell-tmp"));
  WriteFile(t.Path(".tidewell-tmp/part.jpg"), "spooled");
  fs::create_directory(t.Path("2024"));
  WriteFile(t.Path("2024/c.jpg"), "inside a folder");
  ASSERT_EQ(::symlink("a.jpg", t.Path("link.jpg").c_str()), 0);
  ASSERT_EQ(::symlink(t.Tmp.Sub("outside.jpg").c_str(), t.Path("outside-link.jpg").c_str()), 0);
  WriteFile(t.Tmp.Sub("outside.jpg"), "elsewhere");
  ASSERT_EQ(::symlink("nowhere", t.Path("dangling.jpg").c_str()), 0);
  ASSERT_EQ(::mkfifo(t.Path("pipe").c_str(), 0600), 0);

  for (const RunOptions& o : kOptionTable) {
    SCOPED_TRACE(describe(o));
    auto r = rebuild::Run(t.Dir, *t.DB, o);
    ASSERT_TRUE(r) << r.error().Text();
    // Hidden: .DS_Store, the index, .tidewell-tmp and the write probe.
    EXPECT_EQ(*r, (Result{.Scanned = 2, .Indexed = 1, .DuplicatesSkipped = 1, .HiddenSkipped = 4}));
    const auto rows = readRows(t.DBPath);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Item, rebuiltRow(t.Dir, "a.jpg", "same bytes"));
    EXPECT_TRUE(std::regex_match(rows[0].SyncedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << rows[0].SyncedAt;
  }
}

TEST(Run, FirstNameInByteOrderWinsAmongEqualFiles) {
  struct Case {
    std::vector<std::string> Names;  // all with the same content
    std::string Winner;
  } cases[] = {
      {{"b.jpg", "a.jpg"}, "a.jpg"},
      {{"a.jpg", "B.jpg", "_.jpg"}, "B.jpg"},      // upper case before '_' before lower case
      {{"\xc3\xa9.jpg", "z.jpg"}, "z.jpg"},          // bytes compare unsigned: 0xC3 after 'z'
      {{"IMG_10.jpg", "IMG_9.jpg"}, "IMG_10.jpg"},  // no numeric ordering
      {{"a.jpg", "a.jpg.jpg", "a"}, "a"},           // a prefix sorts first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Winner);
    Target t;
    for (const std::string& n : c.Names) WriteFile(t.Path(n), "identical");
    WriteFile(t.Path("other.bin"), "different");
    auto r = rebuild::Run(t.Dir, *t.DB);
    ASSERT_TRUE(r) << r.error().Text();
    const auto n = static_cast<std::int64_t>(c.Names.size());
    EXPECT_EQ(*r, (Result{.Scanned = n + 1, .Indexed = 2, .DuplicatesSkipped = n - 1, .HiddenSkipped = 1}));
    auto names = rowNames(t.DBPath);
    names.erase(std::remove(names.begin(), names.end(), "other.bin"), names.end());
    EXPECT_EQ(names, std::vector<std::string>{c.Winner});
  }
}

// Hundreds of files created in shuffled order, with many duplicates, empty
// files and files of several reads: rows and counters are those of a pass
// that takes the names one by one in byte order, whatever the number of
// hashing threads and the batch size.
TEST(Run, ManyFilesGiveTheRowsOfAnInOrderPass) {
  std::vector<std::string> contents;
  for (std::uint32_t i = 0; i < 40; ++i) {
    std::size_t size = 100 + i * 37;
    if (i % 13 == 0) size = 0;
    if (i % 17 == 5) size = kReadSize + 1000 * i;
    contents.push_back(randomBytes(size, 1000 + i));
  }
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, std::size_t>> files;  // name, content
  const char* prefixes[] = {"IMG_", "img_", "Z", "_", "\xc3\xa9t\xc3\xa9_", "0", "~"};
  for (int i = 0; i < 300; ++i) {
    files.emplace_back(std::string(prefixes[i % 7]) + std::to_string(rng() % 100000) + "_" + std::to_string(i) +
                           ".jpg",
                       rng() % contents.size());
  }
  std::shuffle(files.begin(), files.end(), rng);

  Target t;
  for (const auto& [name, c] : files) WriteFile(t.Path(name), contents[c]);

  // What the one-by-one pass gives.
  auto sorted = files;
  std::sort(sorted.begin(), sorted.end());
  std::vector<index::MediaItem> want;
  std::set<std::string> seen;  // equal bytes, whichever content slot they came from
  for (const auto& [name, c] : sorted) {
    if (seen.insert(contents[c]).second) want.push_back(rebuiltRow(t.Dir, name, contents[c]));
  }
  const auto distinct = static_cast<std::int64_t>(want.size());
  ASSERT_GT(300 - distinct, 200);

  for (const RunOptions& o : kOptionTable) {
    SCOPED_TRACE(describe(o));
    auto r = rebuild::Run(t.Dir, *t.DB, o);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, (Result{.Scanned = 300, .Indexed = distinct, .DuplicatesSkipped = 300 - distinct,
                          .HiddenSkipped = 1}));
    std::vector<index::MediaItem> got;
    for (const Row& row : readRows(t.DBPath)) got.push_back(row.Item);
    EXPECT_EQ(got, want);
  }
}

TEST(Run, ReplacesEveryRowAndKeepsTheBinding) {
  Target t;
  ASSERT_TRUE(t.DB->BindDevice("phone-1", "My Phone", "token-digest"));
  ASSERT_TRUE(t.DB->InsertMedia({.DeviceID = "phone-1",
                                 .LocalAssetID = "asset-1",
                                 .OriginalFilename = "gone.jpg",
                                 .SHA256 = std::string(64, 'a'),
                                 .FileSize = 10,
                                 .MediaType = "image/jpeg",
                                 .StoredPath = t.Path("gone.jpg"),
                                 .CreatedAt = "2024-05-01T08:30:00Z"}));
  WriteFile(t.Path("here.jpg"), "here");

  WriteFile(t.Path("there.jpg"), "there");

  auto r = rebuild::Run(t.Dir, *t.DB);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(rowNames(t.DBPath), (std::vector<std::string>{"here.jpg", "there.jpg"}));
  // The status counts follow the rebuilt rows (others), and the lookup
  // indexes set aside for the load are back.
  auto s = t.DB->SyncSummary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TotalCount, 2);
  EXPECT_EQ(s->OtherCount, 2);
  EXPECT_EQ(s->PhotoCount, 0);
  EXPECT_EQ(mediaIndexes(t.DBPath), kMediaIndexes);
  auto b = t.DB->Binding();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, (index::Binding{"phone-1", "My Phone"}));
  EXPECT_EQ(t.DB->DeviceToken("phone-1").value_or(""), "token-digest");
}

TEST(Run, EmptyDirectoryCountsNothing) {
  TempDir tmp;
  fs::create_directory(tmp.Sub("empty"));
  auto db = index::DB::Open(tmp.Sub("index.sqlite"));  // kept outside the folder
  ASSERT_TRUE(db);
  auto r = rebuild::Run(tmp.Sub("empty"), **db);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, Result{});
  EXPECT_EQ((*db)->CountMedia().value_or(-1), 0);
}

TEST(Run, UnlistableDirectoryFailsAfterClearingTheRows) {
  Target t;
  ASSERT_TRUE(t.DB->InsertMedia({.OriginalFilename = "old.jpg", .SHA256 = std::string(64, 'b'), .FileSize = 1,
                                 .MediaType = "imported", .StoredPath = "x"}));
  const std::string missing = t.Tmp.Sub("no-such-folder");
  auto r = rebuild::Run(missing, *t.DB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_EQ(t.DB->CountMedia().value_or(-1), 0);
}

// Deleting the old rows comes first: when it fails, that is the error,
// whatever the listing or the files would have given.
TEST(Run, FailureToClearTheRowsComesFirst) {
  Target t;
  WriteFile(t.Path("a.jpg"), "a");
  ASSERT_TRUE(t.DB->Close());
  for (const std::string& dir : {t.Dir, t.Tmp.Sub("no-such-folder")}) {
    SCOPED_TRACE(dir);
    auto r = rebuild::Run(dir, *t.DB);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), index::ErrClosed)) << r.error().Text();
  }
}

// The pass stops at the unreadable file; the rows of the files before it
// are committed, the files after it (hashed ahead or not) leave no row.
TEST(Run, UnreadableFileEndsThePassKeepingTheRowsBeforeIt) {
  for (const RunOptions& o : kOptionTable) {
    SCOPED_TRACE(describe(o));
    Target t;
    WriteFile(t.Path("a.jpg"), "a");
    WriteFile(t.Path("b.jpg"), "b");
    WriteFile(t.Path("b2.jpg"), "b");
    WriteFile(t.Path("c.jpg"), "locked");
    for (int i = 0; i < 50; ++i) WriteFile(t.Path("d" + std::to_string(i) + ".jpg"), "d" + std::to_string(i));
    const testing::ObeyPermissions obey;
    if (!testing::MakeUnreadable(t.Path("c.jpg"))) {
      GTEST_SKIP() << "this process reads files whatever their permission bits; the unreadable-file case "
                      "cannot be set up here";
    }
    auto r = rebuild::Run(t.Dir, *t.DB, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "open " + t.Path("c.jpg") + ": permission denied");
    EXPECT_TRUE(Is(r.error(), ErrPermission));
    EXPECT_EQ(rowNames(t.DBPath), (std::vector<std::string>{"a.jpg", "b.jpg"}));
    EXPECT_EQ(mediaIndexes(t.DBPath), kMediaIndexes);
    EXPECT_EQ(t.DB->SyncSummary().value_or(index::SyncSummary{}).TotalCount, 2);
  }
}

// An insert that fails (here a trigger refuses one row) ends the pass with
// that error; the rows before it stay committed and none after it is written.
TEST(Run, FailedInsertEndsThePassKeepingTheRowsBeforeIt) {
  for (const RunOptions& o : kOptionTable) {
    SCOPED_TRACE(describe(o));
    Target t;
    WriteFile(t.Path("a.jpg"), "a");
    WriteFile(t.Path("b.jpg"), "b");
    WriteFile(t.Path("c.jpg"), "c");
    for (int i = 0; i < 200; ++i) WriteFile(t.Path("d" + std::to_string(i) + ".jpg"), "d" + std::to_string(i));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(t.DBPath.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse_c BEFORE INSERT ON media_items WHEN NEW.original_filename = 'c.jpg' "
                           "BEGIN SELECT RAISE(ABORT, 'row refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    auto r = rebuild::Run(t.Dir, *t.DB, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "row refused");
    EXPECT_EQ(rowNames(t.DBPath), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  }
}

TimePoint localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(999);
}

TEST(BackupCorruptedIndex, MovesTheIndexAndItsJournalToTheStampedName) {
  struct Case {
    TimePoint Now;
    std::string Stamp;
  } cases[] = {
      {localTime(2024, 5, 1, 8, 30, 5), "20240501-083005"},
      {localTime(2023, 12, 31, 23, 59, 59), "20231231-235959"},
      {localTime(2025, 1, 2, 3, 4, 6), "20250102-030406"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Stamp);
    TempDir t;
    const std::string idx = t.Sub(".tidewell-index.sqlite");
    WriteFile(idx, "not a database");
    WriteFile(idx + "-journal", "journal");
    auto b = BackupCorruptedIndex(idx, c.Now);
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(*b, idx + ".bak-" + c.Stamp);
    EXPECT_TRUE(std::regex_match(b->substr(idx.size()), std::regex(R"(\.bak-\d{8}-\d{6})")));
    EXPECT_EQ(ReadAll(*b), "not a database");
    EXPECT_FALSE(fs::exists(idx));
    // The damaged file's journal stays with it, never beside the fresh index.
    EXPECT_FALSE(fs::exists(idx + "-journal"));
    EXPECT_EQ(ReadAll(*b + "-journal"), "journal");
  }
}

TEST(BackupCorruptedIndex, MissingIndexAndTakenNameAreErrors) {
  TempDir t;
  const std::string idx = t.Sub(".tidewell-index.sqlite");
  const TimePoint now = localTime(2024, 5, 1, 8, 30, 5);

  auto missing = BackupCorruptedIndex(idx, now);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "stat " + idx + ": no such file or directory");

  // An older backup under the same name is never replaced.
  WriteFile(idx, "damaged again");
  WriteFile(idx + ".bak-20240501-083005", "first backup");
  auto taken = BackupCorruptedIndex(idx, now);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), ErrExist)) << taken.error().Text();
  EXPECT_EQ(ReadAll(idx), "damaged again");
  EXPECT_EQ(ReadAll(idx + ".bak-20240501-083005"), "first backup");
}

// Every file (at any depth) but the index and its journal, with its digest.
std::map<std::string, std::string> folderContents(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(fsys::kIndexFileName)) continue;
    out[e.path().string()] = e.is_regular_file() ? sha256(ReadAll(e.path().string())) : "dir";
  }
  return out;
}

// A rebuild with one file-system call failing, for every call in turn: the
// failure is reported naming the call (a close, of a descriptor only read
// from, is the one call whose failure changes nothing), the index left
// behind holds only rows of whole files with a summary that agrees with
// them, the folder is untouched, and the next rebuild gives the full result.
TEST(Run, EveryFailedCallIsReportedAndTheNextPassGivesTheFullResult) {
  const std::string large = randomBytes(kReadSize + 10, 1);  // two reads
  auto fill = [&](const Target& t) {
    WriteFile(t.Path("a.jpg"), "photo a");
    WriteFile(t.Path("b.jpg"), large);
    WriteFile(t.Path("c.jpg"), "photo a");                       // same as a.jpg
    WriteFile(t.Path("d.mov"), "");
    WriteFile(t.Path(".hidden"), "h");
    fs::create_directory(t.Path("sub"));
    WriteFile(t.Path("sub/e.jpg"), "photo e");  // below the top level: not read
  };
  // The names of the rows, each checked against the whole file it names.
  auto wholeRows = [](index::DB& db) {
    std::vector<std::string> names;
    auto rows = db.MediaAfter(0, 100);
    if (!rows) ADD_FAILURE() << rows.error().Text();
    for (const auto& row : rows.value_or(std::vector<index::MediaRow>{})) {
      EXPECT_EQ(row.FileSize, static_cast<std::int64_t>(fs::file_size(row.StoredPath))) << row.StoredPath;
      EXPECT_EQ(row.SHA256, sha256(ReadAll(row.StoredPath))) << row.StoredPath;
      names.push_back(row.OriginalFilename);
    }
    return names;
  };
  const RunOptions opts{.Workers = 2, .BatchSize = 2};
  Result want;
  {
    Target t;
    fill(t);
    auto r = rebuild::Run(t.Dir, *t.DB, opts);
    ASSERT_TRUE(r) << r.error().Text();
    want = *r;
    ASSERT_EQ(want, (Result{.Scanned = 4, .Indexed = 3, .DuplicatesSkipped = 1, .HiddenSkipped = 2}));
  }
  for (int n = 1;; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    Target t;
    fill(t);
    const auto before = folderContents(t.Dir);
    fsys::FaultEnv env;
    env.FailCall(n, EIO);
    auto r = rebuild::Run(t.Dir, *t.DB, opts, env);
    const std::string failed = env.FailedCall();
    if (!env.Fired()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, want);
      EXPECT_GT(n, 10);
      break;
    }
    if (failed.starts_with("close ")) {
      EXPECT_TRUE(r) << failed;
    } else {
      ASSERT_FALSE(r) << failed;
      EXPECT_EQ(r.error().Text(), failed + ": input/output error");
    }
    EXPECT_EQ(folderContents(t.Dir), before);

    auto reopened = index::DB::Open(t.DBPath);
    ASSERT_TRUE(reopened) << reopened.error().Text();
    const auto rowsBefore = wholeRows(**reopened);
    auto summary = (*reopened)->SyncSummary();
    ASSERT_TRUE(summary) << summary.error().Text();
    EXPECT_EQ(summary->TotalCount, static_cast<std::int64_t>(rowsBefore.size()));
    EXPECT_EQ(summary->OtherCount, static_cast<std::int64_t>(rowsBefore.size()));

    auto again = rebuild::Run(t.Dir, **reopened, opts);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*again, want);
    EXPECT_EQ(wholeRows(**reopened), (std::vector<std::string>{"a.jpg", "b.jpg", "d.mov"}));
  }
}

// A damaged index moved aside with one file-system call failing, for every
// call in turn, then the rebuild that follows it: the damaged file is never
// lost, and the index that comes out matches the folder.
TEST(BackupCorruptedIndex, EveryFailedCallLosesNothingAndTheRebuildThenServes) {
  const TimePoint now = localTime(2024, 5, 1, 8, 30, 5);
  for (int n = 1;; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    TempDir t;
    const std::string idx = t.Sub(".tidewell-index.sqlite");
    const std::string bak = idx + ".bak-20240501-083005";
    WriteFile(idx, "not a database");
    WriteFile(idx + "-journal", "journal");
    WriteFile(t.Sub("a.jpg"), "photo a");
    WriteFile(t.Sub("b.jpg"), "photo b");
    fsys::FaultEnv env;
    env.FailCall(n, EIO);
    auto b = BackupCorruptedIndex(idx, now, env);
    const bool fired = env.Fired();
    const std::string failed = env.FailedCall();
    if (!b) {
      EXPECT_EQ(b.error().Text(), failed + ": input/output error");
      EXPECT_EQ(ReadAll(idx), "not a database");  // still where it was
      EXPECT_FALSE(fs::exists(bak));
      env.FailCall(0, 0);
      b = BackupCorruptedIndex(idx, now, env);  // the next attempt
    }
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(ReadAll(bak), "not a database");
    // A journal that could not follow stays: harmless beside a fresh index.
    EXPECT_EQ(fs::exists(bak + "-journal") ? ReadAll(bak + "-journal") : ReadAll(idx + "-journal"), "journal");

    auto db = index::DB::Open(idx);
    ASSERT_TRUE(db) << db.error().Text();
    auto res = rebuild::Run(t.Path(), **db);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->Indexed, 2);
    EXPECT_EQ(storage::testing::LibraryProblems(t.Path(), **db), std::vector<std::string>{}) << failed;
    if (!fired) {
      EXPECT_GT(n, 3);
      break;
    }
  }
}

}  // namespace
}  // namespace tw::rebuild
