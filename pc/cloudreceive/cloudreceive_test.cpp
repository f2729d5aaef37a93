/*
 * Runs whole receive passes against an in-memory cloud service, with a real media store and index
 * database in a temporary directory. The fixture's add() seals a plaintext and registers the
 * object and its task with the fake source. A test then damages the object, the listed task or the
 * source's behaviour, runs a pass, and compares the error text, the counts, the calls made and the
 * files left. The fake keeps completed tasks in its list, so a test that runs several passes
 * removes them itself where that matters. After each fixture test, TearDown requires an empty
 * temporary area.
 */
#include "pc/cloudreceive/cloudreceive.hpp"
#include "pc/transfers/transfers.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/testutil.hpp"
#include "e2ee/encoding.hpp"
#include "e2ee/testing/sealer.hpp"
#include "pc/fsys/fault_env.hpp"
#include "pc/index/index.hpp"
#include "pc/storage/fault_testing.hpp"

namespace tw::cloudreceive {
namespace {

using tw::testing::ReadAll;

namespace fs = std::filesystem;
using cloudclient::Task;
using e2ee::Bytes;

// The status and code make the error count as ErrObjectNotFound, while its text is the message
// alone, so a test can tell two missing objects apart by their messages.
Error objectNotFound(std::string message = "object not found") {
  return cloudclient::APIError{404, "object_not_found", std::move(message)}.AsError();
}

// The cloud service in memory: a task list, sealed objects by download
// token, and a record of every call.
class FakeSource final : public cloudclient::TaskSource {
 public:
  // One recorded call. A MaxBytes of 0 is how the tests recognise a probe, which asks only whether
  // the object is there.
  struct Download {
    std::string Token;
    std::uint64_t MaxBytes;
    bool operator==(const Download&) const = default;
  };

  // What the next listing returns, in this order. Completing a task does not remove it from here.
  std::vector<Task> Tasks;
  std::optional<Error> ListError;
  std::map<std::string, Bytes> Objects;
  std::map<std::string, Error> DownloadErrors;
  std::optional<Error> CompleteError;
  bool HonourLimit = true;                 // refuse an object larger than maxBytes before sending
  // A value below the object's size splits it over several sink calls. It must not be 0, because
  // the sending loop advances by it.
  std::size_t Piece = 1000;                // bytes per sink call
  // Runs inside the download, once the sink has accepted the first piece, so a test can look at
  // files and state while the object is still incomplete.
  std::function<void(const std::string& token)> AfterFirstPiece;
  // The download of this token fails with the error after this many bytes.
  std::map<std::string, std::pair<std::size_t, Error>> CutOff;
  // Runs after the cancellation check and before the completion is recorded or refused, so a test
  // can act in the middle of the call.
  std::function<void(const std::string& taskID)> OnComplete;
  // The download of this token stops sending after this many bytes and
  // waits for the receiver to cancel it (at most 30 s).
  std::map<std::string, std::size_t> StallAfter;
  // Tells a download that the receiver stopped from one that merely waited out its 30 seconds.
  bool StallCancelled = false;
  // These calls throw instead of answering.
  bool ThrowInDownload = false;
  // Throws std::bad_alloc, where the download's switch throws a std::runtime_error, so that two
  // branches of the exception handling are covered.
  bool ThrowInComplete = false;

  int Lists = 0;
  std::vector<Download> Downloads;
  std::vector<std::string> Completed;

  // RunOnce calls TakeTasks, which this class inherits; the tests' expectations on Lists show that
  // it gets its tasks through here.
  tw::Result<std::vector<Task>> ListTasks(const CancelToken& cancel, const std::string& computerID) override {
    ++Lists;
    EXPECT_EQ(computerID, "computer-1");
    if (cancel.Cancelled()) return Fail(cloudclient::ErrCancelled);
    if (ListError) return Fail(*ListError);
    return Tasks;
  }

  Status DownloadObject(const CancelToken& cancel, const std::string& token, std::uint64_t maxBytes,
                        const std::function<Status(std::span<const char>)>& sink) override {
    // Recorded before anything can refuse the call, so cancelled, failed and probing downloads
    // appear in the record too.
    Downloads.push_back({token, maxBytes});
    if (cancel.Cancelled()) return Fail(cloudclient::ErrCancelled);
    if (ThrowInDownload) throw std::runtime_error("download blew up");
    // Looked up before the objects, so a test can make a download fail although its object is
    // present.
    if (auto e = DownloadErrors.find(token); e != DownloadErrors.end()) return Fail(e->second);
    auto o = Objects.find(token);
    if (o == Objects.end()) return Fail(objectNotFound());
    const Bytes& data = o->second;
    // With a limit of 0 a present object ends here and a missing one above; that difference is
    // what a probe learns.
    if (HonourLimit && data.size() > maxBytes) return Fail(cloudclient::ErrObjectTooLarge);
    const auto cut = CutOff.find(token);
    // A cut beyond the object's end means the whole object: with SIZE_MAX every byte is delivered
    // first and the call still fails afterwards.
    std::size_t end = cut == CutOff.end() ? data.size() : std::min(cut->second.first, data.size());
    const auto stall = StallAfter.find(token);
    if (stall != StallAfter.end()) end = std::min(end, stall->second);
    for (std::size_t off = 0; off < end; off += Piece) {
      const std::size_t n = std::min(Piece, end - off);
      // The receiver's sink can end the download: its error stops the sending and is returned
      // unchanged.
      if (auto ok = sink(std::span(reinterpret_cast<const char*>(data.data()) + off, n)); !ok) return ok;
      if (off == 0 && AfterFirstPiece) AfterFirstPiece(token);
    }
    if (stall != StallAfter.end()) {
      // The wait is bounded, so a receiver that does not cancel makes the test fail after 30
      // seconds and not hang.
      StallCancelled = cancel.WaitFor(std::chrono::seconds(30));
      return Fail(cloudclient::ErrCancelled);
    }
    if (cut != CutOff.end()) return Fail(cut->second.second);
    return {};
  }

  Status CompleteTask(const CancelToken& cancel, const std::string& taskID, const std::string& computerID) override {
    EXPECT_EQ(computerID, "computer-1");
    if (cancel.Cancelled()) return Fail(cloudclient::ErrCancelled);
    if (ThrowInComplete) throw std::bad_alloc();
    if (OnComplete) OnComplete(taskID);
    if (CompleteError) return Fail(*CompleteError);
    Completed.push_back(taskID);
    return {};
  }

  std::vector<std::string> Tokens() const {
    std::vector<std::string> out;
    for (const auto& d : Downloads) out.push_back(d.Token);
    return out;
  }
};


// "none" stands for no error, so that a table can hold expected successes and expected errors in
// one text column.
std::string errorText(const Outcome& o) { return o.Err ? o.Err->Text() : "none"; }

class ReceiveTest : public ::testing::Test {
 protected:
  // The directory must exist before the database file is opened in it, and the database before the
  // store that uses it.
  ReceiveTest() {
    fs::create_directory(target);
    auto opened = index::DB::Open(target + "/.tidewell-index.sqlite");
    EXPECT_TRUE(opened.has_value());
    db = *opened;
    store.emplace(target, db);
  }

  void TearDown() override {
    // Whatever happened, no temporary file stays behind.
    EXPECT_EQ(tempFiles(), std::vector<std::string>{});
  }

  // A sealed task for this computer, registered with the source.
  struct Spec {
    std::string ID;
    std::string Plaintext;
    bool Chunked = true;
    // Small on purpose, so short texts make several chunks. Each chunk is sealed with a 16-byte
    // tag: the ten bytes of "0123456789" become chunks of 4, 4 and 2 bytes, which are 20 + 20 + 18
    // = 58 sealed bytes.
    std::int64_t ChunkSize = 4;
    bool JSONEnvelope = false;
    // Replaces the metadata made from the plaintext. It is sealed as given, so a test can let it
    // disagree with the content.
    std::optional<e2ee::Metadata> Metadata{};
    e2ee::Bytes ComputerPublicKey{};  // the computer's own when empty
    std::string Filename{};           // the task ID + ".jpg" when empty
  };
  Task add(const Spec& s) {
    e2ee::testing::SealOptions o;
    // The same three identifiers that the task below carries, so the task opens unless a test
    // changes something.
    o.Context = e2ee::Context{s.ID, "phone-1", "computer-1"};
    o.ComputerPublicKey = s.ComputerPublicKey.empty() ? computer.PublicKey : s.ComputerPublicKey;
    o.Chunked = s.Chunked;
    o.ChunkSize = s.ChunkSize;
    o.Metadata = s.Metadata ? *s.Metadata : e2ee::testing::MetadataFor(e2ee::AsBytes(s.Plaintext),
                                                                     s.Filename.empty() ? s.ID + ".jpg" : s.Filename);
    // Depends on the ID alone, so adding the same ID again within a run seals with the same seed.
    o.Seed = std::hash<std::string>{}(s.ID);
    const e2ee::testing::Sealed sealed = e2ee::testing::Seal(e2ee::AsBytes(s.Plaintext), o);
    const std::string envJSON = e2ee::testing::MarshalEnvelope(sealed.Envelope);
    Task t{
        .TaskID = s.ID,
        .SourceDeviceID = "phone-1",
        .TargetComputerID = "computer-1",
        .ObjectKey = "objects/" + s.ID,
        .EncryptedFileKey = sealed.Envelope.EncryptedFileKey,
        .EncryptedMetadata = s.JSONEnvelope ? envJSON : e2ee::EncodeBase64URL(e2ee::AsBytes(envJSON)),
        .EncryptedSize = static_cast<std::int64_t>(sealed.Content.size()),
        .DownloadToken = "token-" + s.ID,
        .ExpiresAt = "2030-01-01T00:00:00Z",
    };
    source->Objects[t.DownloadToken] = sealed.Content;
    source->Tasks.push_back(t);
    // A copy of what was listed. Changing it does not change what a pass sees; tests that alter a
    // task edit the source's own entry, and use this one to find the object by its token.
    return t;
  }

  // Gives a reference into the source, so an edit changes what the next download sends. A token
  // that is not there gets a new, empty object.
  Bytes& object(const Task& t) { return source->Objects[t.DownloadToken]; }

  // Built anew for each call, with the store as it is at that moment, so a test may replace the
  // store first. Failures is left unset: a failure other than a missing object then ends the pass,
  // which many tests rely on when they expect the tasks behind it untouched.
  Receiver receiver() const {
    Receiver r;
    r.Client = source;
    r.Storage = *store;
    r.ComputerID = "computer-1";
    r.ComputerPrivateKey = computer.PrivateKey;
    r.ComputerPublicKey = computer.PublicKey;
    return r;
  }

  Outcome pass() { return receiver().RunOnce(CancelToken::Never()); }

  // Names of the received files in the target directory (the engine's own
  // dot files left out).
  std::set<std::string> storedFiles() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(target)) {
      const std::string name = e.path().filename().string();
      if (name[0] != '.') out.insert(name);
    }
    return out;
  }

  std::vector<std::string> tempFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The form with an error code gives an empty range when the directory is missing, as it may be
    // in a test that never needed the temporary area; the other form would throw.
    for (const auto& e : fs::directory_iterator(target + "/.tidewell-tmp", ec)) out.push_back(e.path().filename());
    return out;
  }

  // Must stay the first member: the target path below is made from it, and members are initialised
  // in the order of declaration and destroyed in reverse, so it also outlives the database and the
  // store.
  tw::testing::TempDir dir;
  const std::string target = dir.Sub("target");
  std::shared_ptr<index::DB> db;
  std::optional<storage::Service> store;
  const e2ee::testing::KeyPair computer = e2ee::testing::KeyPairFromSeed(100);
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  const std::string ten = "0123456789";
};

TEST_F(ReceiveTest, EmptyListIsAPassWithNothingToDo) {
  const Outcome o = pass();
  EXPECT_EQ(o.Counts.Processed, 0);
  EXPECT_EQ(o.Counts.Completed, 0);
  EXPECT_FALSE(o.Err);
  EXPECT_EQ(source->Lists, 1);
}

TEST_F(ReceiveTest, StoresEveryLayoutAndEnvelopeFormLikeAnUploadAndCompletes) {
  // Both layouts crossed with both envelope forms. The elements of a braced list are evaluated
  // from left to right, so the tasks are listed, and must be completed, in this order.
  const Task t[] = {
      add({.ID = "t-chunked-b64", .Plaintext = "chunked, base64url envelope", .Chunked = true}),
      add({.ID = "t-chunked-json", .Plaintext = "chunked, JSON envelope", .Chunked = true, .JSONEnvelope = true}),
      add({.ID = "t-single-b64", .Plaintext = "single, base64url envelope", .Chunked = false}),
      add({.ID = "t-single-json", .Plaintext = "single, JSON envelope", .Chunked = false, .JSONEnvelope = true}),
  };
  const Outcome o = pass();
  ASSERT_FALSE(o.Err) << errorText(o);
  EXPECT_EQ(o.Counts.Processed, 4);
  EXPECT_EQ(o.Counts.Completed, 4);
  EXPECT_EQ(source->Completed,
            (std::vector<std::string>{"t-chunked-b64", "t-chunked-json", "t-single-b64", "t-single-json"}));

  const std::string plain[] = {"chunked, base64url envelope", "chunked, JSON envelope", "single, base64url envelope",
                               "single, JSON envelope"};
  for (std::size_t i = 0; i < std::size(t); ++i) {
    const e2ee::Metadata md = e2ee::testing::MetadataFor(e2ee::AsBytes(plain[i]), t[i].TaskID + ".jpg");
    // The download was bounded by the exact sealed length.
    EXPECT_EQ(source->Downloads[i], (FakeSource::Download{t[i].DownloadToken, object(t[i]).size()}));
    EXPECT_EQ(ReadAll(target + "/" + t[i].TaskID + ".jpg"), plain[i]);
    auto row = db->FindByHash(md.PlainSHA256, md.PlainSize);
    // Two questions in one: whether the query worked, and whether it found a row.
    ASSERT_TRUE(row && *row) << t[i].TaskID;
    EXPECT_EQ((*row)->DeviceID, "phone-1");
    // A received file has no asset ID from the phone's library here; the task ID is what the row
    // holds in its place.
    EXPECT_EQ((*row)->LocalAssetID, t[i].TaskID);
    EXPECT_EQ((*row)->OriginalFilename, t[i].TaskID + ".jpg");
    // The task has no field for the media type or the creation time, so both values must have come
    // out of the sealed metadata.
    EXPECT_EQ((*row)->MediaType, "image/jpeg");
    EXPECT_EQ((*row)->CreatedAt, "2024-05-01T08:30:00Z");
    EXPECT_EQ((*row)->FileSize, md.PlainSize);
  }
}

TEST_F(ReceiveTest, DecodeEnvelopeTakesBase64urlOrJSONText) {
  e2ee::testing::SealOptions o;
  o.Context = e2ee::Context{"t", "phone-1", "computer-1"};
  o.ComputerPublicKey = computer.PublicKey;
  const e2ee::Envelope env = e2ee::testing::Seal(e2ee::AsBytes(ten), o).Envelope;
  const std::string json = e2ee::testing::MarshalEnvelope(env);
  EXPECT_EQ(*decodeEnvelope(json), env);
  EXPECT_EQ(*decodeEnvelope(e2ee::EncodeBase64URL(e2ee::AsBytes(json))), env);
  // Base64url of something that is not an envelope falls back to the text,
  // whose JSON error is the one returned.
  const std::string notJSON = e2ee::EncodeBase64URL(e2ee::AsBytes("[1]"));
  EXPECT_EQ(decodeEnvelope(notJSON).error().Text(), e2ee::UnmarshalEnvelope(notJSON).error().Text());
  // A text that does not decode as base64url at all falls back in the same way as one whose
  // decoded bytes do not parse.
  EXPECT_EQ(decodeEnvelope("{").error().Text(), e2ee::UnmarshalEnvelope("{").error().Text());
}

TEST_F(ReceiveTest, MissingObjectIsSkippedAndRemembered) {
  add({.ID = "t1", .Plaintext = "first"});
  const Task t2 = add({.ID = "t2", .Plaintext = "second"});
  add({.ID = "t3", .Plaintext = "third"});
  source->Objects.erase(t2.DownloadToken);
  Outcome o = pass();
  EXPECT_EQ(o.Counts.Processed, 3);
  EXPECT_EQ(o.Counts.Completed, 2);
  // t3 is received after the missing object, and that success does not clear the error: RunOnce
  // sets it on a failure and leaves it alone on a success.
  ASSERT_TRUE(o.Err);
  EXPECT_TRUE(Is(*o.Err, cloudclient::ErrObjectNotFound));
  EXPECT_EQ(source->Completed, (std::vector<std::string>{"t1", "t3"}));
  EXPECT_EQ(storedFiles(), (std::set<std::string>{"t1.jpg", "t3.jpg"}));

  // The last missing object's error is the one the pass reports.
  source->Tasks.erase(source->Tasks.begin());  // t1 completed: no longer listed
  // t3's object still exists; the fake's error list makes it missing too, so the pass meets two
  // such errors and the later one replaces the earlier.
  source->DownloadErrors.insert_or_assign("token-t2", objectNotFound("t2 gone"));
  source->DownloadErrors.insert_or_assign("token-t3", objectNotFound("t3 gone"));
  o = pass();
  EXPECT_EQ(o.Counts.Processed, 2);
  EXPECT_EQ(o.Counts.Completed, 0);
  EXPECT_EQ(errorText(o), "t3 gone");
}

TEST_F(ReceiveTest, DecryptionFailureStopsThePassAndLeavesNothing) {
  add({.ID = "t1", .Plaintext = "first"});
  const Task t2 = add({.ID = "t2", .Plaintext = "a longer second file in many chunks"});
  add({.ID = "t3", .Plaintext = "third"});
  object(t2)[object(t2).size() - 3] ^= 1;  // the last chunk's tag: earlier chunks reach the store first
  const Outcome o = pass();
  EXPECT_EQ(o.Counts.Processed, 3);
  EXPECT_EQ(o.Counts.Completed, 1);
  EXPECT_EQ(errorText(o), "chacha20poly1305: message authentication failed");
  EXPECT_EQ(source->Completed, std::vector<std::string>{"t1"});
  // The receiver keeps no memory of failures here, so t2's failure ends the pass before t3 is
  // downloaded.
  EXPECT_EQ(source->Tokens(), (std::vector<std::string>{"token-t1", "token-t2"}));  // t3 untouched
  EXPECT_EQ(storedFiles(), std::set<std::string>{"t1.jpg"});
  EXPECT_EQ(*db->CountMedia(), 1);
}

// A task that always fails holds up the tasks after it for three passes at
// most; then it waits at the back with a growing delay, shown with its
// error, and is tried again until it goes through or is no longer listed.
TEST_F(ReceiveTest, AFailingTaskIsDeferredAndTheOthersMoveOn) {
  // A clock moved by hand. The failure record reads it by reference, so each step below decides
  // exactly whether t1 is due.
  TimePoint now = TimePoint(std::chrono::hours(480000));
  const Task bad = add({.ID = "t1", .Plaintext = "a file whose tag is broken"});
  add({.ID = "t2", .Plaintext = "second"});
  add({.ID = "t3", .Plaintext = "third"});
  // Kept so that the object can be mended at the end without sealing it again.
  const Bytes good = object(bad);
  object(bad)[object(bad).size() - 3] ^= 1;
  Receiver r = receiver();
  r.Failures = std::make_shared<FailedTasks>([&] { return now; });
  const auto downloadsOf = [&](const std::string& token) {
    return std::ranges::count(source->Tokens(), token);
  };
  // Does what the service would do between passes: completed tasks leave the list, the failing one
  // stays on it.
  const auto dropCompleted = [&] {
    std::erase_if(source->Tasks, [&](const Task& t) { return std::ranges::count(source->Completed, t.TaskID) > 0; });
  };

  // The first two failures still end the pass at t1, which is listed first, so t2 and t3 are not
  // reached.
  for (int failedPass = 1; failedPass <= 2; ++failedPass) {
    const Outcome o = r.RunOnce(CancelToken::Never());
    EXPECT_EQ(o.Counts.Completed, 0);
    EXPECT_EQ(errorText(o), "chacha20poly1305: message authentication failed");
  }
  Outcome o = r.RunOnce(CancelToken::Never());  // the third failure defers it, and the pass goes on
  EXPECT_EQ(o.Counts.Completed, 2);
  EXPECT_EQ(errorText(o), "chacha20poly1305: message authentication failed");
  EXPECT_EQ(source->Completed, (std::vector<std::string>{"t2", "t3"}));
  std::size_t total = 0;
  auto shown = r.Failures->Deferred(10, total);
  ASSERT_EQ(total, 1u);
  EXPECT_EQ(shown[0].TaskID, "t1");
  EXPECT_EQ(shown[0].Failures, 3);
  EXPECT_EQ(shown[0].Error, "chacha20poly1305: message authentication failed");
  EXPECT_EQ(shown[0].RetryAt, now + std::chrono::hours(1));
  dropCompleted();

  // Within its delay it is listed but not taken; a new task is received.
  now += std::chrono::minutes(59);
  add({.ID = "t4", .Plaintext = "fourth"});
  o = r.RunOnce(CancelToken::Never());
  EXPECT_FALSE(o.Err) << errorText(o);
  // t1 and t4 are both listed and counted, although t1 is not taken. Its downloads stay at three,
  // one for each failed pass.
  EXPECT_EQ(o.Counts.Processed, 2);
  EXPECT_EQ(downloadsOf("token-t1"), 3);
  dropCompleted();

  // Due again: tried behind the fresh tasks, and its delay doubles.
  now += std::chrono::minutes(2);
  add({.ID = "t5", .Plaintext = "fifth"});
  o = r.RunOnce(CancelToken::Never());
  EXPECT_EQ(o.Counts.Completed, 1);
  // t1 stands first in the list, yet its download comes last, since deferred tasks are moved
  // behind the others.
  EXPECT_EQ(source->Tokens().back(), "token-t1");
  EXPECT_EQ(source->Completed.back(), "t5");
  shown = r.Failures->Deferred(10, total);
  EXPECT_EQ(shown[0].Failures, 4);
  EXPECT_EQ(shown[0].RetryAt, now + std::chrono::hours(2));
  dropCompleted();

  // Mended, it goes through and is forgotten.
  object(bad) = good;
  // Lands exactly on the time to retry: a task is due at that moment and not only after it.
  now += std::chrono::hours(2);
  o = r.RunOnce(CancelToken::Never());
  EXPECT_FALSE(o.Err) << errorText(o);
  EXPECT_EQ(source->Completed.back(), "t1");
  r.Failures->Deferred(10, total);
  EXPECT_EQ(total, 0u);
}

// The delay doubles from an hour to a day and stays there; a task no
// longer listed is forgotten.
TEST(FailedTasksTest, DelayGrowsToADayAndUnlistedTasksAreForgotten) {
  // The clock stands still throughout, so each delay is read as the full distance to the retry
  // time, and the delay grows with the number of failures whether or not it has passed.
  TimePoint now{};
  FailedTasks book([&] { return now; });
  std::vector<int> hours;
  for (int i = 0; i < 9; ++i) {
    const bool deferred = book.Failed("t", Error::Msg("no"));
    EXPECT_EQ(deferred, i >= 2);
    std::size_t total = 0;
    const auto shown = book.Deferred(1, total);
    hours.push_back(shown.empty() ? 0 : static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(shown[0].RetryAt - now).count()));
  }
  // The first two failures do not defer the task (0). The third gives 1 hour, and each later one
  // doubles it to 2, 4, 8 and 16; the eighth would give 32 and is held at 24, as is the ninth.
  EXPECT_EQ(hours, (std::vector<int>{0, 0, 1, 2, 4, 8, 16, 24, 24}));
  book.BeginListing();
  // The answer is no because the task is not yet due, but the question alone marks it as listed,
  // so ForgetUnlisted keeps it. In the second round nobody asks, and the task is dropped.
  EXPECT_FALSE(book.Listed("t"));
  book.ForgetUnlisted();
  EXPECT_TRUE(book.Deferred("t"));
  book.BeginListing();
  book.ForgetUnlisted();
  EXPECT_FALSE(book.Deferred("t"));
}

TEST_F(ReceiveTest, ContentFaultsOfEachLayoutStopThePass) {
  // The ten bytes make sealed chunks of 20, 20 and 18 bytes. Cutting one byte ends the input
  // inside the last chunk, while cutting to 40 ends it exactly between two chunks, and the two
  // errors differ. The swapped chunks have equal lengths, so only their authentication can tell. A
  // single-chunk object has no inner boundaries: there each shortening shows as a failed tag.
  const struct {
    const char* Name;
    bool Chunked;
    std::function<void(Bytes&)> Edit;
    std::string Want;
  } cases[] = {
      {"chunked, one byte short", true, [](Bytes& b) { b.pop_back(); }, "unexpected end of input"},
      {"chunked, last chunk missing", true, [](Bytes& b) { b.resize(40); }, "end of input"},
      {"chunked, chunks swapped",
       true, [](Bytes& b) { std::swap_ranges(b.begin(), b.begin() + 20, b.begin() + 20); },
       "chacha20poly1305: message authentication failed"},
      {"single, one byte short", false, [](Bytes& b) { b.pop_back(); },
       "chacha20poly1305: message authentication failed"},
      {"single, empty", false, [](Bytes& b) { b.clear(); }, "chacha20poly1305: message authentication failed"},
  };
  for (const auto& c : cases) {
    source->Tasks.clear();
    const Task t = add({.ID = "t", .Plaintext = ten, .Chunked = c.Chunked});
    c.Edit(object(t));
    const Outcome o = pass();
    EXPECT_EQ(errorText(o), c.Want) << c.Name;
    EXPECT_EQ(o.Counts.Completed, 0) << c.Name;
    EXPECT_EQ(storedFiles(), std::set<std::string>{}) << c.Name;
    // Checked for each case as well as in TearDown, so that a file left behind is reported with
    // the name of its case.
    EXPECT_EQ(tempFiles(), std::vector<std::string>{}) << c.Name;
  }
  EXPECT_EQ(source->Completed, std::vector<std::string>{});
}

// Content is decrypted while it downloads, yet the download's outcome comes
// first and nothing is stored unless the download succeeded, even when
// every chunk had already been decrypted.
TEST_F(ReceiveTest, ADownloadFailingLateStoresNothingAndIsTheOutcome) {
  // Sealed in chunks of 1024 bytes this is 20 chunks and 20,320 bytes, or 20,016 as a single
  // chunk, so a cut at 10,000 falls about half-way in both layouts.
  const std::string big(20000, 'b');
  const struct {
    const char* Name;
    bool Chunked;
    std::size_t CutAt;  // bytes delivered before the download fails
  } cases[] = {
      {"chunked, after the whole object", true, SIZE_MAX},
      {"chunked, half-way", true, 10000},
      {"single, after the whole object", false, SIZE_MAX},
      {"single, half-way", false, 10000},
  };
  for (const auto& c : cases) {
    source->Tasks.clear();
    const Task t = add({.ID = "t", .Plaintext = big, .Chunked = c.Chunked, .ChunkSize = 1024});
    // Smaller than a sealed chunk of 1040 bytes, so a chunk has to be put together from several
    // sink calls.
    source->Piece = 512;
    source->CutOff.insert_or_assign(t.DownloadToken, std::pair{c.CutAt, Error::Msg("connection reset by relay")});
    const Outcome o = pass();
    EXPECT_EQ(errorText(o), "connection reset by relay") << c.Name;
    EXPECT_EQ(o.Counts.Completed, 0) << c.Name;
    EXPECT_EQ(storedFiles(), std::set<std::string>{}) << c.Name;
    EXPECT_EQ(tempFiles(), std::vector<std::string>{}) << c.Name;
    // No index row either: a row without its file would make a later task with the same content
    // look stored.
    EXPECT_EQ(*db->CountMedia(), 0) << c.Name;
  }
  EXPECT_EQ(source->Completed, std::vector<std::string>{});
}

// A hostile sender can claim any sizes: none of them is allocated for, each
// such task fails on its own with one clear error, only the object's
// existence is probed, and a second pass does the same.
TEST_F(ReceiveTest, HostileSizesFailWithoutAllocatingOrDownloading) {
  const std::int64_t huge = std::int64_t{1} << 62;
  // The first row is refused for its chunk size. The second stays at the largest permitted chunk
  // size with a plaintext size that agrees with its count, and the third has no chunks to measure,
  // so for these two it is the free space that decides.
  const struct {
    const char* Name;
    bool Chunked;
    std::int64_t PlainSize, ChunkSize, ChunkCount;
    std::string Want;
  } cases[] = {
      {"one chunk of 2^62 bytes", true, huge, huge, 1, "chunk size too large"},
      {"2^31 chunks at the cap", true, e2ee::kMaxChunkSize << 31, e2ee::kMaxChunkSize, std::int64_t{1} << 31,
       "insufficient space"},
      {"single-chunk, 2^62 bytes", false, huge, 0, 0, "insufficient space"},
  };
  for (const auto& c : cases) {
    source->Tasks.clear();
    source->Downloads.clear();
    e2ee::Metadata md = e2ee::testing::MetadataFor(e2ee::AsBytes(ten), "huge.mov");
    // Only the claim is huge; the sealed content is still the ten bytes.
    md.PlainSize = c.PlainSize;
    add({.ID = "hostile", .Plaintext = ten, .Chunked = c.Chunked, .Metadata = md});
    // The envelope is changed after sealing and put back as plain JSON, which decodeEnvelope also
    // takes. This must happen before the next task is added, because it edits the last entry of
    // the list.
    auto env = *decodeEnvelope(source->Tasks.back().EncryptedMetadata);
    env.ChunkSize = c.ChunkSize;
    env.ChunkCount = c.ChunkCount;
    source->Tasks.back().EncryptedMetadata = e2ee::testing::MarshalEnvelope(env);
    add({.ID = "after", .Plaintext = "after"});
    for (int round = 0; round < 2; ++round) {
      const Outcome o = pass();
      EXPECT_EQ(errorText(o), c.Want) << c.Name;
      EXPECT_EQ(o.Counts.Processed, 2) << c.Name;
      EXPECT_EQ(o.Counts.Completed, 0) << c.Name;
      EXPECT_EQ(tempFiles(), std::vector<std::string>{}) << c.Name;
    }
    // One call for each round, both with a limit of 0 bytes: no content was asked for, and the
    // second task was not reached.
    EXPECT_EQ(source->Downloads, (std::vector<FakeSource::Download>{{"token-hostile", 0}, {"token-hostile", 0}}))
        << c.Name;
  }
  EXPECT_EQ(storedFiles(), std::set<std::string>{});
}

// Free space must hold the sealed object and the plaintext beside the store's
// reserve, exactly enough being enough; content the store holds already needs
// room for the object only.
TEST_F(ReceiveTest, FreeSpaceCountsTheSealedObjectAndThePlaintext) {
  const std::string content(3000, 'c');
  // 3000 bytes need three chunks (1024 + 1024 + 952), each with a 16-byte tag: 3048 bytes. A new
  // file therefore needs 3048 + 3000 + 100 = 6148 free bytes, and content already stored needs
  // 3048 + 100 = 3148.
  const std::uint64_t sealedSize = content.size() + 16 * 3;  // 1024-byte chunks
  const std::uint64_t reserve = 100;
  const struct {
    const char* Name;
    bool StoredAlready;
    std::uint64_t Free;
    std::string Want;
  } cases[] = {
      {"exactly enough", false, sealedSize + content.size() + reserve, "none"},
      {"one byte short", false, sealedSize + content.size() + reserve - 1, "insufficient space"},
      {"stored already, room for the object", true, sealedSize + reserve, "none"},
      {"stored already, one byte short", true, sealedSize + reserve - 1, "insufficient space"},
  };
  for (const auto& c : cases) {
    // Each case begins with an empty library. Otherwise the content stored by an earlier case
    // would turn a later one into the "stored already" kind, which needs less room.
    fs::remove_all(target);
    fs::create_directory(target);
    db = *index::DB::Open(target + "/.tidewell-index.sqlite");
    // Plenty at first, so that the pass which stores the content beforehand succeeds; the case's
    // own value is set afterwards. The store reads this variable by reference, as it does the list
    // of paths below, so it may be used only while both exist.
    std::uint64_t free = std::uint64_t{1} << 40;
    std::vector<std::string> asked;
    store.emplace(target, db,
                  storage::ServiceOptions{.Space = [&](const std::string& path) -> tw::Result<std::uint64_t> {
                                            asked.push_back(path);
                                            return free;
                                          },
                                          .Reserve = reserve});
    source->Tasks.clear();
    if (c.StoredAlready) {
      add({.ID = "first", .Plaintext = content, .ChunkSize = 1024});
      ASSERT_FALSE(pass().Err) << c.Name;
      source->Tasks.clear();
    }
    add({.ID = "t", .Plaintext = content, .ChunkSize = 1024});
    free = c.Free;
    asked.clear();
    const Outcome o = receiver().RunOnce(CancelToken::Never());
    EXPECT_EQ(errorText(o), c.Want) << c.Name;
    ASSERT_FALSE(asked.empty()) << c.Name;
    // However often the store asks, the question must be about the target directory, where the
    // sealed object and the plaintext both go.
    EXPECT_EQ(asked, std::vector<std::string>(asked.size(), target)) << c.Name;
    if (c.Want != "none") {
      EXPECT_TRUE(Is(*o.Err, storage::ErrInsufficientSpace)) << c.Name;
      EXPECT_EQ(source->Downloads.back(), (FakeSource::Download{"token-t", 0})) << c.Name;  // probed only
    }
  }
}

// A decryption that fails stops a download that has more to come, and the
// decryption's error is the task's.
TEST_F(ReceiveTest, FailedDecryptionStopsTheDownloadAtOnce) {
  // Sealed chunks are 1040 bytes long, so the single piece of 4096 bytes that is sent holds the
  // damaged first chunk whole. The receiver can find the fault without any further data.
  const Task t = add({.ID = "t", .Plaintext = std::string(300000, 'b'), .ChunkSize = 1024});
  object(t)[10] ^= 1;  // the first chunk
  source->Piece = 4096;
  source->StallAfter.insert_or_assign(t.DownloadToken, 4096);  // then nothing comes until it is stopped
  add({.ID = "after", .Plaintext = "after"});
  const Outcome o = pass();
  EXPECT_EQ(errorText(o), "chacha20poly1305: message authentication failed");
  EXPECT_EQ(o.Counts.Completed, 0);
  // The pass itself runs with a token that is never cancelled, so the cancellation seen by the
  // download must have come from the receiver.
  EXPECT_TRUE(source->StallCancelled);
  EXPECT_EQ(storedFiles(), std::set<std::string>{});
}

// No exception leaves a pass: one from the download thread or from the
// pass's own thread ends as the task's error.
TEST_F(ReceiveTest, ExceptionsEndAsTheTasksError) {
  add({.ID = "t1", .Plaintext = ten});
  source->ThrowInDownload = true;
  Outcome o = pass();
  // The prefix names the place where the exception was caught, and the rest is the exception's own
  // text.
  EXPECT_EQ(errorText(o), "cloud object download failed: download blew up");
  EXPECT_EQ(o.Counts.Completed, 0);

  source->ThrowInDownload = false;
  source->ThrowInComplete = true;
  o = pass();
  // Thrown by the completion call, outside the download. It reaches the handler in RunOnce around
  // ReceiveTask, which names it "cloud task" and gives std::bad_alloc a fixed text.
  EXPECT_EQ(errorText(o), "cloud task: out of memory");
  EXPECT_EQ(o.Counts.Processed, 1);
  EXPECT_EQ(o.Counts.Completed, 0);
  EXPECT_EQ(storedFiles(), std::set<std::string>{"t1.jpg"});  // stored before completion, as when it fails
}

TEST_F(ReceiveTest, TargetMismatchInLetterCaseStopsBeforeAnyDownload) {
  Task t = add({.ID = "t1", .Plaintext = "first"});
  add({.ID = "t2", .Plaintext = "second"});
  // Edits the listed entry, not the returned copy. Only the case of one letter differs, which an
  // exact comparison must refuse.
  source->Tasks[0].TargetComputerID = "Computer-1";
  const Outcome o = pass();
  EXPECT_EQ(errorText(o), "task target computer mismatch");
  EXPECT_TRUE(Is(*o.Err, ErrTargetComputerMismatch));
  EXPECT_EQ(o.Counts.Processed, 2);
  EXPECT_EQ(o.Counts.Completed, 0);
  EXPECT_EQ(source->Downloads.size(), 0u);  // not even a probe
  EXPECT_EQ(source->Completed.size(), 0u);
}

TEST_F(ReceiveTest, AlreadyStoredContentIsCompletedWithoutASecondCopy) {
  const std::string content = "a photo that arrived over the LAN";
  const e2ee::Metadata md = e2ee::testing::MetadataFor(e2ee::AsBytes(content), "lan.jpg");
  // An upload as the LAN path makes it: describe, write, finish. The two tasks below carry the
  // same bytes under other names, and the content alone decides that they are stored already.
  storage::Incoming lan = store->Receive("lan");
  ASSERT_TRUE(lan.Describe(storage::SaveRequest{.DeviceID = "phone-1", .OriginalFilename = "lan.jpg",
                                                .MediaType = "image/jpeg", .SHA256 = md.PlainSHA256,
                                                .FileSize = md.PlainSize}));
  ASSERT_TRUE(lan.Write(content));
  ASSERT_TRUE(lan.Finish());

  add({.ID = "t-chunked", .Plaintext = content, .Chunked = true});
  add({.ID = "t-single", .Plaintext = content, .Chunked = false});
  const Outcome o = pass();
  ASSERT_FALSE(o.Err) << errorText(o);
  EXPECT_EQ(o.Counts.Completed, 2);
  EXPECT_EQ(storedFiles(), std::set<std::string>{"lan.jpg"});
  EXPECT_EQ(*db->CountMedia(), 1);
}

TEST_F(ReceiveTest, TamperedChunkIsCaughtEvenWhenTheContentIsAlreadyStored) {
  // The store answers "skipped" before the first chunk; the chunks are
  // still all authenticated, and a forged one keeps the task open.
  const std::string content = "stored already, forged in the middle";
  add({.ID = "first", .Plaintext = content});
  ASSERT_FALSE(pass().Err);
  source->Tasks.clear();
  const Task forged = add({.ID = "again", .Plaintext = content});
  object(forged)[25] ^= 0x40;  // second chunk
  const Outcome o = pass();
  EXPECT_EQ(errorText(o), "chacha20poly1305: message authentication failed");
  EXPECT_EQ(o.Counts.Completed, 0);
  EXPECT_EQ(source->Completed, std::vector<std::string>{"first"});
  EXPECT_EQ(storedFiles(), std::set<std::string>{"first.jpg"});
}

TEST_F(ReceiveTest, InvalidConfigurationFailsBeforeListing) {
  // Each edit breaks one of the conditions that Configured() tests, starting from a receiver that
  // meets them all.
  const struct {
    const char* Name;
    std::function<void(Receiver&)> Edit;
  } cases[] = {
      {"31-byte private key", [](Receiver& r) { r.ComputerPrivateKey.pop_back(); }},
      {"33-byte public key", [](Receiver& r) { r.ComputerPublicKey.push_back(0); }},
      {"no computer ID", [](Receiver& r) { r.ComputerID.clear(); }},
      {"no client", [](Receiver& r) { r.Client.reset(); }},
      {"no media store", [](Receiver& r) { r.Storage.reset(); }},
  };
  add({.ID = "t1", .Plaintext = ten});
  for (const auto& c : cases) {
    Receiver r = receiver();
    c.Edit(r);
    const Outcome o = r.RunOnce(CancelToken::Never());
    EXPECT_EQ(errorText(o), "invalid cloud receiver configuration") << c.Name;
    EXPECT_EQ(o.Counts.Processed, 0) << c.Name;
    EXPECT_EQ(o.Counts.Completed, 0) << c.Name;
  }
  // A task was waiting, but the service was not even asked for the list.
  EXPECT_EQ(source->Lists, 0);
}

TEST_F(ReceiveTest, ListingErrorEndsThePassWithZeroCounts) {
  add({.ID = "t1", .Plaintext = ten});
  source->ListError = cloudclient::APIError{500, "", "Cloud HTTP 状态码异常：500"}.AsError();
  const Outcome o = pass();
  EXPECT_EQ(errorText(o), "Cloud HTTP 状态码异常：500");
  // The source holds a task, but Processed is taken from a list that was obtained, so a failed
  // listing leaves it at 0.
  EXPECT_EQ(o.Counts.Processed, 0);
  EXPECT_EQ(source->Downloads.size(), 0u);
}

TEST_F(ReceiveTest, ObjectLongerThanItsEnvelopeCallsForIsExtraCiphertextData) {
  for (const bool honourLimit : {true, false}) {  // a source that ignores the limit is held to it too
    for (const bool chunked : {true, false}) {
      source->Tasks.clear();
      source->Downloads.clear();
      source->HonourLimit = honourLimit;
      const Task t = add({.ID = "big", .Plaintext = ten, .Chunked = chunked});
      add({.ID = "after", .Plaintext = "after"});
      // Measured before the object is made longer, since this is the limit that the receiver must
      // ask for.
      const std::uint64_t exact = object(t).size();
      // With the limit honoured the source refuses the object before sending a byte; with it
      // ignored all bytes are offered and the receiver has to stop them. Both must end in the same
      // error.
      object(t).insert(object(t).end(), 5000, 0);
      const Outcome o = pass();
      ASSERT_TRUE(o.Err);
      EXPECT_EQ(o.Err->Text(), "extra ciphertext data");
      EXPECT_TRUE(Is(*o.Err, e2ee::ErrExtraCiphertextData));
      EXPECT_EQ(o.Counts.Completed, 0);
      EXPECT_EQ(source->Downloads, (std::vector<FakeSource::Download>{{"token-big", exact}}));
      EXPECT_EQ(storedFiles(), std::set<std::string>{});
      EXPECT_EQ(tempFiles(), std::vector<std::string>{});
    }
  }
  EXPECT_EQ(source->Completed, std::vector<std::string>{});
}

TEST_F(ReceiveTest, DownloadOutcomeComesBeforeEnvelopeKeyAndMetadataErrors) {
  const e2ee::testing::KeyPair stranger = e2ee::testing::KeyPairFromSeed(7);
  const std::string undecodable = "not an envelope";
  const std::string parseError = e2ee::UnmarshalEnvelope(undecodable).error().Text();
  // Faults that can be found without the content. The wrapped key of the task no longer equals the
  // one inside the envelope in the third row, and in the last row the file key was wrapped for
  // another key pair, so this computer cannot open it.
  const struct {
    const char* Name;
    std::function<void(Task&)> Edit;
    Bytes SealedFor;  // another computer's key when set
    std::string ErrorWhenPresent;
  } faults[] = {
      {"undecodable envelope", [&](Task& t) { t.EncryptedMetadata = undecodable; }, {}, parseError},
      {"unsupported encoding",
       [](Task& t) {
         auto env = *decodeEnvelope(t.EncryptedMetadata);
         env.ContentEncoding = "chunked-v2";
         t.EncryptedMetadata = e2ee::testing::MarshalEnvelope(env);
       },
       {}, "unsupported content encoding"},
      {"wrapped key differs", [](Task& t) { t.EncryptedFileKey += "A"; }, {}, "encrypted file key mismatch"},
      {"sealed for another computer", [](Task&) {}, stranger.PublicKey,
       "chacha20poly1305: message authentication failed"},
  };
  enum class Object { Missing, Present, Failing };
  for (const auto& f : faults) {
    for (const Object obj : {Object::Missing, Object::Present, Object::Failing}) {
      source->Tasks.clear();
      source->Downloads.clear();
      source->Completed.clear();
      source->DownloadErrors.clear();
      const Task bad = add({.ID = "bad", .Plaintext = ten, .ComputerPublicKey = f.SealedFor});
      // Must come before the next add(), because it edits the last entry of the list.
      f.Edit(source->Tasks.back());
      // The fault's name makes the content differ from row to row, so the store has not seen it
      // when the pass reaches it.
      add({.ID = "good", .Plaintext = std::string("good after ") + f.Name});
      if (obj == Object::Missing) source->Objects.erase(bad.DownloadToken);
      if (obj == Object::Failing) source->DownloadErrors.insert_or_assign(bad.DownloadToken, Error::Msg("connection reset"));

      const Outcome o = pass();
      const std::string label = std::string(f.Name) + ", object " + std::to_string(static_cast<int>(obj));
      // The bad task's object was only probed, with a limit of 0 bytes.
      ASSERT_GE(source->Downloads.size(), 1u) << label;
      // Although the fault is already certain, the object is still asked for. Only so can a
      // missing object be skipped like any other and a failing download be reported as such, in
      // place of the task's own fault.
      EXPECT_EQ(source->Downloads[0], (FakeSource::Download{"token-bad", 0})) << label;
      switch (obj) {
        case Object::Missing:  // skipped and remembered; the pass goes on
          ASSERT_TRUE(o.Err) << label;
          EXPECT_TRUE(Is(*o.Err, cloudclient::ErrObjectNotFound)) << label;
          EXPECT_EQ(o.Counts.Completed, 1) << label;
          EXPECT_EQ(source->Completed, std::vector<std::string>{"good"}) << label;
          break;
        case Object::Present:
          EXPECT_EQ(errorText(o), f.ErrorWhenPresent) << label;
          EXPECT_EQ(o.Counts.Completed, 0) << label;
          // The probe is the only call: the fault ends the pass before the good task is
          // downloaded.
          EXPECT_EQ(source->Downloads.size(), 1u) << label;
          break;
        case Object::Failing:
          EXPECT_EQ(errorText(o), "connection reset") << label;
          EXPECT_EQ(o.Counts.Completed, 0) << label;
          break;
      }
      // Both tasks were listed, so the count is 2 even where the pass ended at the first.
      EXPECT_EQ(o.Counts.Processed, 2) << label;
    }
  }
}

TEST_F(ReceiveTest, StoreRejectionComesAfterDecryption) {
  e2ee::Metadata md = e2ee::testing::MetadataFor(e2ee::AsBytes(ten), "x.jpg");
  md.MediaType = "";  // the media store refuses it; the encryption format does not look at it
  const Task t = add({.ID = "t1", .Plaintext = ten, .Metadata = md});
  Outcome o = pass();
  EXPECT_EQ(errorText(o), "invalid media_type");
  EXPECT_EQ(o.Counts.Completed, 0);

  // With a forged chunk as well, the decryption's error is the task's error.
  object(t)[30] ^= 1;
  o = pass();
  EXPECT_EQ(errorText(o), "chacha20poly1305: message authentication failed");
  EXPECT_EQ(storedFiles(), std::set<std::string>{});
}

// A NUL in the sent name would cut the name short on disk; the metadata
// check refuses it at once and the task fails on its own.
TEST_F(ReceiveTest, NameWithNULFailsTheTaskAtOnce) {
  // The lengths are given because a literal alone would end at its NUL. The two names put it at
  // the very beginning and in the middle.
  for (const std::string& name : {std::string("\0x.jpg", 6), std::string("ok\0hidden.jpg", 13)}) {
    SCOPED_TRACE(name.substr(0, 2));
    add({.ID = "nul", .Plaintext = ten, .Metadata = e2ee::testing::MetadataFor(e2ee::AsBytes(ten), name)});
    const Outcome o = pass();
    EXPECT_EQ(errorText(o), "invalid original filename");
    EXPECT_EQ(o.Counts.Completed, 0);
    EXPECT_EQ(storedFiles(), std::set<std::string>{});
    EXPECT_EQ(*db->CountMedia(), 0);
    source->Tasks.clear();
  }
}

TEST_F(ReceiveTest, CompletionFailureKeepsTheFileAndALaterPassCompletesTheTask) {
  add({.ID = "t1", .Plaintext = ten});
  add({.ID = "t2", .Plaintext = "second"});
  source->CompleteError = Error::Msg("service unavailable");
  Outcome o = pass();
  EXPECT_EQ(errorText(o), "service unavailable");
  EXPECT_EQ(o.Counts.Completed, 0);
  // t1 was stored before its completion failed, and that failure ended the pass, so t2 has no file
  // yet.
  EXPECT_EQ(storedFiles(), std::set<std::string>{"t1.jpg"});

  source->CompleteError.reset();
  o = pass();
  ASSERT_FALSE(o.Err) << errorText(o);
  // t1 is received again, found to be stored already and only completed; t2 takes the full way.
  EXPECT_EQ(o.Counts.Completed, 2);
  EXPECT_EQ(storedFiles(), (std::set<std::string>{"t1.jpg", "t2.jpg"}));  // t1 not stored twice
}

TEST_F(ReceiveTest, CancellationEndsThePassAtTheNextCloudCall) {
  add({.ID = "t1", .Plaintext = ten});
  add({.ID = "t2", .Plaintext = ten + "x"});
  CancelSource cancel;
  // Cancels in the middle of t1's completion, after that call has checked the token, so t1 still
  // counts as completed and the next cloud call is the first to notice.
  source->OnComplete = [&](const std::string&) { cancel.Cancel(); };
  const Outcome o = receiver().RunOnce(cancel.Token());
  EXPECT_TRUE(o.Err && Is(*o.Err, cloudclient::ErrCancelled));
  EXPECT_EQ(o.Counts.Processed, 2);
  EXPECT_EQ(o.Counts.Completed, 1);
  EXPECT_EQ(source->Tokens(), (std::vector<std::string>{"token-t1", "token-t2"}));  // t2's download was refused
  EXPECT_EQ(storedFiles(), std::set<std::string>{"t1.jpg"});
}

TEST_F(ReceiveTest, SealedObjectWaitsInAPrivateTemporaryFileNamedSafely) {
  const std::string tmp = target + "/.tidewell-tmp";
  fs::create_directories(tmp);
  std::ofstream(tmp + "/cloud-task-1.sealed") << "someone else's";  // taken: the next name is used
  add({.ID = "task-1", .Plaintext = "plain ID"});
  // The file name is given because the default would be made from the ID and contain its slashes.
  add({.ID = "../../escape/me", .Plaintext = "hostile ID", .Filename = "me.jpg"});
  std::vector<std::pair<std::string, unsigned>> seen;
  // Smaller than the objects, so the temporary file is still there, and incomplete, when the
  // callback lists the directory.
  source->Piece = 8;
  source->AfterFirstPiece = [&](const std::string&) {
    for (const auto& e : fs::directory_iterator(tmp)) {
      struct stat st{};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      seen.emplace_back(e.path().filename(), st.st_mode & 07777);
    }
  };
  const Outcome o = pass();
  ASSERT_FALSE(o.Err) << errorText(o);
  // The media store's own temporary files may be there too (the content is
  // decrypted while it arrives): private as well, but not the subject here.
  std::erase_if(seen, [](const auto& s) { return s.first == "cloud-task-1.sealed"; });  // the test's own
  for (const auto& [name, mode] : seen) EXPECT_EQ(mode, 0600u) << name;
  std::erase_if(seen, [](const auto& s) { return !s.first.ends_with(".sealed"); });
  // The taken name gets "-1" before its ending, and the ID with slashes appears only in its hashed
  // form.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, unsigned>>{{"cloud-task-1-1.sealed", 0600},
                                                                  {tempObjectName("../../escape/me"), 0600}}));
  EXPECT_FALSE(fs::exists(dir.Sub("escape")));
  // The test's own file must go, or TearDown would count it as left behind.
  fs::remove(tmp + "/cloud-task-1.sealed");
}

TEST_F(ReceiveTest, ATaskIsListedInFlightWhileItDownloads) {
  auto registry = std::make_shared<transfers::Registry>();
  const Task t = add({.ID = "t-1", .Plaintext = std::string(5000, 'p'), .ChunkSize = 1024, .Filename = "IMG_9.HEIC"});
  source->Piece = 1000;
  std::vector<transfers::Snapshot> during;
  // The list is read from inside the download, because the entry is gone once the pass has
  // returned.
  source->AfterFirstPiece = [&](const std::string&) { during = registry->List(); };
  Receiver r = receiver();
  r.Transfers = registry;
  const Outcome o = r.RunOnce(CancelToken::Never());
  ASSERT_FALSE(o.Err) << errorText(o);
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].Source, "cloud");
  // The name is known before the content has arrived, so the metadata is opened ahead of the
  // download.
  EXPECT_EQ(during[0].Name, "IMG_9.HEIC");
  EXPECT_EQ(during[0].Received, 1000);
  // Size and progress count sealed bytes: 5000 bytes in five chunks make 5080, of which the first
  // piece delivered 1000.
  EXPECT_EQ(during[0].Size, static_cast<std::int64_t>(object(t).size()));
  EXPECT_TRUE(registry->List().empty());
}

TEST(TempObjectName, KeepsSafeIDsAndHashesTheRest) {
  EXPECT_EQ(tempObjectName("task-1"), "cloud-task-1.sealed");
  EXPECT_EQ(tempObjectName("A.b_c-9"), "cloud-A.b_c-9.sealed");
  EXPECT_EQ(tempObjectName(std::string(100, 'a')), "cloud-" + std::string(100, 'a') + ".sealed");
  // An empty ID and one of 101 characters miss the permitted length on either side, and the others
  // hold a character outside the permitted set. ".." is the exception: both its characters are
  // permitted, so it is kept as it is.
  for (const std::string& id : {std::string(""), std::string(".."), std::string("../x"), std::string("a/b"),
                               std::string("a b"), std::string("a\0b", 3), std::string(101, 'a')}) {
    const std::string name = tempObjectName(id);
    if (id == "..") {
      EXPECT_EQ(name, "cloud-...sealed");  // inside one name: harmless
      continue;
    }
    // "cloud-" has 6 characters, the hash gives 32 and ".sealed" has 7, whatever the length of the
    // ID.
    EXPECT_EQ(name.size(), 6u + 32u + 7u) << id;
    EXPECT_EQ(name.find('/'), std::string::npos) << id;
  }
  EXPECT_NE(tempObjectName("a/b"), tempObjectName("a/c"));
}

// A task with one file-system call failing, for every call it makes in
// turn: the pass reports the call, nothing is half-done, and the next pass
// receives the task.
TEST_F(ReceiveTest, EveryFailedFileCallLeavesNothingHalfDoneAndTheNextPassReceives) {
  fsys::FaultEnv env;
  store.emplace(target, db, storage::ServiceOptions{.Fs = &env});
  source->Piece = 16;  // several writes of the sealed object
  // Each round lets the next call fail: the first in round 1, the second in round 2, and so on.
  // The loop ends when a pass makes fewer than n calls, so that the planned failure never happens
  // and the pass has to succeed.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    source->Tasks.clear();
    // A new ID and a new text for each round, so that the content is not stored already and the
    // pass makes the full set of calls.
    const std::string id = "t" + std::to_string(n);
    add({.ID = id, .Plaintext = "photo number " + std::to_string(n) + " in a few chunks", .ChunkSize = 8});
    env.FailCall(n, EIO);
    const Outcome o = pass();
    if (!env.Fired()) {
      ASSERT_FALSE(o.Err) << errorText(o);
      EXPECT_EQ(source->Completed.back(), id);
      // Guards against a test that proves nothing: if the store did not go through the fault
      // environment, the loop would end in its first round.
      EXPECT_GT(n, 10);
      break;
    }
    const std::string failed = env.FailedCall();
    // A sealed object that cannot be removed stays for the next start of
    // the engine, which empties the temporary area.
    std::set<std::string> left;
    if (failed.starts_with("remove ")) left.insert(fs::path(failed).filename().string());
    // A failed call need not fail the task, as when only a clean-up went wrong; but then the task
    // must have been completed. If there is an error, it must name the call that failed.
    if (o.Err) {
      EXPECT_NE(errorText(o).find(failed + ": input/output error"), std::string::npos) << errorText(o);
    } else {
      EXPECT_EQ(source->Completed.back(), id) << failed;
    }
    EXPECT_EQ(storage::testing::LibraryProblems(target, *db, left), std::vector<std::string>{}) << failed;
    // Removed by hand, since there is no engine start here to empty the area, and the second check
    // below allows no leftovers.
    for (const auto& name : left) fs::remove(target + "/.tidewell-tmp/" + name);

    // Disarms the environment, so the repeated pass meets no failure. The task is still listed,
    // whether or not the first pass completed it.
    env.FailCall(0, 0);
    const Outcome again = pass();
    ASSERT_FALSE(again.Err) << failed << " then: " << errorText(again);
    EXPECT_EQ(source->Completed.back(), id) << failed;
    EXPECT_EQ(storage::testing::LibraryProblems(target, *db), std::vector<std::string>{}) << failed;
  }
}

}  // namespace
}  // namespace tw::cloudreceive
