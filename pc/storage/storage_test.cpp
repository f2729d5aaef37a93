/*
 * Runs the store against a temporary folder and an SQLite index file, with free space, sleeping
 * and the clock supplied by the fixture. Table tests cover the helpers that check requests and
 * build names; most others take an Incoming from Receive, call Describe and Write in either order,
 * and end with Finish. Describing first streams the content to a temporary file, while writing
 * first spools it, in memory up to a limit and then on disk. An error from an early step is
 * remembered and comes back from Finish. Tests then compare the folder, the temporary area and the
 * index rows with what Finish answered.
 */
#include "pc/storage/storage.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/testutil.hpp"
#include "common/text.hpp"
#include "pc/storage/detail.hpp"

namespace tw::storage {
namespace {

using tw::testing::ReadAll;
using tw::testing::WriteFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2024-05-01T08:30:00Z
constexpr std::int64_t kCreatedEpoch = 1714552200;
// The fixed clock gives temporary files a predictable name when the request ID cannot be used: the
// seconds and the nanoseconds together read 1714552200123456789, the number that the TempName
// tests expect.
const TimePoint kNow = TimePoint{std::chrono::seconds(1714552200) + std::chrono::nanoseconds(123456789)};

// EVP_Digest sets len to the digest's 32 bytes, so the span leaves out the unused rest of the
// larger buffer and the result has 64 digits. They must come out in lower case, because
// ValidateRequest refuses upper case.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexEncode(std::span<const std::uint8_t>(md, len));
}



// Hash and size both come from content, so the request is truthful only if the same content is
// sent. Tests of bad content pass one string here and write another. CreatedAt is empty, which
// leaves the file's modification time alone until a test sets it.
SaveRequest request(const std::string& name, std::string_view content) {
  return SaveRequest{
      .DeviceID = "dev-A",
      .LocalAssetID = "asset-1",
      .OriginalFilename = name,
      .MediaType = "image/heic",
      .SHA256 = sha256Hex(content),
      .CreatedAt = "",
      .FileSize = static_cast<std::int64_t>(content.size()),
  };
}

// Writes content in pieces of up to 1 MiB, stopping at the first error.
void writeAll(Incoming& in, std::string_view content) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  // Empty content makes no Write call at all.
  for (std::size_t off = 0; off < content.size(); off += kPiece) {
    // The error can be dropped here because the Incoming keeps it and Finish returns it again.
    if (!in.Write(content.substr(off, kPiece))) return;
  }
}

// A plain connection to the test's own index file.
class RawDB {
 public:
  // EXPECT is needed because a fatal ASSERT cannot be used in a constructor. SQLite normally hands
  // out a handle even when opening fails, so the destructor closes it in either case.
  explicit RawDB(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~RawDB() { sqlite3_close(db_); }
  // A copy would share the handle, and both destructors would close it.
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;
  // On failure SQLite allocates the message in err, which the caller must release, so it is
  // printed first and freed afterwards. Freeing null on success does nothing.
  void Exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }
  // Ordering by id keeps comparisons with an expected list stable. The text pointer from SQLite is
  // valid only until the next step, so each path is copied into a string at once.
  std::vector<std::string> StoredPaths() {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT stored_path FROM media_items ORDER BY id", -1, &s, nullptr), SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// GoogleTest builds a new fixture for each TEST_F, so every such test starts with its own folder,
// an empty index and no recorded sleeps. The service's hooks capture this and read the members
// below, which lets a test change the free space or the sleep behaviour between two calls.
class StorageTest : public ::testing::Test {
 protected:
  StorageTest() {
    // The folder has to exist before the index is opened, since the index file lies inside it.
    fs::create_directory(target);
    auto opened = index::DB::Open(indexPath);
    EXPECT_TRUE(opened.has_value());
    db = *opened;
    svc.emplace(target, db,
                ServiceOptions{
                    .Space = [this](const std::string& path) -> Result<std::uint64_t> {
                      EXPECT_EQ(path, target);
                      // A set spaceError makes the lookup itself fail, which is a different case
                      // from a low freeBytes: the first reaches the caller as its own error, the
                      // second as insufficient space.
                      if (spaceError) return Fail(*spaceError);
                      return freeBytes.load();
                    },
                    .Sleep =
                        [this](std::chrono::milliseconds d) {
                          // Saves on several threads share this hook, so the list is guarded. No
                          // time really passes. onSleep runs with the lock held and gets the
                          // number of waits so far, so it must not lock mu or cause another sleep.
                          std::lock_guard lock(mu);
                          sleeps.push_back(d);
                          if (onSleep) onSleep(sleeps.size());
                        },
                    .Clock = [] { return kNow; },
                });
  }

  // Described before its content: streamed.
  Result<SaveResult> save(const SaveRequest& req, std::string_view content, std::string_view requestID = "req-1",
                          SaveResult* filled = nullptr) {
    Incoming in = svc->Receive(requestID);
    std::ignore = in.Describe(req);  // a failed start is also Finish's answer
    writeAll(in, content);
    // When filled is given, Finish also writes the result there, which matters when it returns an
    // error although the file was stored; InsertFailingFourTimesKeepsFile relies on that.
    return in.Finish(filled);
  }

  // Described after its content: spooled.
  Result<SaveResult> saveSpooled(const SaveRequest& req, std::string_view content,
                                 std::string_view requestID = "req-1") {
    Incoming in = svc->Receive(requestID);
    writeAll(in, content);
    // After content has been written, Describe reports success even for a request that will be
    // refused, so its result tells nothing about the save. The checks happen in Finish.
    std::ignore = in.Describe(req);
    return in.Finish();
  }

  // Saves content under the requested name; it must be stored, whole, as stored.
  void expectStoredAs(const std::string& requested, const std::string& stored, const std::string& content) {
    auto got = save(request(requested, content), content);
    // A failed ASSERT leaves this helper only. The calling test goes on with its next step.
    ASSERT_TRUE(got.has_value()) << requested << ": " << got.error().Text();
    EXPECT_EQ(got->StoredFilename, stored);
    EXPECT_EQ(got->StoredPath, target + "/" + stored);
    EXPECT_EQ(ReadAll(target + "/" + stored), content);
  }

  // Names in the temporary area.
  std::vector<std::string> tempFiles() const {
    std::vector<std::string> out;
    // With an error code the iterator over a missing directory is simply empty instead of
    // throwing. Tests depend on this, because the temporary area does not exist until a save first
    // needs it.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(target + "/.tidewell-tmp", ec)) out.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted before tests compare them.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Names of received files: everything but the index and the temporary area.
  std::vector<std::string> storedFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(target)) {
      const std::string n = e.path().filename();
      // The prefix includes the dash. A file stored as .tidewell.x or under an escaped name such
      // as _.tidewell-tmp is therefore still listed, while SQLite's own side files are left out.
      if (n.starts_with(".tidewell-")) continue;
      out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The order of these members matters. target is built from tmp and indexPath from target, and
  // destruction runs backwards: the service goes first, while the lock, the lists and the database
  // that it uses still exist, and tmp goes last.
  testing::TempDir tmp;
  std::string target = tmp.Sub("target");
  std::string indexPath = target + "/.tidewell-index.sqlite";
  std::shared_ptr<index::DB> db;
  // 1 TiB by default, so space is no concern unless a test lowers it. It is atomic because saves
  // on other threads read it through the hook.
  std::atomic<std::uint64_t> freeBytes = std::uint64_t{1} << 40;
  std::optional<Error> spaceError;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void(std::size_t)> onSleep;
  // Optional because the service can be built only after the constructor has made the folder and
  // opened the index.
  std::optional<Service> svc;
};

// ---------------------------------------------------------------------------
// Validation

TEST(ValidateRequest, ChecksInOrder) {
  // Each case spoils this valid request. Where a case spoils two fields, the expected error shows
  // which check comes first: hash, size, name, media type, asset ID, then creation time.
  const SaveRequest good = request("IMG_0001.HEIC", "hello");
  struct Case {
    const char* Name;
    std::function<void(SaveRequest&)> Change;
    const ErrorKind* Want;  // nullptr: valid
  };
  // Pairs such as 100 and 101 or 200 and 201 pin the limits as inclusive. The strings with a NUL
  // need their length spelled out, as with 6 for a NUL followed by x.jpg, because a plain literal
  // would end at the NUL.
  const Case cases[] = {
      {"valid", [](SaveRequest&) {}, nullptr},
      {"sha upper case", [](SaveRequest& r) { r.SHA256 = "ABCDEF" + r.SHA256.substr(6); }, &ErrInvalidSHA256},
      {"sha 63 digits", [](SaveRequest& r) { r.SHA256.pop_back(); }, &ErrInvalidSHA256},
      {"sha not hex", [](SaveRequest& r) { r.SHA256[0] = 'g'; }, &ErrInvalidSHA256},
      {"sha before size", [](SaveRequest& r) { r.SHA256.clear(); r.FileSize = 0; }, &ErrInvalidSHA256},
      {"size 0", [](SaveRequest& r) { r.FileSize = 0; }, &ErrInvalidFileSize},
      {"size negative, before name", [](SaveRequest& r) { r.FileSize = -1; r.OriginalFilename = ""; }, &ErrInvalidFileSize},
      {"empty name", [](SaveRequest& r) { r.OriginalFilename = ""; }, &ErrInvalidFilename},
      {"slash", [](SaveRequest& r) { r.OriginalFilename = "a/b.jpg"; }, &ErrInvalidFilename},
      {"backslash", [](SaveRequest& r) { r.OriginalFilename = "a\\b.jpg"; }, &ErrInvalidFilename},
      {"name before media type", [](SaveRequest& r) { r.OriginalFilename = "/"; r.MediaType = ""; }, &ErrInvalidFilename},
      // A NUL would cut the name short for the file system; other controls
      // and invalid UTF-8 could not come back unchanged in a reply.
      {"NUL first", [](SaveRequest& r) { r.OriginalFilename = std::string("\0x.jpg", 6); }, &ErrInvalidFilename},
      {"NUL inside", [](SaveRequest& r) { r.OriginalFilename = std::string("ok\0hidden.jpg", 13); }, &ErrInvalidFilename},
      {"line feed", [](SaveRequest& r) { r.OriginalFilename = "a\nb.jpg"; }, &ErrInvalidFilename},
      {"escape", [](SaveRequest& r) { r.OriginalFilename = "\x1b[31m.jpg"; }, &ErrInvalidFilename},
      {"delete", [](SaveRequest& r) { r.OriginalFilename = "a\x7f.jpg"; }, &ErrInvalidFilename},
      {"C1 next line", [](SaveRequest& r) { r.OriginalFilename = "a\xc2\x85.jpg"; }, &ErrInvalidFilename},
      {"invalid UTF-8", [](SaveRequest& r) { r.OriginalFilename = "\xff.jpg"; }, &ErrInvalidFilename},
      {"truncated UTF-8", [](SaveRequest& r) { r.OriginalFilename = "IMG\xe5\x86"; }, &ErrInvalidFilename},
      {"letters and emoji", [](SaveRequest& r) { r.OriginalFilename = "Été 写真 \xf0\x9f\x93\xb7 (1).HEIC"; }, nullptr},
      {"empty media type", [](SaveRequest& r) { r.MediaType = ""; }, &ErrInvalidMediaType},
      {"media type 100", [](SaveRequest& r) { r.MediaType = std::string(100, 'x'); }, nullptr},
      {"media type 101", [](SaveRequest& r) { r.MediaType = std::string(101, 'x'); }, &ErrInvalidMediaType},
      {"asset id 200", [](SaveRequest& r) { r.LocalAssetID = std::string(200, 'a'); }, nullptr},
      {"asset id 201", [](SaveRequest& r) { r.LocalAssetID = std::string(201, 'a'); }, &ErrInvalidLocalAssetID},
      {"asset before created_at", [](SaveRequest& r) { r.LocalAssetID = std::string(201, 'a'); r.CreatedAt = "x"; }, &ErrInvalidLocalAssetID},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    SaveRequest r = good;
    c.Change(r);
    auto got = ValidateRequest(r);
    if (c.Want == nullptr) {
      // GoogleTest evaluates the streamed message only when the check fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(got.has_value()) << c.Name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.Name;
      EXPECT_TRUE(Is(got.error(), *c.Want)) << c.Name << ": " << got.error().Text();
      // The text must equal that of the error kind, so validation may not add details such as the
      // offending value.
      EXPECT_EQ(got.error().Text(), c.Want->Text) << c.Name;
    }
  }
}

// Apart from the empty string, one 20-character form is accepted: date, capital T, time to the
// second, capital Z. Equivalent spellings such as +00:00 or a zero fraction are refused too.
TEST(ValidateRequest, CreatedAtOnlyCanonicalUTC) {
  struct Case {
    const char* Value;
    bool Ok;
  };
  // Dates have to exist in the calendar. 2000 is a leap year because 400 divides it, while 1900 is
  // not, so the same 29 February passes in one and fails in the other. The case with +024 catches
  // a number parser that would accept a sign, and second 60 is refused.
  const Case cases[] = {
      {"", true},
      {"2024-05-01T08:30:00Z", true},
      {"2024-02-29T23:59:59Z", true},
      {"2000-02-29T00:00:00Z", true},
      {"0000-01-01T00:00:00Z", true},
      {"2024-05-01T08:30:00.000Z", false},
      {"2024-05-01T08:30:00+08:00", false},
      {"2024-05-01T08:30:00+00:00", false},
      {"2024-04-31T08:30:00Z", false},
      {"2023-02-29T08:30:00Z", false},
      {"1900-02-29T08:30:00Z", false},
      {"2024-13-01T08:30:00Z", false},
      {"2024-00-01T08:30:00Z", false},
      {"2024-05-00T08:30:00Z", false},
      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T08:60:00Z", false},
      {"2024-05-01T08:30:60Z", false},
      {"2024-05-01t08:30:00Z", false},
      {"2024-05-01T08:30:00z", false},
      {"2024-05-01 08:30:00Z", false},
      {"2024-5-01T08:30:00Z", false},
      {"+024-05-01T08:30:00Z", false},
      {"2024-05-01T08:30:00", false},
      {"2024-05-01", false},
  };
  for (const auto& c : cases) {
    SaveRequest r = request("a.jpg", "x");
    r.CreatedAt = c.Value;
    auto got = ValidateRequest(r);
    EXPECT_EQ(got.has_value(), c.Ok) << c.Value;
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrInvalidCreatedAt)) << c.Value;
    }
  }
  // The result counts seconds since 1970: 2024-05-01 is day 19844, and 19844 * 86400 plus 30600
  // for 08:30 gives 1714552200. The next line fixes the zero point.
  EXPECT_EQ(detail::parseCreatedAt("2024-05-01T08:30:00Z"), kCreatedEpoch);
  EXPECT_EQ(detail::parseCreatedAt("1970-01-01T00:00:00Z"), 0);
}

// The number goes in front of the last dot, so archive.tar.gz becomes archive.tar-2.gz. A name
// that starts with its only dot has an empty stem, which gives -1.hidden, and the two dots split
// into a stem and an extension of one dot each, hence .-2. with the number between them.
TEST(ConflictName, Examples) {
  struct Case {
    const char* Name;
    std::int64_t N;
    const char* Want;
  };
  const Case cases[] = {
      {"IMG_0001.HEIC", 1, "IMG_0001-1.HEIC"}, {"archive.tar.gz", 2, "archive.tar-2.gz"},
      {"README", 3, "README-3"},               {".hidden", 1, "-1.hidden"},
      {".", 1, "-1."},                         {"..", 2, ".-2."},
      {"a.", 12, "a-12."},
  };
  for (const auto& c : cases) EXPECT_EQ(conflictName(c.Name, c.N), c.Want) << c.Name;
}

TEST(ConflictName, ShortenedToFitKeepingExtensionAndWholeCharacters) {
  // 125 characters of two bytes make 250 bytes, so adding a.jpg below reaches exactly 255.
  std::string e125;
  for (int i = 0; i < 125; ++i) e125 += "\xc3\xa9";  // é, two bytes
  // The whole name must fit in 255 bytes. With -1.jpg taking 6, the stem keeps 249; with
  // -10000.jpg taking 10, it keeps 245. In the two-byte case 249 would split a character, so 248
  // bytes stay and the name ends up one byte below the limit. In the last two cases -1 takes 2
  // bytes and leaves 253 for the extension: its dot and 252 letters.
  const struct {
    std::string Name;
    std::int64_t N;
    std::string Want;
  } cases[] = {
      {std::string(251, 'a') + ".jpg", 1, std::string(249, 'a') + "-1.jpg"},
      {std::string(251, 'a') + ".jpg", 10000, std::string(245, 'a') + "-10000.jpg"},
      // 249 bytes would end inside a character: 248.
      {e125 + "a.jpg", 1, e125.substr(0, 248) + "-1.jpg"},
      // No stem to shorten: the extension is cut from its end.
      {"." + std::string(254, 'x'), 1, "-1." + std::string(252, 'x')},
      {"a." + std::string(253, 'x'), 1, "-1." + std::string(252, 'x')},
  };
  for (const auto& c : cases) {
    const std::string got = conflictName(c.Name, c.N);
    EXPECT_EQ(got, c.Want) << c.Name.size() << " " << c.N;
    EXPECT_LE(got.size(), kMaxNameBytes);
  }
}

// An unusable ID is replaced as a whole by the clock's nanoseconds, not repaired. That covers an
// empty ID, one with slashes, one with a NUL, and one longer than 200 bytes; exactly 200 is still
// used.
TEST(TempName, RequestIDOrTime) {
  const std::string ns = "1714552200123456789.upload";
  EXPECT_EQ(detail::tempName("req_0123", kNow), "req_0123.upload");
  EXPECT_EQ(detail::tempName("", kNow), ns);
  EXPECT_EQ(detail::tempName("../../etc/x", kNow), ns);
  EXPECT_EQ(detail::tempName(std::string("a\0b", 3), kNow), ns);
  EXPECT_EQ(detail::tempName(std::string(200, 'r'), kNow), std::string(200, 'r') + ".upload");
  EXPECT_EQ(detail::tempName(std::string(201, 'r'), kNow), ns);
}

// ---------------------------------------------------------------------------
// Saves described before their content

TEST_F(StorageTest, SavesFileAndRow) {
  SaveRequest req = request("IMG_0001.HEIC", "photo bytes");
  req.CreatedAt = "2024-05-01T08:30:00Z";
  auto got = save(req, "photo bytes");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The fields are status, stored path, stored name, hash and size; "photo bytes" has 11 bytes.
  EXPECT_EQ(*got, (SaveResult{"saved", target + "/IMG_0001.HEIC", "IMG_0001.HEIC", req.SHA256, 11}));
  EXPECT_EQ(ReadAll(got->StoredPath), "photo bytes");

  struct stat st{};
  ASSERT_EQ(::stat(got->StoredPath.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permission bits together with the
  // set-ID and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, kCreatedEpoch);
  ASSERT_EQ(::stat((target + "/.tidewell-tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(tempFiles().empty());

  auto row = db->FindByHash(req.SHA256, 11);
  // Two layers are checked: the outer result fails when the query fails, and the inner optional is
  // empty when no row matches. Only then may the row be read through two dereferences.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, (index::MediaItem{"dev-A", "asset-1", "IMG_0001.HEIC", req.SHA256, 11, "image/heic",
                                     target + "/IMG_0001.HEIC", "2024-05-01T08:30:00Z"}));
}

TEST_F(StorageTest, WithoutCreatedAtModificationTimeIsNow) {
  auto got = save(request("a.jpg", "abc"), "abc");
  ASSERT_TRUE(got.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(got->StoredPath.c_str(), &st), 0);
  // This time comes from the system and not from the fixture's clock, which stands still in 2024.
  // The comparison therefore uses the real time, with a minute's tolerance for slow runs.
  EXPECT_NEAR(static_cast<double>(st.st_mtim.tv_sec), static_cast<double>(::time(nullptr)), 60.0);
}

TEST_F(StorageTest, InvalidRequestTouchesNothing) {
  SaveRequest req = request("a.jpg", "abc");
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : req.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Incoming in = svc->Receive("req-1");
  EXPECT_TRUE(Is(in.Describe(req).error(), ErrInvalidSHA256));
  // The refusal sticks: Write and the first Finish repeat the error of Describe. That Finish uses
  // up the object, so a second one answers ErrFinished instead.
  EXPECT_TRUE(Is(in.Write(std::string_view("abc")).error(), ErrInvalidSHA256));
  auto got = in.Finish();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrInvalidSHA256));
  // The temporary area is created by the first save that needs a file in it, so its absence shows
  // that the request was refused before any disk work.
  EXPECT_FALSE(fs::exists(target + "/.tidewell-tmp"));
  EXPECT_TRUE(Is(in.Finish().error(), ErrFinished));

  // Spooled content meets the same check, and never reaches a file either.
  auto spooled = saveSpooled(req, "abc");
  EXPECT_TRUE(Is(spooled.error(), ErrInvalidSHA256));
  EXPECT_FALSE(fs::exists(target + "/.tidewell-tmp"));
}

TEST_F(StorageTest, DuplicateSkippedWithoutKeepingItsBytesEvenOnFullDisk) {
  ASSERT_TRUE(save(request("IMG_0001.HEIC", "same"), "same").has_value());
  // With no room at all, the save can succeed only if a duplicate needs no space.
  freeBytes = 0;
  Incoming in = svc->Receive("req-2");
  // The requested name differs on purpose: hash and size decide what a duplicate is, and the name
  // plays no part.
  ASSERT_TRUE(in.Describe(request("other-name.HEIC", "same")).has_value());
  EXPECT_TRUE(in.Skipped());
  ASSERT_TRUE(in.Write(std::string_view("same")).has_value());
  EXPECT_EQ(in.TempPath(), "");
  EXPECT_TRUE(tempFiles().empty());
  auto got = in.Finish();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The answer names the file stored by the earlier save, not the name that this request asked
  // for.
  EXPECT_EQ(*got, (SaveResult{"skipped", target + "/IMG_0001.HEIC", "IMG_0001.HEIC", sha256Hex("same"), 4}));
  EXPECT_EQ(storedFiles(), std::vector<std::string>{"IMG_0001.HEIC"});
}

TEST_F(StorageTest, StaleRowHealedAndSavedAgain) {
  const SaveRequest req = request("IMG_0001.HEIC", "gone");
  ASSERT_TRUE(save(req, "gone").has_value());
  // The file disappears behind the store's back, so the index row now points at nothing. Such a
  // row must not count as a duplicate, or the content could not be stored again.
  fs::remove(target + "/IMG_0001.HEIC");

  // Exists heals the row ...
  auto ex = svc->Exists(req.SHA256, req.FileSize);
  ASSERT_TRUE(ex.has_value());
  EXPECT_EQ(*ex, ExistsResult{});
  EXPECT_FALSE(db->FindByHash(req.SHA256, req.FileSize).value().has_value());

  // ... and so does Save, which then stores the content again.
  ASSERT_TRUE(save(req, "gone").has_value());
  fs::remove(target + "/IMG_0001.HEIC");
  auto again = save(req, "gone");
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->Status, "saved");
  EXPECT_EQ(again->StoredFilename, "IMG_0001.HEIC");
  // A single row shows that the stale one was removed rather than joined by a second. Having no
  // row for the old path also leaves the original name free for reuse.
  EXPECT_EQ(RawDB(indexPath).StoredPaths(), std::vector<std::string>{target + "/IMG_0001.HEIC"});
  EXPECT_EQ(*svc->Exists(req.SHA256, req.FileSize), (ExistsResult{true, "IMG_0001.HEIC"}));
}

TEST_F(StorageTest, ExistsChecksHashAndSize) {
  EXPECT_TRUE(Is(svc->Exists(std::string(64, 'A'), 1).error(), ErrInvalidSHA256));
  EXPECT_TRUE(Is(svc->Exists(std::string(64, 'a'), 0).error(), ErrInvalidFileSize));
  EXPECT_EQ(*svc->Exists(std::string(64, 'a'), 1), ExistsResult{});
  ASSERT_TRUE(save(request("x.png", "png"), "png").has_value());
  EXPECT_EQ(*svc->Exists(sha256Hex("png"), 3), (ExistsResult{true, "x.png"}));
  // The size belongs to the key: the same hash with 4 instead of 3 bytes finds nothing.
  EXPECT_EQ(*svc->Exists(sha256Hex("png"), 4), ExistsResult{});
}

TEST_F(StorageTest, SameNameDifferentContentGetsConflictNames) {
  for (const char* content : {"one", "two", "three"}) {
    auto got = save(request("IMG_0001.HEIC", content), content);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
  }
  // The dash sorts before the dot, so the numbered names come ahead of the plain one although they
  // were stored later.
  EXPECT_EQ(storedFiles(), (std::vector<std::string>{"IMG_0001-1.HEIC", "IMG_0001-2.HEIC", "IMG_0001.HEIC"}));
  EXPECT_EQ(ReadAll(target + "/IMG_0001.HEIC"), "one");
  EXPECT_EQ(ReadAll(target + "/IMG_0001-1.HEIC"), "two");
  EXPECT_EQ(ReadAll(target + "/IMG_0001-2.HEIC"), "three");
}

TEST_F(StorageTest, DotNamesNeverResolveToDirectories) {
  // Every folder already has entries for one dot and two dots, namely itself and its parent.
  // Neither can be used as a file name, so the save has to end up at the first conflict name.
  auto dot = save(request(".", "dot"), "dot");
  ASSERT_TRUE(dot.has_value()) << dot.error().Text();
  EXPECT_EQ(dot->StoredFilename, "-1.");
  auto dotdot = save(request("..", "dotdot"), "dotdot");
  ASSERT_TRUE(dotdot.has_value()) << dotdot.error().Text();
  EXPECT_EQ(dotdot->StoredFilename, ".-1.");
  EXPECT_EQ(dotdot->StoredPath, target + "/.-1.");
  EXPECT_EQ(ReadAll(target + "/.-1."), "dotdot");
  EXPECT_EQ(storedFiles(), (std::vector<std::string>{"-1.", ".-1."}));
}

// A stored name never exceeds what the file system takes: the same long
// name again, its reserved form, or a name longer than that from the start.
TEST_F(StorageTest, LongNamesAreShortenedToFit) {
  const std::string name255 = std::string(251, 'a') + ".jpg";
  // The prefix has 10 bytes, so this name has 10 + 241 + 4 = 255. Escaping puts an underscore in
  // front and makes 256, so one byte of the stem has to go; with -1 added, two more go.
  const std::string reserved255 = ".tidewell-" + std::string(241, 'r') + ".jpg";
  const struct {
    std::string Requested;
    std::string Stored;
  } cases[] = {
      {name255, name255},
      {name255, std::string(249, 'a') + "-1.jpg"},
      {name255, std::string(249, 'a') + "-2.jpg"},
      {reserved255, "_" + reserved255.substr(0, 250) + ".jpg"},
      {reserved255, "_" + reserved255.substr(0, 248) + "-1.jpg"},
      {std::string(300, 'b') + ".png", std::string(251, 'b') + ".png"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The number makes every content different. Equal content would be skipped as a duplicate and
    // would not ask for a new name.
    const std::string content = "long " + std::to_string(i++);
    expectStoredAs(c.Requested, c.Stored, content);
    auto row = db->FindByHash(sha256Hex(content), static_cast<std::int64_t>(content.size()));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->OriginalFilename, c.Requested);  // the index keeps the name as sent
  }
}

// Every candidate taken: a clear error after a bounded search, nothing left
// behind. A NUL, should one reach the search, fails at once.
TEST_F(StorageTest, NameSearchIsBounded) {
  WriteFile(target + "/x.jpg", "");
  // The plain name is the first candidate and the numbers start at 1, so files up to
  // kMaxNameCandidates - 1 use up exactly as many candidates as the search may try.
  for (std::int64_t n = 1; n < kMaxNameCandidates; ++n) WriteFile(target + "/x-" + std::to_string(n) + ".jpg", "");
  auto got = save(request("x.jpg", "new"), "new");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "no available filename for x.jpg");
  EXPECT_EQ(tempFiles(), std::vector<std::string>{});
  EXPECT_FALSE(db->FindByHash(sha256Hex("new"), 3).value());

  // Calls the search directly, because ValidateRequest would refuse this name before a save got
  // that far. The length 7 keeps the NUL and the y behind it in the string.
  auto nul = detail::nextAvailableFilename(fsys::Real(), target, std::string("x.jpg\0y", 7));
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(Is(nul.error(), ErrInvalidFilename));
}

TEST_F(StorageTest, DanglingSymlinkCountsAsTaken) {
  fs::create_symlink(target + "/nowhere", target + "/IMG.JPG");
  auto got = save(request("IMG.JPG", "data"), "data");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->StoredFilename, "IMG-1.JPG");
  // The link must be neither replaced nor followed. Writing through it would have created the file
  // it points to, which the next line rules out.
  EXPECT_TRUE(fs::is_symlink(target + "/IMG.JPG"));
  EXPECT_FALSE(fs::exists(target + "/nowhere"));
}

TEST_F(StorageTest, FreeSpaceMustCoverDeclaredSizeAndReserve) {
  // Exactly the content and the reserve: the limit is inclusive, so this fits. The next request
  // declares one byte more against the same free space and is refused.
  freeBytes = 5 + kSpaceReserve;
  ASSERT_TRUE(save(request("a.bin", "12345"), "12345").has_value());
  freeBytes = 5 + kSpaceReserve;
  auto got = save(request("b.bin", "123456"), "123456");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "insufficient space");
  // A lookup that fails must refuse the save, with its own error and not with the one for a full
  // disk.
  spaceError = Error::Sys("statvfs", target, EIO);
  auto failed = save(request("c.bin", "1"), "1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "statvfs " + target + ": input/output error");
  EXPECT_EQ(storedFiles(), std::vector<std::string>{"a.bin"});
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(StorageTest, StreamAsksForRoomAgainAsItGrows) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string content(20 * kMiB, 'g');
  Incoming up = svc->Receive("req-1");
  // The start passes because the fixture's default space is ample. Only a later question about
  // space can notice the drop below.
  ASSERT_TRUE(up.Describe(request("big.mov", content)).has_value());
  const std::string_view piece = std::string_view(content).substr(0, 4 * kMiB);
  ASSERT_TRUE(up.Write(piece).has_value());
  ASSERT_TRUE(up.Write(piece).has_value());
  // Another writer took the space meanwhile: past 8 MiB the remaining 12 MiB
  // and the reserve no longer fit.
  freeBytes = 12 * kMiB + kSpaceReserve - 1;
  auto w = up.Write(piece);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(Is(w.error(), ErrInsufficientSpace));
  // The temporary file is gone as soon as Write fails, without waiting for Finish, so a slow
  // caller does not keep space occupied on a full disk.
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_TRUE(Is(up.Finish().error(), ErrInsufficientSpace));
  EXPECT_TRUE(storedFiles().empty());
}

TEST_F(StorageTest, SpoolAsksForRoomBeforeAndWhileOnDisk) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string memory(kSpoolMemoryLimit, 'm');
  const std::string piece(9 * kMiB, 'p');
  {
    // The expected size does not fit: refused before any file exists.
    Incoming spool = svc->Receive("req-e", {.ExpectedBytes = 100 * kMiB});
    // One byte less than the expected size and the reserve, so the first write that would leave
    // memory must fail.
    freeBytes = 100 * kMiB + kSpaceReserve - 1;
    ASSERT_TRUE(spool.Write(memory).has_value());  // memory asks for nothing
    auto w = spool.Write(piece);
    EXPECT_TRUE(Is(w.error(), ErrInsufficientSpace));
    EXPECT_EQ(spool.TempPath(), "");
    EXPECT_TRUE(tempFiles().empty());
    // Describe still succeeds after the failed write. The stored error comes out of Finish.
    ASSERT_TRUE(spool.Describe(request("e.bin", memory + piece)).has_value());
    EXPECT_TRUE(Is(spool.Finish().error(), ErrInsufficientSpace));
  }
  {
    // Size unknown: room for what is there and one step more, then again
    // every step as the file grows.
    Incoming spool = svc->Receive("req-u");
    // Going to disk with the memory's content and 1 MiB more asks for that and one step of 8 MiB,
    // which is exactly what is free here. The file then holds 1 MiB past the memory limit with
    // room granted up to 9 MiB past it, so the 9 MiB piece that follows goes beyond the grant and
    // makes the spool ask again.
    freeBytes = kSpoolMemoryLimit + 9 * kMiB + kSpaceReserve;
    ASSERT_TRUE(spool.Write(memory).has_value());
    ASSERT_TRUE(spool.Write(std::string_view(piece).substr(0, kMiB)).has_value());
    ASSERT_NE(spool.TempPath(), "");
    freeBytes = 17 * kMiB + kSpaceReserve - 1;  // 9 MiB and one step
    auto w = spool.Write(piece);
    EXPECT_TRUE(Is(w.error(), ErrInsufficientSpace));
    EXPECT_TRUE(tempFiles().empty());
  }
  {
    // An expected size that the content outgrows counts for nothing.
    Incoming spool = svc->Receive("req-l", {.ExpectedBytes = 1});
    freeBytes = kSpoolMemoryLimit + piece.size() + kSpaceReserve;  // no room for a step more
    ASSERT_TRUE(spool.Write(memory).has_value());
    EXPECT_TRUE(Is(spool.Write(piece).error(), ErrInsufficientSpace));
    EXPECT_TRUE(tempFiles().empty());
  }
  EXPECT_TRUE(storedFiles().empty());
}

TEST_F(StorageTest, ReservedNamesAreStoredUnderAnEscapedName) {
  // The order of the cases matters. The first request comes back as the seventh, finds its escaped
  // name taken and gets the number before the last dot. The plain .tidewell.x is allowed, but its
  // conflict name .tidewell-1.x starts with the reserved prefix, so that candidate is escaped as
  // well.
  const struct {
    const char* Requested;
    const char* Stored;
  } cases[] = {
      {".tidewell-index.sqlite-journal", "_.tidewell-index.sqlite-journal"},
      {".tidewell-index.sqlite-wal", "_.tidewell-index.sqlite-wal"},
      {".TideWell-Index.SQLite-SHM", "_.TideWell-Index.SQLite-SHM"},  // case-insensitive volumes
      {".tidewell-index.sqlite", "_.tidewell-index.sqlite"},
      {".tidewell-index.sqlite.bak-20240501-083000", "_.tidewell-index.sqlite.bak-20240501-083000"},
      {".tidewell-tmp", "_.tidewell-tmp"},
      {".tidewell-index.sqlite-journal", "_.tidewell-index-1.sqlite-journal"},  // taken: a conflict name
      {".tidewell.x", ".tidewell.x"},     // not reserved itself...
      {".tidewell.x", "_.tidewell-1.x"},  // ...but its conflict name is
  };
  int i = 0;
  for (const auto& c : cases) expectStoredAs(c.Requested, c.Stored, "not a journal " + std::to_string(i++));
  EXPECT_FALSE(fs::exists(target + "/.tidewell-index.sqlite-journal"));
  EXPECT_FALSE(fs::exists(target + "/.tidewell-index.sqlite-wal"));
  EXPECT_TRUE(fs::is_regular_file(indexPath));
  // The index opens as before and knows every file by the name it was sent.
  auto again = index::DB::Open(indexPath);
  ASSERT_TRUE(again.has_value());
  // The count shows that no request was mistaken for a duplicate and that the index file survived
  // them all.
  EXPECT_EQ((*again)->CountMedia().value(), static_cast<std::int64_t>(std::size(cases)));
  auto row = (*again)->FindByHash(sha256Hex("not a journal 0"), 15);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->OriginalFilename, ".tidewell-index.sqlite-journal");
}

TEST_F(StorageTest, SweepRemovesStaleTempFilesButNotThoseInUse) {
  const std::string area = target + "/.tidewell-tmp";
  fs::create_directories(area);
  // Sets both access and modification time to h hours ago by the system clock. The flag makes it
  // act on a symbolic link itself and not on its target.
  const auto age = [&](const std::string& p, std::chrono::hours h) {
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - h);
    const struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  WriteFile(area + "/stale.upload", "x");
  age(area + "/stale.upload", std::chrono::hours(25));
  WriteFile(area + "/fresh.upload", "x");
  age(area + "/fresh.upload", std::chrono::hours(23));
  // A file that is not an upload stays however old it is: this one is 100 hours old and must still
  // be listed after the sweep.
  WriteFile(area + "/engine.lock", "1\n");
  age(area + "/engine.lock", std::chrono::hours(100));
  // A save that has been stalled for more than a day is still in use.
  Incoming slow = svc->Receive("req-1");
  ASSERT_TRUE(slow.Describe(request("slow.mov", "slow content")).has_value());
  ASSERT_TRUE(slow.Write(std::string_view("slow")).has_value());
  // Ageing has to come after the write, because writing sets the modification time to the present
  // again.
  age(slow.TempPath(), std::chrono::hours(30));

  // The limit of 24 hours lies an hour away from both the 23-hour and the 25-hour file, so a slow
  // run does not change the outcome. It uses the system clock, as age does, since the fixture's
  // clock is fixed.
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24);
  auto swept = svc->SweepTemp(cutoff);
  ASSERT_TRUE(swept.has_value()) << swept.error().Text();
  EXPECT_EQ(*swept, 1);
  EXPECT_EQ(tempFiles(), (std::vector<std::string>{"engine.lock", "fresh.upload", "req-1.upload"}));

  // Writing goes on in the same temporary file, which would not end up under the final name if the
  // sweep had removed it.
  ASSERT_TRUE(slow.Write(std::string_view(" content")).has_value());
  auto got = slow.Finish();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(ReadAll(target + "/slow.mov"), "slow content");

  // Once a save is over its name is no longer protected.
  WriteFile(area + "/req-1.upload", "left");
  age(area + "/req-1.upload", std::chrono::hours(25));
  EXPECT_EQ(svc->SweepTemp(cutoff).value(), 1);
  EXPECT_EQ(tempFiles(), (std::vector<std::string>{"engine.lock", "fresh.upload"}));
}

TEST_F(StorageTest, BadContentLeavesNothing) {
  struct Case {
    const char* Name;
    std::string Declared;
    std::string Sent;
    std::string WantText;
  };
  // In the first two cases the hash is wrong as well, so their answer shows that the size is
  // judged before the hash. The last case keeps the length and changes one letter's case, which
  // only the hash can tell.
  const Case cases[] = {
      {"one byte too long", "abcdef", "abcdefg", "size mismatch"},
      {"one byte short", "abcdef", "abcde", "size mismatch"},
      {"same length, other bytes", "abcdef", "abcdeF", "hash mismatch"},
  };
  for (const auto& c : cases) {
    auto got = save(request("x.jpg", c.Declared), c.Sent);
    ASSERT_FALSE(got.has_value()) << c.Name;
    EXPECT_EQ(got.error().Text(), c.WantText) << c.Name;
    EXPECT_TRUE(tempFiles().empty()) << c.Name;
    EXPECT_TRUE(storedFiles().empty()) << c.Name;
    EXPECT_TRUE(RawDB(indexPath).StoredPaths().empty()) << c.Name;
  }
}

TEST_F(StorageTest, RequestIDWithSlashUsesTimeName) {
  Incoming in = svc->Receive("x/../../escape");
  ASSERT_TRUE(in.Describe(request("a.jpg", "abc")).has_value());
  EXPECT_EQ(in.TempPath(), target + "/.tidewell-tmp/1714552200123456789.upload");
  EXPECT_EQ(tempFiles(), std::vector<std::string>{"1714552200123456789.upload"});
  ASSERT_TRUE(in.Write(std::string_view("abc")).has_value());
  auto got = in.Finish();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(ReadAll(target + "/a.jpg"), "abc");
  EXPECT_TRUE(tempFiles().empty());
}

// ---------------------------------------------------------------------------
// Index retries

TEST_F(StorageTest, InsertRetriedAfterWaits) {
  RawDB raw(indexPath);
  // The trigger makes each insert fail while lookups still work, so the save gets through its
  // duplicate check and stores the file before the index refuses the row.
  raw.Exec("CREATE TRIGGER refuse BEFORE INSERT ON media_items BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The fourth attempt finds the index writable again.
  onSleep = [&](std::size_t n) {
    // n counts the waits. The third wait follows the third failed attempt, so dropping the trigger
    // here lets the fourth insert succeed.
    if (n == 3) raw.Exec("DROP TRIGGER refuse;");
  };
  auto got = save(request("a.jpg", "abc"), "abc");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Status, "saved");
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{100ms, 300ms, 1000ms}));
  EXPECT_EQ(raw.StoredPaths(), std::vector<std::string>{target + "/a.jpg"});
}

TEST_F(StorageTest, InsertFailingFourTimesKeepsFile) {
  RawDB raw(indexPath);
  raw.Exec("CREATE TRIGGER refuse BEFORE INSERT ON media_items BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  SaveResult filled;
  auto got = save(request("a.jpg", "abc"), "abc", "req-1", &filled);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrIndexWriteFailed));
  EXPECT_EQ(got.error().Text(), "index write failed after saving file");
  // The caller gets both an error and a filled result: the content is safely stored under this
  // name, and only the row is missing.
  EXPECT_EQ(filled, (SaveResult{"saved", target + "/a.jpg", "a.jpg", sha256Hex("abc"), 3}));
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{100ms, 300ms, 1000ms}));
  // The file is kept after the last failed insert, since it is complete and checked, and deleting
  // it would lose the photo. Only the temporary file is gone.
  EXPECT_EQ(ReadAll(target + "/a.jpg"), "abc");
  EXPECT_TRUE(raw.StoredPaths().empty());
  EXPECT_TRUE(tempFiles().empty());
}

// ---------------------------------------------------------------------------
// An incoming file's life

TEST_F(StorageTest, IncomingLifecycle) {
  // 300007 bytes, so the loop below writes three pieces of 100000 and a last one of 7.
  const std::string content(3 * 100000 + 7, 'q');
  for (const bool described : {true, false}) {
    // Destroyed without finishing: the temporary file goes, streamed or
    // spooled (past the memory limit).
    const std::string big(kSpoolMemoryLimit + 1, 'b');
    // Declared inside the loop body, so it is destroyed at the end of each round. The spooled
    // round therefore starts with an empty temporary area, and the count of one holds for it too.
    Incoming in = svc->Receive("req-1");
    if (described) {
      ASSERT_TRUE(in.Describe(request("v.mov", big)).has_value());
    }
    ASSERT_TRUE(in.Write(big).has_value());
    EXPECT_EQ(tempFiles().size(), 1u) << described;
  }
  EXPECT_TRUE(tempFiles().empty());

  Incoming up = svc->Receive("req-1");
  ASSERT_TRUE(up.Describe(request("v.mov", content)).has_value());
  EXPECT_FALSE(up.Skipped());
  for (std::size_t off = 0; off < content.size(); off += 100000) {
    ASSERT_TRUE(up.Write(std::string_view(content).substr(off, 100000)).has_value());
  }
  EXPECT_EQ(up.BytesReceived(), static_cast<std::int64_t>(content.size()));
  auto got = up.Finish();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(ReadAll(target + "/v.mov"), content);
  // Finish uses the object up even when it succeeds, and every later call answers ErrFinished.
  EXPECT_TRUE(Is(up.Write(std::string_view("x")).error(), ErrFinished));
  EXPECT_TRUE(Is(up.Describe(request("v.mov", content)).error(), ErrFinished));
  EXPECT_TRUE(Is(up.Finish().error(), ErrFinished));

  // Finishing without a description is refused, and the spool goes.
  Incoming nameless = svc->Receive("req-1");
  ASSERT_TRUE(nameless.Write(std::string_view("abc")).has_value());
  EXPECT_FALSE(nameless.Finish().has_value());
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(StorageTest, LateDescriptionTakesLateOptionalFields) {
  SaveRequest early = request("a.jpg", "abc");
  early.LocalAssetID = "";
  SaveRequest full = early;
  full.LocalAssetID = "asset-late";
  full.CreatedAt = "2024-05-01T08:30:00Z";
  SaveRequest changed = full;
  changed.OriginalFilename = "b.jpg";
  SaveRequest badTime = full;
  badTime.CreatedAt = "2024-05-01T08:30:00+08:00";
  const struct {
    const char* Name;
    const SaveRequest& Late;
    bool Saved;
  } cases[] = {{"bad created_at", badTime, false}, {"name changed", changed, false}, {"late fields", full, true}};
  // The two refused cases must come before the good one. Once the content is stored, later rounds
  // would meet it as a duplicate and no longer test the late fields of a new save.
  for (const auto& c : cases) {
    Incoming up = svc->Receive("req-1");
    ASSERT_TRUE(up.Describe(early).has_value());
    ASSERT_TRUE(up.Write(std::string_view("abc")).has_value());
    ASSERT_TRUE(up.Describe(c.Late).has_value());  // checked at Finish
    auto got = up.Finish();
    ASSERT_EQ(got.has_value(), c.Saved) << c.Name;
    EXPECT_TRUE(tempFiles().empty()) << c.Name;
    if (!c.Saved) continue;
    EXPECT_EQ(got->StoredFilename, "a.jpg");
  }
  EXPECT_EQ(storedFiles(), std::vector<std::string>{"a.jpg"});
  auto row = db->FindByHash(early.SHA256, 3);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->LocalAssetID, "asset-late");
  EXPECT_EQ((*row)->CreatedAt, "2024-05-01T08:30:00Z");
  struct stat st{};
  ASSERT_EQ(::stat((target + "/a.jpg").c_str(), &st), 0);
  // The time arrived after the content had been written, so it has to be applied to the file at
  // Finish and not when the temporary file is created.
  EXPECT_EQ(st.st_mtim.tv_sec, kCreatedEpoch);
}

// Finish answers for whatever the start gave, and an invalid late field
// refuses the save first, even when the content is a duplicate or the start
// failed.
TEST_F(StorageTest, FinishChecksTheWholeDescriptionBeforeEveryAnswer) {
  ASSERT_TRUE(save(request("stored.jpg", "stored"), "stored").has_value());

  // Content another save holds, waited for with a cancelled token: the start fails.
  Incoming busy = svc->Receive("req-busy");
  ASSERT_TRUE(busy.Describe(request("busy.jpg", "busy")).has_value());
  CancelSource stop;
  // Cancelling beforehand affects only a save that has to wait. The first two cases find their
  // content free or already stored and start normally; the third needs the content held by busy
  // and fails at once.
  stop.Cancel();

  const struct {
    std::string Name;
    SaveRequest Early;
    std::string Content;
    std::string WantStored;  // "" when the start's error is the answer
  } cases[] = {
      {"streamed", request("new.jpg", "new"), "new", "new.jpg"},
      {"duplicate", request("again.jpg", "stored"), "stored", "stored.jpg"},
      {"start failed", request("other.jpg", "busy"), "busy", ""},
  };
  for (const auto& c : cases) {
    // The invalid round has to come first. It must store nothing, so that the valid round of the
    // streamed case still finds new content and answers saved.
    for (const bool lateValid : {false, true}) {
      Incoming in = svc->Receive("req-1", {.Cancel = stop.Token()});
      const auto started = in.Describe(c.Early);
      EXPECT_EQ(in.Cancelled(), !c.WantStored.size()) << c.Name;
      EXPECT_EQ(started.has_value(), !in.Cancelled()) << c.Name;
      std::ignore = in.Write(c.Content);
      SaveRequest full = c.Early;
      // 30 February has the right form but does not exist, so only the calendar check can refuse
      // it.
      full.CreatedAt = lateValid ? "2024-05-01T08:30:00Z" : "2024-02-30T08:30:00Z";
      ASSERT_TRUE(in.Describe(full).has_value());
      auto got = in.Finish();
      if (!lateValid) {
        ASSERT_FALSE(got.has_value()) << c.Name;
        EXPECT_TRUE(Is(got.error(), ErrInvalidCreatedAt)) << c.Name << ": " << got.error().Text();
      } else if (c.WantStored.empty()) {
        ASSERT_FALSE(got.has_value()) << c.Name;
        EXPECT_TRUE(Is(got.error(), ErrCancelled)) << c.Name << ": " << got.error().Text();
      } else {
        ASSERT_TRUE(got.has_value()) << c.Name << ": " << got.error().Text();
        EXPECT_EQ(got->StoredFilename, c.WantStored) << c.Name;
        EXPECT_EQ(got->Status, c.WantStored == "stored.jpg" ? "skipped" : "saved") << c.Name;
      }
    }
  }
  busy = svc->Receive("req-none");  // the held save goes
  EXPECT_EQ(storedFiles(), (std::vector<std::string>{"new.jpg", "stored.jpg"}));
  EXPECT_EQ(db->FindByHash(sha256Hex("new"), 3).value()->CreatedAt, "2024-05-01T08:30:00Z");
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(StorageTest, StreamPastDeclaredSizeIsCountedNotKept) {
  Incoming up = svc->Receive("req-1");
  ASSERT_TRUE(up.Describe(request("a.bin", "1234")).has_value());
  ASSERT_TRUE(up.Write(std::string_view("123")).has_value());
  ASSERT_TRUE(up.Write(std::string_view("4567890")).has_value());
  EXPECT_EQ(up.BytesReceived(), 10);
  // Of the second piece's 7 bytes only the first still fits the declared 4, so the file stops
  // growing there while the counter goes on to 10. Write reports no error, and Finish sees the
  // mismatch from the count.
  EXPECT_EQ(fs::file_size(up.TempPath()), 4u);
  auto got = up.Finish();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrSizeMismatch));
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_TRUE(storedFiles().empty());
}

TEST_F(StorageTest, SameRequestIDGetsDistinctTempFiles) {
  // A file left by an earlier run under the plain name is not touched.
  fs::create_directory(target + "/.tidewell-tmp");
  WriteFile(target + "/.tidewell-tmp/req-7.upload", "left over");

  Incoming a = svc->Receive("req-7");
  Incoming b = svc->Receive("req-7");
  ASSERT_TRUE(a.Describe(request("a.jpg", "first")).has_value());
  ASSERT_TRUE(b.Describe(request("b.jpg", "second")).has_value());
  // The leftover file occupies the plain name, so the two saves take -1 and -2 in the order in
  // which they were described.
  EXPECT_EQ(a.TempPath(), target + "/.tidewell-tmp/req-7-1.upload");
  EXPECT_EQ(b.TempPath(), target + "/.tidewell-tmp/req-7-2.upload");
  // Writing in the opposite order would mix up the contents if both saves shared a file.
  ASSERT_TRUE(b.Write(std::string_view("second")).has_value());
  ASSERT_TRUE(a.Write(std::string_view("first")).has_value());
  ASSERT_TRUE(a.Finish().has_value());
  ASSERT_TRUE(b.Finish().has_value());
  EXPECT_EQ(ReadAll(target + "/a.jpg"), "first");
  EXPECT_EQ(ReadAll(target + "/b.jpg"), "second");
  EXPECT_EQ(ReadAll(target + "/.tidewell-tmp/req-7.upload"), "left over");
}

// ---------------------------------------------------------------------------
// Concurrency

TEST_F(StorageTest, SecondSaveOfSameContentWaitsAndSkips) {
  const std::string content = "same content";
  Incoming first = svc->Receive("r1");
  ASSERT_TRUE(first.Describe(request("a.jpg", content)).has_value());

  std::atomic<bool> returned = false;
  auto second = std::async(std::launch::async, [&] {
    Incoming in = svc->Receive("r2");
    const bool started = in.Describe(request("b.jpg", content)).has_value();
    returned = true;
    EXPECT_TRUE(started);
    EXPECT_TRUE(in.Skipped());
    return in.Finish();
  });
  std::this_thread::sleep_for(100ms);
  // Describe on the other thread must still be waiting, because the first save holds this content.
  // The pause gives it time to return wrongly; a slow machine cannot make this check fail.
  EXPECT_FALSE(returned.load());

  ASSERT_TRUE(first.Write(content).has_value());
  auto saved = first.Finish();
  ASSERT_TRUE(saved.has_value());
  auto skipped = second.get();
  ASSERT_TRUE(skipped.has_value()) << skipped.error().Text();
  EXPECT_EQ(skipped->Status, "skipped");
  EXPECT_EQ(skipped->StoredFilename, "a.jpg");
  EXPECT_EQ(storedFiles(), std::vector<std::string>{"a.jpg"});
}

TEST_F(StorageTest, FailedOrAbandonedFirstSaveLetsSecondGoOn) {
  const std::string content = "content";
  for (const bool abandon : {false, true}) {
    // Optional, so that reset can destroy an unfinished save in the middle of the test.
    std::optional<Incoming> first = svc->Receive("r1");
    ASSERT_TRUE(first->Describe(request("a.jpg", content)).has_value());
    auto second = std::async(std::launch::async, [&] {
      Incoming in = svc->Receive("r2");
      // An ASSERT would not compile in this lambda, because it returns a value.
      EXPECT_TRUE(in.Describe(request("b.jpg", content)).has_value());
      // The second save is not skipped and has its own temporary file, so it took over. It is then
      // dropped unfinished, which leaves the content free for the next round and the folder empty.
      return !in.Skipped() && !in.TempPath().empty();
    });
    std::this_thread::sleep_for(50ms);
    if (abandon) {
      first.reset();
    } else {
      // Same length but other letters, so the size check passes and the save fails on the hash.
      ASSERT_TRUE(first->Write(std::string_view("CONTENT")).has_value());
      EXPECT_TRUE(Is(first->Finish().error(), ErrHashMismatch));
    }
    EXPECT_TRUE(second.get()) << "abandon=" << abandon;
  }
  EXPECT_TRUE(tempFiles().empty());
  EXPECT_TRUE(storedFiles().empty());
}

TEST_F(StorageTest, AWaitForTheSameContentEndsWhenCancelled) {
  const std::string content = "content";
  Incoming first = svc->Receive("r1");
  ASSERT_TRUE(first.Describe(request("a.jpg", content)).has_value());
  CancelSource stop;
  auto streamed = std::async(std::launch::async, [&] {
    Incoming in = svc->Receive("r2", {.Cancel = stop.Token()});
    EXPECT_TRUE(Is(in.Describe(request("b.jpg", content)).error(), ErrCancelled));
    EXPECT_TRUE(in.Cancelled());
    return in.Finish();
  });
  auto spooled = std::async(std::launch::async, [&] {
    Incoming in = svc->Receive("r3", {.Cancel = stop.Token()});
    EXPECT_TRUE(in.Write(content).has_value());
    // A spooled save does not wait in Describe, which succeeds here. Its wait comes in Finish, and
    // so does the cancellation, whereas the streamed save above is already stopped in Describe.
    EXPECT_TRUE(in.Describe(request("c.jpg", content)).has_value());
    return in.Finish();
  });
  EXPECT_EQ(streamed.wait_for(200ms), std::future_status::timeout);  // both wait for the first save
  stop.Cancel();
  ASSERT_EQ(streamed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(streamed.get().error(), ErrCancelled));
  EXPECT_TRUE(Is(spooled.get().error(), ErrCancelled));
  // The save they waited for is not disturbed.
  ASSERT_TRUE(first.Write(content).has_value());
  // A cancelled waiter gives up only its own place. The save that holds the content keeps its hold
  // and its temporary file.
  EXPECT_EQ(first.Finish().value().StoredFilename, "a.jpg");
  EXPECT_EQ(storedFiles(), std::vector<std::string>{"a.jpg"});
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(StorageTest, ConcurrentSavesOfSameContentStoreOneFile) {
  constexpr int kThreads = 4;
  const std::string content(200000, 'z');
  std::barrier start(kThreads);
  std::vector<std::future<Result<SaveResult>>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      // The barrier releases all threads together, so that their saves overlap instead of running
      // one after another.
      start.arrive_and_wait();
      return save(request("IMG_" + std::to_string(i) + ".JPG", content), content, "");
    }));
  }
  std::multiset<std::string> statuses;
  for (auto& f : results) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    statuses.insert(r->Status);
  }
  // Which thread wins is left open, so the test counts the answers and does not look at their
  // order.
  EXPECT_EQ(statuses.count("saved"), 1u);
  EXPECT_EQ(statuses.count("skipped"), static_cast<std::size_t>(kThreads - 1));
  EXPECT_EQ(storedFiles().size(), 1u);
  EXPECT_EQ(RawDB(indexPath).StoredPaths().size(), 1u);
}

TEST_F(StorageTest, ConcurrentSavesUnderOneNameReplaceNothing) {
  constexpr int kThreads = 6;
  // This file is not in the index, so it can be protected only by checking the folder itself.
  WriteFile(target + "/IMG.JPG", "already here");
  std::barrier start(kThreads);
  std::vector<std::future<Result<SaveResult>>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      const std::string content = "content " + std::to_string(i);
      start.arrive_and_wait();
      // Name and request ID are the same for all threads while the contents differ. They compete
      // for temporary names as well as for stored names, and none may wait for or skip another.
      return save(request("IMG.JPG", content), content, "same-id");
    }));
  }
  std::set<std::string> names;
  for (int i = 0; i < kThreads; ++i) {
    auto r = results[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Status, "saved");
    // The futures are read in starting order, so result i must lead to content i. A mix-up of
    // temporary files would show here.
    EXPECT_EQ(ReadAll(r->StoredPath), "content " + std::to_string(i));
    names.insert(r->StoredFilename);
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kThreads));
  EXPECT_FALSE(names.contains("IMG.JPG"));
  EXPECT_EQ(ReadAll(target + "/IMG.JPG"), "already here");
  EXPECT_TRUE(tempFiles().empty());
}

TEST(PlaceUnderFreeName, NameTakenAfterCheckIsSkipped) {
  testing::TempDir dir;
  WriteFile(dir.Sub("tmp.upload"), "mine");
  std::vector<std::string> tried;
  // The callback runs between the check that a candidate is free and the attempt to place the file
  // there. Creating the file at that moment makes the placing step itself meet a taken name, which
  // it must treat as a reason to try the next one and not overwrite.
  auto got = detail::placeUnderFreeName(fsys::Real(), dir.Path(), "IMG.JPG", dir.Sub("tmp.upload"),
                                        [&](const std::string& p) {
    tried.push_back(p);
    // Another program creates the first candidate at the last moment.
    if (tried.size() == 1) WriteFile(p, "theirs");
  });
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(tried, (std::vector<std::string>{dir.Sub("IMG.JPG"), dir.Sub("IMG-1.JPG")}));
  EXPECT_EQ(got->Name, "IMG-1.JPG");
  EXPECT_EQ(ReadAll(dir.Sub("IMG.JPG")), "theirs");
  EXPECT_EQ(ReadAll(dir.Sub("IMG-1.JPG")), "mine");
  EXPECT_FALSE(fs::exists(dir.Sub("tmp.upload")));
}

// ---------------------------------------------------------------------------
// Content before its description: spooled

TEST_F(StorageTest, SpoolInMemory) {
  const std::string content = "small photo";
  {
    Incoming spool = svc->Receive("req-s");
    ASSERT_TRUE(spool.Write(std::string_view(content).substr(0, 5)).has_value());
    ASSERT_TRUE(spool.Write(std::string_view(content).substr(5)).has_value());
    EXPECT_EQ(spool.TempPath(), "");
    EXPECT_FALSE(fs::exists(target + "/.tidewell-tmp"));
    // One byte too little. Content held in memory has asked for no space yet, so the refusal comes
    // only when Finish has to write it to disk.
    freeBytes = content.size() - 1 + kSpaceReserve;
    ASSERT_TRUE(spool.Describe(request("s.jpg", content)).has_value());
    EXPECT_TRUE(Is(spool.Finish().error(), ErrInsufficientSpace));
  }

  // Exactly enough, so the limit is inclusive for spooled content too.
  freeBytes = content.size() + kSpaceReserve;
  SaveRequest req = request("s.jpg", content);
  req.CreatedAt = "2024-05-01T08:30:00Z";
  auto got = saveSpooled(req, content, "req-s");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Status, "saved");
  EXPECT_EQ(ReadAll(target + "/s.jpg"), content);
  struct stat st{};
  ASSERT_EQ(::stat((target + "/s.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, kCreatedEpoch);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(StorageTest, SpoolOnDiskIsRenamedIntoPlace) {
  std::string content(kSpoolMemoryLimit, 'm');
  Incoming spool = svc->Receive("req-big");
  ASSERT_TRUE(spool.Write(content).has_value());
  EXPECT_EQ(spool.TempPath(), "");  // exactly the limit stays in memory
  ASSERT_TRUE(spool.Write(std::string_view("!")).has_value());
  content.push_back('!');
  EXPECT_EQ(spool.TempPath(), target + "/.tidewell-tmp/req-big.upload");
  struct stat st{};
  ASSERT_EQ(::stat(spool.TempPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(content.size()));
  // Equal inode numbers before and after Finish prove that the spool file was renamed. A copy
  // would have a new inode and would need the space a second time.
  const ino_t inode = st.st_ino;

  freeBytes = 0;  // the spooled bytes are on this file system already
  ASSERT_TRUE(spool.Describe(request("big.mov", content)).has_value());
  auto got = spool.Finish();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(::stat((target + "/big.mov").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(ReadAll(target + "/big.mov"), content);
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(StorageTest, SpoolFailuresAndDuplicatesRemoveSpool) {
  // Larger than the memory limit, so each spooled round below has a real temporary file that must
  // disappear again.
  const std::string big(kSpoolMemoryLimit + 10, 'd');
  ASSERT_TRUE(save(request("dup.bin", big), big).has_value());
  struct Case {
    const char* Name;
    std::string Declared;
    const char* Want;  // nullptr: skipped
  };
  // All cases send the same bytes and differ in what they declare. In the second the declared size
  // is one byte smaller than what is sent; in the third the size agrees and only the hash differs.
  const Case cases[] = {
      {"duplicate", big, nullptr},
      {"too long", big.substr(1), "size mismatch"},
      {"other bytes", std::string(big.size(), 'e'), "hash mismatch"},
  };
  for (const auto& c : cases) {
    auto got = saveSpooled(request("x.bin", c.Declared), big, "req-d");
    if (c.Want == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.Name;
      EXPECT_EQ(got->Status, "skipped");
      EXPECT_EQ(got->StoredFilename, "dup.bin");
    } else {
      ASSERT_FALSE(got.has_value()) << c.Name;
      EXPECT_EQ(got.error().Text(), c.Want) << c.Name;
    }
    EXPECT_TRUE(tempFiles().empty()) << c.Name;
  }
  {
    // Invalid request: validation first, and the spool goes at once.
    Incoming spool = svc->Receive("req-v");
    ASSERT_TRUE(spool.Write(big).has_value());
    EXPECT_EQ(tempFiles().size(), 1u);
    ASSERT_TRUE(spool.Describe(request("a/b", big)).has_value());
    // The bad name is noticed in Finish, since Describe accepted it above. The spool must be gone
    // at once and not only when the object is destroyed at the end of the block.
    EXPECT_TRUE(Is(spool.Finish().error(), ErrInvalidFilename));
    EXPECT_TRUE(tempFiles().empty());
  }
  EXPECT_EQ(storedFiles(), std::vector<std::string>{"dup.bin"});
}

}  // namespace
}  // namespace tw::storage
