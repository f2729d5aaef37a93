// Duplicate check and upload through real HTTP with real multipart bodies.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <atomic>
#include <regex>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/text.hpp"
#include "pc/fsys/fault_env.hpp"
#include "pc/server/api_fixture.hpp"
#include "pc/storage/fault_testing.hpp"
#include "pc/transfers/transfers.hpp"

namespace tw::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HTTPRequest;

// Drives the exists, upload and transfers endpoints over real connections and compares replies,
// stored files, index rows and log events. Form builds a multipart body, the Upload fixture starts
// a server, pairs a device and sends it, and the fixture's helpers then look at the folder and the
// log. Many cases run twice, with the file part last (streamed) and first (spooled), since the
// server handles the two by different paths. The tests on the upload slot, on stopping and on
// progress send half a body and hold back the rest, which keeps one upload open while others are
// tried.
std::string sha256Hex(std::string_view data) {
  std::uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return HexEncode(d);
}

// Fields go out in vector order, and FileFirst decides on which side of them the file part stands.
// Content is sent as it is, whatever the fields claim, so a test can make the two disagree.
struct Form {
  std::vector<std::pair<std::string, std::string>> Fields;
  std::string Filename = "IMG_0001.HEIC";
  std::string Content;
  bool FileFirst = false;
  bool WithFile = true;

  // Gives a form whose size and hash match its content, so a test that then changes one field with
  // Set knows which rule the reply comes from. created_at is last in the list; a test below relies
  // on that.
  static Form Of(const std::string& content, const std::string& name = "IMG_0001.HEIC") {
    Form f;
    f.Content = content;
    f.Filename = name;
    f.Fields = {{"file_size", std::to_string(content.size())},
                {"sha256", sha256Hex(content)},
                {"original_filename", name},
                {"media_type", "image/heic"},
                {"local_asset_id", "asset-1"},
                {"created_at", "2024-05-01T08:30:00Z"}};
    return f;
  }
  // Replaces a value in place, so the order of the parts does not change; only an unknown name is
  // added at the end.
  Form& Set(const std::string& k, const std::string& v) {
    for (auto& [fk, fv] : Fields) {
      if (fk == k) {
        fv = v;
        return *this;
      }
    }
    Fields.emplace_back(k, v);
    return *this;
  }
  std::string Body() const {
    // A delimiter on the wire is "--" plus this value, hence the six hyphens in the tests that
    // search or cut a finished body by hand.
    const std::string b = "----tidewellTestBoundary";
    std::string file = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + Filename +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + Content + "\r\n";
    std::string out;
    if (WithFile && FileFirst) out += file;
    for (const auto& [k, v] : Fields) {
      out += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    if (WithFile && !FileFirst) out += file;
    // The closing delimiter is 30 bytes: 6 hyphens, 20 letters, 2 hyphens and CRLF. Tests cut
    // exactly that much to leave a body open or to add another part.
    return out + "--" + b + "--\r\n";
  }
  static std::string ContentType() { return "Content-Type: multipart/form-data; boundary=----tidewellTestBoundary\r\n"; }
};

class Upload : public ApiFixture {
 protected:
  std::string auth;

  void SetUp() override {
    start();
    auth = "X-Device-ID: device-0001\r\nX-Device-Token: " + pair() + "\r\n";
  }
  static std::string str(const json::Value& v, std::string_view key) {
    const json::Value* f = json::Find(*v.Get<json::Object>(), key);
    if (f == nullptr) return "<absent>";
    if (const auto* e = json::Find(*v.Get<json::Object>(), "error"); e != nullptr && key == "code") {
      return *json::Find(*e->Get<json::Object>(), "code")->Get<std::string>();
    }
    const auto* s = f->Get<std::string>();
    return s ? *s : "<not a string>";
  }
  testing::HttpResponse upload(const Form& f, const std::string& extra = "") {
    return call(HTTPRequest("POST", "/api/v1/upload", f.Body(), auth + Form::ContentType() + extra));
  }
  // Gives "code: message" so that one comparison covers both. A body without them yields a marker
  // in angle brackets, which shows up in the failure text instead of ending the test.
  std::string errorOf(const testing::HttpResponse& r) {
    auto v = json::Parse(r.Body);
    if (!v) return "<bad json>";
    const auto* e = json::Find(*v->Get<json::Object>(), "error");
    if (e == nullptr) return "<no error>";
    return *json::Find(*e->Get<json::Object>(), "code")->Get<std::string>() + ": " +
           *json::Find(*e->Get<json::Object>(), "message")->Get<std::string>();
  }
  // The user's files only: the index, its journals and the temporary area are left out. Sorted,
  // because a directory iterator promises no order.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target)) {
      if (e.path().filename() != ".tidewell-index.sqlite" && e.path().filename() != ".tidewell-tmp" &&
          e.path().filename().string().find("-journal") == std::string::npos) {
        names.push_back(e.path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  bool tempAreaEmpty() const { return fs::is_empty(runtime::TempDir(target)); }
  std::string fileContent(const std::string& name) const {
    std::ifstream in(target + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Assumes that each log line has an event key. The searched text is 9 characters long, so p + 9
  // is where the value starts and the next quote ends it: "event":"upload_saved" gives
  // upload_saved.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    std::ifstream in(logger->Path());
    for (std::string l; std::getline(in, l);) {
      const auto p = l.find("\"event\":\"");
      out.push_back(l.substr(p + 9, l.find('"', p + 9) - p - 9));
    }
    return out;
  }
};

TEST_F(Upload, BothPartOrdersStoreTheFileAndItsRow) {
  for (const bool fileFirst : {false, true}) {
    // The different prefixes give the two rounds different hashes; with equal content the second
    // upload would be skipped as a duplicate.
    const std::string content = std::string(fileFirst ? "second" : "first") + std::string(100000, 'x');
    Form f = Form::Of(content, fileFirst ? "b.jpg" : "a.jpg");
    f.FileFirst = fileFirst;
    const auto r = upload(f, "X-Request-ID: up-" + std::to_string(fileFirst) + "\r\n");
    ASSERT_EQ(r.Status, 200) << r.Body;
    const std::string name = fileFirst ? "b.jpg" : "a.jpg";
    // Compared as one whole string, so the sorted key order and the final newline are checked
    // along with the values.
    EXPECT_EQ(r.Body, R"({"file_size":)" + std::to_string(content.size()) + R"(,"request_id":"up-)" +
                          std::to_string(fileFirst) + R"(","sha256":")" + sha256Hex(content) +
                          R"(","status":"saved","stored_filename":")" + name + "\"}\n");
    EXPECT_EQ(fileContent(name), content);
    struct stat st{};
    ASSERT_EQ(::stat((target + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // 2024-05-01 begins at 1714521600, and 08:30 adds 30600 seconds, which makes 1714552200. The
    // file's time is therefore the form's created_at, not the time of the upload.
    EXPECT_EQ(st.st_mtime, 1714552200);  // created_at
    auto row = db->FindByHash(sha256Hex(content), static_cast<std::int64_t>(content.size())).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->LocalAssetID, "asset-1");
    EXPECT_EQ(row->CreatedAt, "2024-05-01T08:30:00Z");
    EXPECT_EQ(row->DeviceID, "device-0001");
  }
  EXPECT_TRUE(tempAreaEmpty());
  // pair_success comes from SetUp. Each upload has exactly one upload_started: the form reports
  // its description either as the file part begins or in Finish, not both times.
  EXPECT_EQ(events(), (std::vector<std::string>{"pair_success", "upload_started", "upload_saved", "upload_started",
                                                "upload_saved"}));
}

TEST_F(Upload, OptionalFieldsAfterTheFileStillCount) {
  const std::string content = "late fields";
  Form f = Form::Of(content, "late.jpg");
  // These four are the fields the server needs before the file part in order to stream it.
  // created_at is left out here and added behind the file, so it can reach the store only through
  // the second description, made in Finish.
  f.Fields = {{"file_size", std::to_string(content.size())},
              {"sha256", sha256Hex(content)},
              {"original_filename", "late.jpg"},
              {"media_type", "image/jpeg"}};
  std::string body = f.Body();
  const std::string tail = "------tidewellTestBoundary--\r\n";
  // Takes off the closing delimiter, adds one more part behind the file and closes the body again.
  body = body.substr(0, body.size() - tail.size()) +
         "------tidewellTestBoundary\r\nContent-Disposition: form-data; name=\"created_at\"\r\n\r\n2024-05-01T08:30:00Z\r\n" + tail;
  auto r = call(HTTPRequest("POST", "/api/v1/upload", body, auth + Form::ContentType()));
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(db->FindByHash(sha256Hex(content), 11).value()->CreatedAt, "2024-05-01T08:30:00Z");

  // An invalid late field refuses the upload and leaves nothing.
  const std::string other = "late invalid";
  Form g = Form::Of(other, "late2.jpg");
  // pop_back hits created_at because Of puts it last.
  g.Fields.pop_back();  // created_at comes after the file below
  body = g.Body();
  // April has 30 days, so this date has the right shape but does not exist. The file has already
  // been streaming under a valid description when the field arrives, so the refusal must also
  // remove what was written.
  body = body.substr(0, body.size() - tail.size()) +
         "------tidewellTestBoundary\r\nContent-Disposition: form-data; name=\"created_at\"\r\n\r\n2024-04-31T08:30:00Z\r\n" + tail;
  r = call(HTTPRequest("POST", "/api/v1/upload", body, auth + Form::ContentType()));
  EXPECT_EQ(errorOf(r), "invalid_request: Invalid request.");
  EXPECT_EQ(files(), (std::vector<std::string>{"late.jpg"}));
  EXPECT_TRUE(tempAreaEmpty());
}

TEST_F(Upload, RefusalsLeaveNothingBehind) {
  const std::string content = "0123456789abcdef";
  const std::string good = Form::Of(content).Body();
  // Whole requests, so that a case can vary the method, the headers or the body. The content is 16
  // bytes long, which makes a declared 17 one byte short. A hash of 64 "a" is well-formed and
  // fails only against the content, while the upper-case one is refused as a field value.
  const struct {
    std::string Name;
    std::string Request;
    int Status;
    std::string Error;
  } cases[] = {
      {"json body", HTTPRequest("POST", "/api/v1/upload", "{}", auth + "Content-Type: application/json\r\n"), 400,
       "invalid_request: Invalid multipart request."},
      {"unclosed body", HTTPRequest("POST", "/api/v1/upload", good.substr(0, good.size() - 30), auth + Form::ContentType()),
       400, "invalid_request: Invalid multipart request."},
      {"no file", HTTPRequest("POST", "/api/v1/upload", [&] { Form f = Form::Of(content); f.WithFile = false; return f.Body(); }(),
                              auth + Form::ContentType()),
       400, "invalid_request: Missing file."},
      {"size letters", HTTPRequest("POST", "/api/v1/upload", Form::Of(content).Set("file_size", "abc").Body(), auth + Form::ContentType()),
       400, "invalid_request: Invalid file_size."},
      {"size zero", HTTPRequest("POST", "/api/v1/upload", Form::Of(content).Set("file_size", "0").Body(), auth + Form::ContentType()),
       400, "invalid_request: Invalid request."},
      {"size negative", HTTPRequest("POST", "/api/v1/upload", Form::Of(content).Set("file_size", "-1").Body(), auth + Form::ContentType()),
       400, "invalid_request: Invalid request."},
      {"one byte short", HTTPRequest("POST", "/api/v1/upload", Form::Of(content).Set("file_size", "17").Body(), auth + Form::ContentType()),
       400, "size_mismatch: Uploaded file size does not match declared file_size."},
      {"hash", HTTPRequest("POST", "/api/v1/upload", Form::Of(content).Set("sha256", std::string(64, 'a')).Body(), auth + Form::ContentType()),
       400, "hash_mismatch: Uploaded file hash does not match declared sha256."},
      {"upper-case hash", HTTPRequest("POST", "/api/v1/upload", Form::Of(content).Set("sha256", std::string(64, 'A')).Body(), auth + Form::ContentType()),
       400, "invalid_request: Invalid request."},
      {"slash in name", HTTPRequest("POST", "/api/v1/upload", Form::Of(content).Set("original_filename", "../x").Body(), auth + Form::ContentType()),
       400, "invalid_request: Invalid request."},
      {"no credentials", HTTPRequest("POST", "/api/v1/upload", good, Form::ContentType()), 401, "unauthorized: Unauthorized."},
      {"GET", HTTPRequest("GET", "/api/v1/upload", "", auth), 400, "invalid_request: Invalid request."},
  };
  for (const bool fileFirst : {false, true}) {
    for (const auto& c : cases) {
      std::string req = c.Request;
      if (fileFirst) {
        // Rebuild the multipart cases with the file part first.
        const auto pos = req.find("\r\n\r\n");
        std::string body = req.substr(pos + 4);
        // Only bodies with a complete file part are rearranged; the others run unchanged in both
        // rounds. The test for the file part comes first, so the size less 40 is not computed for
        // the two-byte JSON body or the empty GET. In the unclosed body no delimiter follows the
        // file, so its part has no end to find.
        if (body.find("name=\"file\"") != std::string::npos && body.find("--", body.size() - 40) != std::string::npos &&
            c.Name != "unclosed body") {
          const std::string b = "------tidewellTestBoundary";
          const auto fileStart = body.find(b + "\r\nContent-Disposition: form-data; name=\"file\"");
          // Searching from just past the part's own delimiter finds the next one, here the closing
          // delimiter, since the file is the last part.
          const auto fileEnd = body.find(b, fileStart + b.size());
          const std::string filePart = body.substr(fileStart, fileEnd - fileStart);
          body.erase(fileStart, fileEnd - fileStart);
          // Moving a part leaves the body's length as it was, so the request's headers still fit
          // and can be kept.
          body.insert(0, filePart);
          req = req.substr(0, pos + 4) + body;
        }
      }
      const auto r = call(req);
      EXPECT_EQ(r.Status, c.Status) << c.Name << " fileFirst=" << fileFirst << ": " << r.Body;
      EXPECT_EQ(errorOf(r), c.Error) << c.Name << " fileFirst=" << fileFirst;
      EXPECT_TRUE(files().empty()) << c.Name;
      EXPECT_TRUE(tempAreaEmpty()) << c.Name;
    }
  }
  // Checked before the upload below adds a row: none of the refusals in either round may have
  // reached the index.
  EXPECT_EQ(db->CountMedia().value(), 0);
  // "+12" is a valid size.
  const std::string twelve = "twelve bytes";
  // The number parser itself takes no plus sign; parseFileSize strips one first. "twelve bytes" is
  // 12 characters long, so the upload also passes the size check.
  EXPECT_EQ(upload(Form::Of(twelve).Set("file_size", "+12")).Status, 200);
}

TEST_F(Upload, DuplicatesAreSkippedAndConflictsRenamed) {
  const std::string a = "content A";
  ASSERT_EQ(upload(Form::Of(a)).Status, 200);
  auto r = upload(Form::Of(a, "other-name.jpg"));
  // The reply names the file already stored, not the name sent with the duplicate.
  EXPECT_NE(r.Body.find(R"("status":"skipped","stored_filename":"IMG_0001.HEIC")"), std::string::npos) << r.Body;
  // A, B and C are all 9 bytes long and B and C share A's file name, so only the hash tells them
  // apart. B becomes IMG_0001-1.HEIC and C, sent file first, IMG_0001-2.HEIC.
  EXPECT_EQ(upload(Form::Of("content B")).Status, 200);
  Form c = Form::Of("content C");
  c.FileFirst = true;
  r = upload(c);
  EXPECT_NE(r.Body.find(R"("stored_filename":"IMG_0001-2.HEIC")"), std::string::npos) << r.Body;
  EXPECT_EQ(files(), (std::vector<std::string>{"IMG_0001-1.HEIC", "IMG_0001-2.HEIC", "IMG_0001.HEIC"}));
  const auto ev = events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "upload_skipped"), 1);

  // The duplicate check, and its self-healing when the file is gone.
  const auto exists = [&](const std::string& content, const std::string& name) {
    return call(HTTPRequest("POST", "/api/v1/exists",
                            R"({"sha256":")" + sha256Hex(content) + R"(","file_size":)" + std::to_string(content.size()) +
                                R"(,"original_filename":")" + name + R"(","media_type":"image/heic"})",
                            auth + "X-Request-ID: e1\r\n"));
  };
  EXPECT_EQ(exists(a, "x.heic").Body, "{\"exists\":true,\"request_id\":\"e1\",\"status\":\"exists\"}\n");
  fs::remove(target + "/IMG_0001.HEIC");
  EXPECT_EQ(exists(a, "x.heic").Body, "{\"exists\":false,\"request_id\":\"e1\",\"status\":\"missing\"}\n");
  // No upload ran in between, so the exists request itself must have dropped the row of the
  // vanished file.
  EXPECT_FALSE(db->FindByHash(sha256Hex(a), static_cast<std::int64_t>(a.size())).value());
  // An empty name decodes but fails validation ("Invalid request."), while a size given as a
  // string already fails decoding ("Invalid JSON request."). The two texts show which step
  // refused.
  EXPECT_EQ(errorOf(exists(a, "")), "invalid_request: Invalid request.");
  EXPECT_EQ(errorOf(call(HTTPRequest("POST", "/api/v1/exists", R"({"file_size":"9"})", auth))),
            "invalid_request: Invalid JSON request.");
  EXPECT_EQ(call(HTTPRequest("POST", "/api/v1/exists", "{}")).Status, 401);
  // With the row gone the same content is no duplicate any more and must be saved, not skipped.
  EXPECT_EQ(upload(Form::Of(a)).Body.find("skipped"), std::string::npos);  // stored again
}

TEST_F(Upload, OneSlotServesUploadsInTurnAndRefusesStrangersAtOnce) {
  const std::string big(3 << 20, 'q');
  const std::string body = Form::Of(big, "big.bin").Body();
  // The first upload takes the only slot and stalls half-way through its body.
  testing::HttpClient first(port);
  const std::string head = "POST /api/v1/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + Form::ContentType() +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_TRUE(first.Send(head + body.substr(0, body.size() / 2)));
  // Gives the server time to take the slot for this upload; if the second one got there first,
  // nothing would be left to wait for.
  std::this_thread::sleep_for(200ms);

  // A stranger is answered at once; a second upload waits for the slot.
  EXPECT_EQ(call(HTTPRequest("POST", "/api/v1/upload", body, Form::ContentType())).Status, 401);
  testing::HttpResponse second;
  // Atomic because it is read while the thread still runs. The response itself is a plain object
  // and is read only after join.
  std::atomic<bool> secondAnswered{false};
  std::thread t([&] {
    second = upload(Form::Of("second file", "s.txt"));
    secondAnswered = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(secondAnswered);  // still waiting
  // The first upload can now finish, and its handler gives the slot back as it returns, which lets
  // the second one in.
  ASSERT_TRUE(first.Send(body.substr(body.size() / 2)));
  EXPECT_EQ(first.Read(30000).Status, 200);
  t.join();
  EXPECT_EQ(second.Status, 200) << second.Body;
}

// The head and the first half of an upload whose sender then vanishes.
std::string stalledUpload(const std::string& auth, const std::string& body) {
  // Content-Length states the full body while half of it follows, so the server goes on waiting
  // for the rest.
  return "POST /api/v1/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + Form::ContentType() +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2);
}

TEST_F(Upload, AStalledUploadFreesItsSlotForTheNext) {
  stop();
  // Set between stop and start so that the new server runs with the short limit. The credentials
  // from SetUp are used again after the restart.
  httpOptions.BodyTimeout = 800ms;
  start();
  testing::HttpClient gone(port);
  ASSERT_TRUE(gone.Send(stalledUpload(auth, Form::Of(std::string(1 << 20, 'g'), "gone.bin").Body())));
  // Waits up to 5 seconds (500 times 10 ms) for a temporary file, a better sign than a fixed
  // sleep: the file is opened only after the slot has been taken.
  for (int i = 0; i < 500 && tempAreaEmpty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(tempAreaEmpty());  // it holds the slot and has begun its file

  const auto next = upload(Form::Of("next file", "next.txt"));  // waits for the slot, then gets it
  EXPECT_EQ(next.Status, 200) << next.Body;
  // A body that stops arriving is a failed read, which handleUpload answers like a malformed form,
  // with 400.
  EXPECT_EQ(gone.Read().Status, 400);
  EXPECT_TRUE(gone.ClosedByPeer(5000));
  EXPECT_TRUE(tempAreaEmpty());
  EXPECT_EQ(files(), std::vector<std::string>{"next.txt"});
}

TEST_F(Upload, StoppingRefusesUploadsWaitingForASlot) {
  const std::string body = Form::Of(std::string(1 << 20, 'g'), "gone.bin").Body();
  testing::HttpClient stalled(port);
  ASSERT_TRUE(stalled.Send(stalledUpload(auth, body)));
  for (int i = 0; i < 500 && tempAreaEmpty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(tempAreaEmpty());
  testing::HttpClient waiting(port);
  ASSERT_TRUE(waiting.Send(HTTPRequest("POST", "/api/v1/upload", Form::Of("w", "w.txt").Body(), auth + Form::ContentType())));
  std::this_thread::sleep_for(1s);  // let it reach the slot

  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    // Run on its own thread because Shutdown blocks while the stalled upload is open, and the
    // waiting client's answer has to be read during that time.
    std::ignore = http->Shutdown(std::chrono::steady_clock::now() + 3s);  // cuts the stalled upload off: an error
    stopped = true;
  });
  // Refused as soon as the server stops, long before the stalled upload is cut off.
  const auto r = waiting.Read(10000);
  // Shutdown still has the stalled upload to wait for, within its 3 seconds. Had it returned
  // already, the 503 would not show that waiting uploads are refused at once.
  EXPECT_FALSE(stopped);
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(errorOf(r), "temporary_unavailable: Service is temporarily unavailable.");
  stopping.join();
  serving.join();
  // Reset only after both joins, since the stopping thread calls Shutdown through this pointer.
  http.reset();
  EXPECT_TRUE(tempAreaEmpty());
  EXPECT_TRUE(files().empty());
}

TEST_F(Upload, ConcurrentSavesOfTheSameContentStoreOneFile) {
  // Uses the store directly with two threads: the HTTP slot would serialise them.
  storage::Service store(target, db);
  const std::string content(1 << 20, 'z');
  // One element for each thread, so the threads need no lock. A failed ASSERT leaves only its
  // lambda; the element then stays empty and the comparison at the end fails.
  std::vector<std::string> statuses(2);
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&, i] {
      storage::SaveRequest r;
      r.OriginalFilename = "same.bin";
      r.MediaType = "application/octet-stream";
      r.SHA256 = sha256Hex(content);
      r.FileSize = static_cast<std::int64_t>(content.size());
      // Both saves use the same request id as well as the same content, so neither can tell them
      // apart.
      storage::Incoming in = store.Receive("same-id");
      ASSERT_TRUE(in.Describe(r));
      if (in.Skipped()) {
        statuses[i] = "skipped";
        return;
      }
      // 1 MiB in 16 pieces of 65536 bytes, with a pause after each so that the two saves overlap.
      // The content's size must stay a multiple of the piece, as each span has the full length.
      for (std::size_t off = 0; off < content.size(); off += 65536) {
        ASSERT_TRUE(in.Write(std::span<const char>(content.data() + off, 65536)));
        std::this_thread::sleep_for(1ms);
      }
      statuses[i] = in.Finish().value().Status;
    });
  }
  for (auto& t : ts) t.join();
  // Either thread may win, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"saved", "skipped"}));
  EXPECT_EQ(files(), (std::vector<std::string>{"same.bin"}));
}

// An upload whose save has one file-system call failing, for every call in
// turn and both part orders: an "internal_error" reply, nothing half-done in
// the folder, and the next upload is served.
TEST_F(Upload, EveryFailedFileCallIsAnInternalErrorAndTheNextUploadIsServed) {
  fsys::FaultEnv faults;
  stop();
  start([&](Deps& d) {
    d.Storage = std::make_shared<storage::Service>(target, db, storage::ServiceOptions{.Fs = &faults});
  });
  int uploads = 0;
  for (const bool fileFirst : {false, true}) {
    // Round n makes the nth file-system call fail. The loop ends at the first n that is larger
    // than the number of calls an upload makes: the fault does not fire and the upload must
    // succeed.
    for (int n = 1;; ++n) {
      SCOPED_TRACE((fileFirst ? "file first, call " : "fields first, call ") + std::to_string(n));
      // Past the spool's memory, so that a file-first upload is spooled to a file.
      const std::size_t size = fileFirst ? storage::kSpoolMemoryLimit + 1000 : 1000;
      // The counter makes each content new, so no round is cut short as a duplicate of an earlier
      // one that was stored.
      const std::string content = std::to_string(++uploads) + std::string(size, 'f');
      Form f = Form::Of(content, "photo.jpg");
      f.FileFirst = fileFirst;
      faults.FailCall(n, EIO);
      const auto r = upload(f);
      if (!faults.Fired()) {
        ASSERT_EQ(r.Status, 200) << r.Body;
        // Guards the test itself: if the store did not go through the fault environment, the first
        // round would succeed and nothing would have been tried.
        EXPECT_GT(n, 10);
        break;
      }
      const std::string failed = faults.FailedCall();
      if (r.Status != 200) {
        EXPECT_EQ(r.Status, 500) << failed;
        EXPECT_EQ(errorOf(r), "internal_error: Internal server error.") << failed;
      } else {
        // A reply of 200 despite a fault is accepted for chmod alone; any other call whose failure
        // is swallowed fails here.
        EXPECT_TRUE(failed.starts_with("chmod ")) << failed;  // a failure that changes nothing
      }
      EXPECT_EQ(storage::testing::LibraryProblems(target, *db, {"engine.lock"}), std::vector<std::string>{})
          << failed;

      // Disarmed, so that the next upload shows what the failure left behind, such as a slot not
      // given back, and not a second fault.
      faults.FailCall(0, 0);
      Form next = Form::Of("next " + std::to_string(uploads), "next.jpg");
      next.FileFirst = fileFirst;
      const auto again = upload(next);
      ASSERT_EQ(again.Status, 200) << failed << " then: " << again.Body;
      EXPECT_EQ(storage::testing::LibraryProblems(target, *db, {"engine.lock"}), std::vector<std::string>{})
          << failed;
    }
  }
}

}  // namespace
}  // namespace tw::server

namespace tw::server {
namespace {

// Repeats SetUp instead of calling the base's, because the registry has to be in the dependencies
// when the server starts; handleUpload lists an upload only if it has one.
class TransfersInFlight : public Upload {
 protected:
  std::shared_ptr<transfers::Registry> registry = std::make_shared<transfers::Registry>();
  void SetUp() override {
    start([this](Deps& d) { d.Transfers = registry; });
    auth = "X-Device-ID: device-0001\r\nX-Device-Token: " + pair() + "\r\n";
  }
  // An empty array stands both for "nothing in flight" and for a reply that cannot be read; the
  // status check is what separates the two.
  json::Array listed(int expectStatus = 200) {
    const auto r = call(HTTPRequest("GET", "/api/v1/transfers"));
    EXPECT_EQ(r.Status, expectStatus) << r.Body;
    auto v = json::Parse(r.Body);
    if (!v || v->Get<json::Object>() == nullptr) return {};
    const auto* t = json::Find(*v->Get<json::Object>(), "transfers");
    return t != nullptr && t->Get<json::Array>() != nullptr ? *t->Get<json::Array>() : json::Array{};
  }
};

TEST_F(TransfersInFlight, ASlowUploadIsListedWithItsProgressAndGoneAfter) {
  EXPECT_TRUE(listed().empty());
  const std::string content(2 << 20, 'v');
  const std::string body = Form::Of(content, "clip.mov").Body();
  testing::HttpClient phone(port);
  const std::string head = "POST /api/v1/upload HTTP/1.1\r\nHost: 192.0.2.9\r\n" + auth + Form::ContentType() +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::size_t half = body.size() / 2;
  ASSERT_TRUE(phone.Send(head + body.substr(0, half)));

  // Listed by name with the bytes read so far against the body's length.
  json::Array now;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The entry exists before the form is read and gets its name only when the file is described,
    // so the loop waits for the name as well. The size test comes first and guards now[0]. The
    // progress may trail half the body by 256 KiB, the size of the server's read buffer. If time
    // runs out, the checks below report it.
    now = listed();
    if (now.size() == 1 && str(now[0], "name") == "clip.mov" &&
        *json::Find(*now[0].Get<json::Object>(), "bytes_received")->Get<std::int64_t>() >= static_cast<std::int64_t>(half) - (256 << 10)) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(now.size(), 1u);
  const auto& t = *now[0].Get<json::Object>();
  EXPECT_EQ(str(now[0], "source"), "lan");
  // Progress counts body bytes, so the size is that of the whole multipart body, a little more
  // than the 2 MiB of content.
  EXPECT_EQ(*json::Find(t, "size")->Get<std::int64_t>(), static_cast<std::int64_t>(body.size()));
  const auto received = *json::Find(t, "bytes_received")->Get<std::int64_t>();
  EXPECT_GT(received, 0);
  EXPECT_LE(received, static_cast<std::int64_t>(half));
  EXPECT_TRUE(std::regex_match(str(now[0], "started_at"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  ASSERT_TRUE(phone.Send(body.substr(half)));
  EXPECT_EQ(phone.Read(30000).Status, 200);
  // handleUpload returns its reply instead of sending it, so its transfer has ended before the
  // phone can read the 200.
  EXPECT_TRUE(listed().empty());
  // A refused upload is gone too.
  EXPECT_EQ(upload(Form::Of("x").Set("sha256", std::string(64, '0'))).Status, 400);
  EXPECT_TRUE(listed().empty());
}

TEST_F(TransfersInFlight, OnlyTheComputerItselfMayAsk) {
  // A page elsewhere cannot read it through a name pointing here, nor post.
  EXPECT_EQ(call(HTTPRequest("GET", "/api/v1/transfers", "", "", "evil.example")).Status, 403);
  EXPECT_EQ(call(HTTPRequest("POST", "/api/v1/transfers")).Status, 400);
  const std::string lan = nonLoopbackAddress();
  // The checks above need no network and have run by now; only the rest is skipped.
  if (lan.empty()) GTEST_SKIP() << "no non-loopback address on this machine";
  // Connects through the machine's network address but sends a loopback Host header, so the
  // refusal must come from the peer's address and not from the header.
  testing::HttpClient stranger(port, lan.c_str());
  ASSERT_TRUE(stranger.Connected());
  // Even a paired phone's credentials do not open it from the network.
  ASSERT_TRUE(stranger.Send(HTTPRequest("GET", "/api/v1/transfers", "", auth, "127.0.0.1")));
  const auto r = stranger.Read(10000);
  EXPECT_EQ(r.Status, 403);
  // "forbidden" has 9 letters, so only the code is compared and the message is left open.
  EXPECT_EQ(errorOf(r).substr(0, 9), "forbidden");
}

}  // namespace
}  // namespace tw::server
