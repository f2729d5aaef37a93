// The LAN API in process: a real HTTP server on loopback over a real index,
// store and event log in a temporary folder.
#include "pc/server/server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "pc/server/api_fixture.hpp"

namespace tw::server {
namespace {

using namespace std::chrono_literals;
using testing::HTTPRequest;

// A body that isn't JSON is recorded as a test failure together with its text, but the test goes
// on with a default value, because EXPECT doesn't stop the caller.
json::Value parseBody(const testing::HttpResponse& r) {
  auto v = json::Parse(r.Body);
  EXPECT_TRUE(v) << r.Body;
  return v ? *v : json::Value();
}
// The value must be an object that holds the key, since neither pointer is checked before it is
// followed. A key holding another type gives a marker text instead, so the caller's comparison
// fails with something readable.
std::string str(const json::Value& v, std::string_view key) {
  const auto* s = json::Find(*v.Get<json::Object>(), key)->Get<std::string>();
  return s ? *s : "<not a string>";
}

// Starts a server with the same computer before each test. A test that needs other dependencies
// calls stop() and then start() with its own edit, as the cloud and library check tests do.
class API : public ApiFixture {
 protected:
  // The empty function means no further changes; start() tests for it before calling.
  void SetUp() override { start({}); }
  // Every test here sees the same computer; edit may change more.
  void start(const std::function<void(Deps&)>& edit) {
    // The edit runs after the shared values are set, so a test can override them as well as add to
    // them.
    ApiFixture::start([&](Deps& d) {
      d.ComputerName = "Jane's <Mac> & Co";
      d.ServiceName = "Tidewell-Janes-Mac-Co";
      d.LANAddress = "192.0.2.7";
      d.PublicAddress = "未检测到";
      // The trailing slash is kept where the full path is shown, in the status and in the admin
      // page's error. The pairing reply still names the folder as "target".
      d.TargetDir = target + "/";
      if (edit) edit(d);
    });
  }
};

TEST_F(API, RequestIDsAndTheErrorReply) {
  // A GET on the pairing route is a cheap way to an error reply: it needs no body, changes no
  // binding and doesn't count as a wrong code.
  auto r = call(HTTPRequest("GET", "/api/v1/pair"));
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  // The whole body must match, so this pins the key order and the newline that ends the reply,
  // which is why the raw string runs on to a second line.
  EXPECT_TRUE(std::regex_match(
      r.Body, std::regex(R"(\{"error":\{"code":"invalid_request","message":"Invalid request\.","request_id":"req_[0-9a-f]{32}","retryable":false\}\}
)")))
      << r.Body;
  // Neither request sends an ID, so each must get a freshly generated one.
  const auto other = call(HTTPRequest("GET", "/api/v1/pair"));
  EXPECT_NE(str(*json::Find(*parseBody(r).Get<json::Object>(), "error"), "request_id"),
            str(*json::Find(*parseBody(other).Get<json::Object>(), "error"), "request_id"));

  // Far longer than a generated ID, to show that a caller's ID comes back whole and isn't cut.
  const std::string longID(5000, 'r');
  // Blanks around the header value are dropped: "   abc  " is answered as "abc".
  const struct {
    std::string Header, Want;
  } ids[] = {{"X-Request-ID:   abc  \r\n", "abc"}, {"X-Request-ID: " + longID + "\r\n", longID}};
  for (const auto& c : ids) {
    r = call(HTTPRequest("GET", "/api/v1/pair", "", c.Header));
    EXPECT_EQ(str(*json::Find(*parseBody(r).Get<json::Object>(), "error"), "request_id"), c.Want);
  }
  // A header holding nothing but blanks counts as no ID, so one is generated with its usual
  // prefix.
  r = call(HTTPRequest("GET", "/api/v1/pair", "", "X-Request-ID:    \r\n"));
  EXPECT_EQ(str(*json::Find(*parseBody(r).Get<json::Object>(), "error"), "request_id").substr(0, 4), "req_");

  // Routes match exactly, so a trailing slash or a bare prefix finds nothing. These replies are
  // plain text and not the JSON error object.
  for (const char* path : {"/api/v1/pair/", "/admin/", "/", "/api/v1"}) {
    r = call(HTTPRequest("GET", path));
    EXPECT_EQ(r.Status, 404) << path;
    EXPECT_EQ(r.Body, "404 page not found\n");
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(API, PairingReplies) {
  // The rows also fix the order of the checks. The first has a wrong code and a device ID of three
  // characters and gets 401, so the code is judged before the ID. A protocol version of the wrong
  // type fails as bad JSON, while a missing one parses and gets its own error code. The last body
  // is 2 << 20 = 2,097,152 spaces, refused for its size. A single row carries a wrong code, so the
  // limiter doesn't lock the address before the successful pairing below.
  const struct {
    std::string Body;
    int Status;
    std::string Code, Message;
  } cases[] = {
      {pairBody("654321", "bad"), 401, "invalid_pairing_code", "Invalid pairing code."},
      {pairBody("123456", "short"), 400, "invalid_device_id", "Invalid device ID."},
      {R"({"protocol_version":1.5,"pairing_code":"123456"})", 400, "invalid_request", "Invalid JSON request."},
      {R"({"protocol_version":"1"})", 400, "invalid_request", "Invalid JSON request."},
      {"not json", 400, "invalid_request", "Invalid JSON request."},
      {R"({"pairing_code":"123456","device_id":"device-0001","device_name":"n","client_type":"ios","client_version":"1"})",
       400, "invalid_protocol_version", "Invalid protocol version."},
      {std::string(2 << 20, ' '), 413, "invalid_request", "Request body too large."},
  };
  for (const auto& c : cases) {
    const auto r = call(HTTPRequest("POST", "/api/v1/pair", c.Body));
    // Cut to 80 characters, because the oversized row would otherwise print 2 MiB on failure.
    EXPECT_EQ(r.Status, c.Status) << c.Body.substr(0, 80);
    const auto err = *json::Find(*parseBody(r).Get<json::Object>(), "error");
    EXPECT_EQ(str(err, "code"), c.Code);
    EXPECT_EQ(str(err, "message"), c.Message);
  }

  // Reading stops at the end of the JSON object, so text after it doesn't spoil the request.
  const auto r = call(HTTPRequest("POST", "/api/v1/pair", pairBody() + " trailing ignored", "X-Request-ID: p1\r\n"));
  ASSERT_EQ(r.Status, 200) << r.Body;
  // The token differs on each run, so it is matched by its form: 64 lower-case hexadecimal digits.
  EXPECT_TRUE(std::regex_match(
      r.Body,
      std::regex(R"(\{"api_version":1,"computer_name":"Jane's \\u003cMac\\u003e \\u0026 Co","device_id":"device-0001","device_token":"[0-9a-f]{64}","request_id":"p1","service_name":"Tidewell-Janes-Mac-Co","status":"paired","target_bound":true,"target_dir_name":"target"\}
)")))
      << r.Body;
  // The code is right, but the target is already bound to device-0001, so a second device meets a
  // conflict.
  const auto other = call(HTTPRequest("POST", "/api/v1/pair", pairBody("123456", "device-0002")));
  EXPECT_EQ(other.Status, 409);
  // Read after the refused second device: pair_success still being the last line shows that the
  // 409 wrote no event.
  const auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines.back(),
                               std::regex(R"(\{"client_ip":"127\.0\.0\.1","device_id":"device-0001","event":"pair_success","level":"info","request_id":"p1","time":"[^"]+"\})")))
      << lines.back();
  // Neither the code nor the token reaches the log.
  for (const auto& l : lines) EXPECT_EQ(l.find("123456"), std::string::npos) << l;
}

TEST_F(API, WrongCodesAreLimited) {
  // Exactly as many wrong codes as one address may send. The last of them sets the lock but is
  // itself still answered 401; the 429 starts with the next request.
  for (int i = 0; i < auth::PairingLimiter::kPerClient; ++i) {
    EXPECT_EQ(call(HTTPRequest("POST", "/api/v1/pair", pairBody("000000"))).Status, 401);
  }
  // This request carries the right code and is refused all the same, so the lock is checked before
  // the code.
  const auto r = call(HTTPRequest("POST", "/api/v1/pair", pairBody()));
  EXPECT_EQ(r.Status, 429);
  EXPECT_EQ(str(*json::Find(*parseBody(r).Get<json::Object>(), "error"), "code"), "temporary_unavailable");
  EXPECT_EQ(str(*json::Find(*parseBody(r).Get<json::Object>(), "error"), "message"), "Service is temporarily unavailable.");
  // The lock is written once, with its address; refusals write nothing.
  const auto lines = logLines();
  // Fatal, because lines[0] is read next. The wrong codes and the refused request together leave a
  // single line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"re(\{"client_ip":"127\.0\.0\.1","error_code":"pairing_locked","error_message":"5 wrong )re"
                           R"re(pairing codes from this address; pairing from it refused for 60 s \(lock 1\)",)re"
                           R"re("event":"pair_failed","level":"warn","request_id":"req_[0-9a-f]{32}","time":"[^"]+"\})re")))
      << lines[0];
}

TEST_F(API, BodiesOverTheirRouteLimitAre413) {
  // Declared larger than a pairing body can be: refused before any of it
  // is sent, at once.
  const auto start = std::chrono::steady_clock::now();
  testing::HttpClient c(port);
  // The header announces 1,000,000 bytes and none follow. A server that waited for the body before
  // judging its size would keep the client waiting.
  auto r = c.RoundTrip("POST /api/v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n", 5000);
  EXPECT_EQ(r.Status, 413);
  // The bound lies well below the round trip's limit of 5000, so a reply that came only after a
  // long wait fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(str(*json::Find(*parseBody(r).Get<json::Object>(), "error"), "message"), "Request body too large.");
  // Chunked, so only reading finds it; a real pairing body still fits.
  const std::string padded = pairBody().substr(0, pairBody().size() - 1) + R"(,"x":")" + std::string(5000, 'x') + "\"}";
  // Chunked requests carry no Content-Length, so the limit has to be applied while the body is
  // read.
  const std::string chunked = "POST /api/v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // HTTP writes chunk sizes in hexadecimal without a prefix: 5000 bytes would be "1388".
  const auto hex = [](std::size_t n) {
    char b[32];
    std::snprintf(b, sizeof b, "%zx", n);
    return std::string(b);
  };
  // One chunk with the whole body, then the zero-length chunk that ends it. The padded body is
  // still valid JSON, with an extra field of 5000 characters in place of its closing brace, so its
  // size is what gets it refused.
  r = call(chunked + hex(padded.size()) + "\r\n" + padded + "\r\n0\r\n\r\n");
  EXPECT_EQ(r.Status, 413);
  // The same framing with an unpadded body succeeds, which shows that chunking itself isn't what
  // was refused above.
  r = call(chunked + hex(pairBody().size()) + "\r\n" + pairBody() + "\r\n0\r\n\r\n");
  EXPECT_EQ(r.Status, 200) << r.Body;
}

TEST_F(API, StatusFromLoopback) {
  auto r = call(HTTPRequest("GET", "/api/v1/status", "", "X-Request-ID: s1\r\n"));
  ASSERT_EQ(r.Status, 200) << r.Body;
  // Compared byte for byte, so a new, renamed or reordered field fails here. The outer keys are in
  // alphabetical order, while those of sync_summary keep an order of their own. With no phone
  // bound and no files, the reply has null, zeros and an empty list.
  EXPECT_EQ(r.Body,
            R"({"bound_device":null,"cloud_active_computer":false,"cloud_computer_id":"","cloud_computer_key_fingerprint":"","cloud_last_receive_at":"","cloud_last_receive_error":"","cloud_last_receive_error_code":"","cloud_receive_enabled":false,"computer_name":"Jane's \u003cMac\u003e \u0026 Co","lan_address":"192.0.2.7","log_dir":")" +
                dir.Sub("logs") + R"(","media_count":0,"pairing_code":"123456","public_address":"未检测到","recent_syncs":[],"request_id":"s1","service_name":"Tidewell-Janes-Mac-Co","status":"running","sync_summary":{"total_count":0,"photo_count":0,"video_count":0,"other_count":0,"latest_synced_at":null},"target_dir":")" +
                target + "/\"}\n");

  pair();
  // Seven files, to exceed the five that the status lists. The remainder of i by 3 picks the type:
  // 0, 3 and 6 are photos, 1 and 4 videos, 2 and 5 neither, giving the 3, 2 and 2 expected below.
  for (int i = 0; i < 7; ++i) {
    index::MediaItem m;
    m.OriginalFilename = "f" + std::to_string(i);
    // 63 letters and one digit make a hash of the usual 64 characters that differs for each file.
    m.SHA256 = std::string(63, 'a') + std::to_string(i);
    m.FileSize = i + 1;
    m.MediaType = i % 3 == 0 ? "image/heic" : (i % 3 == 1 ? "video/quicktime" : "application/pdf");
    m.StoredPath = target + "/f" + std::to_string(i);
    ASSERT_TRUE(db->InsertMedia(m));
  }
  r = call(HTTPRequest("GET", "/api/v1/status"));
  const auto v = parseBody(r);
  const auto& obj = *v.Get<json::Object>();
  EXPECT_EQ(json::Encode(*json::Find(obj, "bound_device")), R"({"device_id":"device-0001","device_name":"Jane's \u003cphone\u003e"})");
  EXPECT_EQ(*json::Find(obj, "media_count")->Get<std::int64_t>(), 7);
  const auto& recent = *json::Find(obj, "recent_syncs")->Get<json::Array>();
  // The list stops at five although media_count is 7. It is fatal because recent[0] is read next.
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_EQ(str(recent[0], "original_filename"), "f6");  // newest first
  // The item was stored without a creation time, which reads as an empty string and not as null.
  EXPECT_EQ(str(recent[0], "created_at"), "");
  EXPECT_EQ(str(recent[0], "stored_path"), target + "/f6");  // for the app on this computer
  // The time of the last sync depends on the run, so the pattern ends after its year.
  EXPECT_TRUE(std::regex_search(json::Encode(*json::Find(obj, "sync_summary")),
                                std::regex(R"(^\{"total_count":7,"photo_count":3,"video_count":2,"other_count":2,"latest_synced_at":"\d{4}-)")));

  r = call(HTTPRequest("POST", "/api/v1/status"));
  EXPECT_EQ(r.Status, 400);
  // A page elsewhere cannot read the status through a DNS name pointing here.
  r = call(HTTPRequest("GET", "/api/v1/status", "", "", "evil.example:8080"));
  EXPECT_EQ(r.Status, 403);
  // The Host header may name localhost, and its port doesn't have to be the one the server listens
  // on.
  r = call(HTTPRequest("GET", "/api/v1/status", "", "", "localhost:8080"));
  EXPECT_EQ(r.Status, 200);
}

TEST_F(API, PhoneStatusKeepsRecentRowsWithoutStoredPaths) {
  const std::string token = pair();
  index::MediaItem m{.OriginalFilename = "IMG_1.HEIC", .SHA256 = std::string(64, 'b'), .FileSize = 9,
                     .MediaType = "image/heic", .StoredPath = target + "/IMG_1.HEIC"};
  ASSERT_TRUE(db->InsertMedia(m));
  // The phone's view is given to callers from another address, so the connection must not come
  // from loopback. A machine without such an address skips the rest.
  const std::string lan = nonLoopbackAddress();
  if (lan.empty()) GTEST_SKIP() << "no non-loopback address on this machine";
  testing::HttpClient phone(port, lan.c_str());
  ASSERT_TRUE(phone.Connected());
  ASSERT_TRUE(phone.Send(HTTPRequest("GET", "/api/v1/status", "",
                                     "X-Device-ID: device-0001\r\nX-Device-Token: " + token + "\r\n", "127.0.0.1")));
  const auto r = phone.Read(10000);
  ASSERT_EQ(r.Status, 200) << r.Body;
  const auto v = parseBody(r);
  const auto& recent = *json::Find(*v.Get<json::Object>(), "recent_syncs")->Get<json::Array>();
  ASSERT_EQ(recent.size(), 1u);
  // The key is absent for a phone, not merely empty as it is for this computer.
  EXPECT_EQ(json::Find(*v.Get<json::Object>(), "cloud_last_receive_error_code"), nullptr);
  // Matching the complete row proves that stored_path is left out, and also catches any other
  // field added to what a phone sees.
  EXPECT_TRUE(std::regex_match(json::Encode(recent[0]),
                               std::regex(R"(\{"original_filename":"IMG_1.HEIC","media_type":"image/heic","file_size":9,)"
                                          R"("created_at":"","synced_at":"[^"]+"\})")))
      << json::Encode(recent[0]);
}

TEST_F(API, CloudReceiveControl) {
  // Without controller functions both directions are unavailable.
  auto r = call(HTTPRequest("POST", "/api/v1/cloud-receive", "{}"));
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(str(*json::Find(*parseBody(r).Get<json::Object>(), "error"), "code"), "cloud_receive_unavailable");
  r = call(HTTPRequest("GET", "/api/v1/cloud-receive"));
  EXPECT_EQ(r.Status, 400);

  // The dependencies are fixed once a server is built, so adding the cloud functions takes a new
  // one.
  stop();
  std::vector<std::string> calls;
  start([&](Deps& d) {
    d.CloudReceiveEnable = [&](const cloudreceive::Account& a,
                               const std::string& name) -> Result<cloudreceive::Identity> {
      // Records the account as it arrives. ComputerID is included to show that it stays empty: the
      // third and fourth fields read "u||Mac".
      calls.push_back(a.BaseURL + "|" + a.Token + "|" + a.UserID + "|" + a.ComputerID + "|" + name);
      // A token of "bad" plays the failing relay, with an error text that can be searched for in
      // the reply.
      if (a.Token == "bad") return Fail(Error::Msg("401 from relay"));
      return cloudreceive::Identity{"comp-1", "fp-1"};
    };
    d.CloudReceiveDisable = [&]() -> Status {
      calls.push_back("off");
      return {};
    };
    d.CloudReceiveStatus = [] {
      return cloudreceive::Snapshot{true, true, "2024-05-01T08:30:00.5Z", "relay says no", "computer_unknown"};
    };
  });
  // The blanks around the URL are deliberate: the expected call list below shows that they reach
  // the enable function untouched.
  r = call(HTTPRequest("POST", "/api/v1/cloud-receive",
                       R"({"enabled":true,"cloud_base_url":" https://r ","cloud_token":"t","cloud_user_id":"u","cloud_computer_name":"Mac"})",
                       "X-Request-ID: c1\r\n"));
  EXPECT_EQ(r.Body, R"({"cloud_computer_id":"comp-1","cloud_computer_key_fingerprint":"fp-1","request_id":"c1","status":"enabled"})"
                    "\n");
  r = call(HTTPRequest("POST", "/api/v1/cloud-receive", R"({"enabled":true,"cloud_token":"bad"})"));
  // A failed switch-on is answered as a bad gateway, and the relay's own words are kept out of the
  // reply.
  EXPECT_EQ(r.Status, 502);
  EXPECT_EQ(r.Body.find("401 from relay"), std::string::npos);
  // An object without "enabled" counts as a request to switch off, so "{}" calls the disable
  // function.
  r = call(HTTPRequest("POST", "/api/v1/cloud-receive", "{}", "X-Request-ID: c2\r\n"));
  EXPECT_EQ(r.Body, "{\"request_id\":\"c2\",\"status\":\"disabled\"}\n");
  EXPECT_EQ(calls, (std::vector<std::string>{" https://r |t|u||Mac", "|bad|||", "off"}));
  // A foreign page cannot switch it.
  r = call(HTTPRequest("POST", "/api/v1/cloud-receive", "{}", "Origin: http://evil.example\r\n"));
  EXPECT_EQ(r.Status, 403);
  EXPECT_EQ(str(*json::Find(*parseBody(r).Get<json::Object>(), "error"), "code"), "forbidden");
  // The values come from the status function set above, which returns a fixed snapshot whatever
  // was switched before.
  const auto status = parseBody(call(HTTPRequest("GET", "/api/v1/status")));
  EXPECT_EQ(*json::Find(*status.Get<json::Object>(), "cloud_receive_enabled")->Get<bool>(), true);
  EXPECT_EQ(str(status, "cloud_last_receive_at"), "2024-05-01T08:30:00.5Z");
  EXPECT_EQ(str(status, "cloud_last_receive_error"), "relay says no");
  EXPECT_EQ(str(status, "cloud_last_receive_error_code"), "computer_unknown");
}

// The library check seen from this computer: its object in the status, the
// endpoint that starts one (refused to foreign pages like the other
// loopback POSTs), and its row on the admin page.
TEST_F(API, LibraryCheckStatusAndStart) {
  // With neither function set, the endpoint is unavailable and the status leaves the object out
  // altogether.
  EXPECT_EQ(call(HTTPRequest("POST", "/api/v1/library-check")).Status, 503);
  EXPECT_EQ(call(HTTPRequest("GET", "/api/v1/status")).Body.find("library_check"), std::string::npos);

  stop();
  int starts = 0;
  verify::LibraryCheckSnapshot snap{.Running = true, .Checked = 3, .Total = 9};
  snap.Last = index::LibraryCheck{.StartedAt = "2024-05-01T08:00:00Z", .FinishedAt = "2024-05-01T08:30:00Z",
                                  .Intact = 7, .Changed = 1, .Unindexed = 1,
                                  .Problems = {{"changed", "/t/<b>.jpg"}, {"unindexed", "/t/new.jpg"}}};
  start([&](Deps& d) {
    d.LibraryCheckStatus = [&] { return snap; };
    // True for the first call and false after it, like a checker that is already running the
    // second time. The count also shows how many requests got this far.
    d.LibraryCheckStart = [&] { return ++starts == 1; };
  });
  // Shared by the endpoint and the status, which must show the same object. The missing and
  // unreadable counts weren't set above and are expected as 0.
  const std::string object =
      R"({"checked":3,"last":{"changed":1,"finished_at":"2024-05-01T08:30:00Z","intact":7,"missing":0,)"
      R"("problems":[{"kind":"changed","name":"/t/\u003cb\u003e.jpg"},{"kind":"unindexed","name":"/t/new.jpg"}],)"
      R"("started_at":"2024-05-01T08:00:00Z","unindexed":1,"unreadable":0},"running":true,"total":9})";
  auto r = call(HTTPRequest("POST", "/api/v1/library-check", "", "X-Request-ID: v1\r\n"));
  EXPECT_EQ(r.Status, 202);
  EXPECT_EQ(r.Body, R"({"library_check":)" + object + R"(,"request_id":"v1","started":true})" + "\n");
  // A check already running is not an error: the reply still comes, with "started" false.
  r = call(HTTPRequest("POST", "/api/v1/library-check"));
  EXPECT_NE(r.Body.find(R"("started":false)"), std::string::npos);
  EXPECT_EQ(call(HTTPRequest("POST", "/api/v1/library-check", "", "Origin: http://evil.example\r\n")).Status, 403);
  EXPECT_EQ(call(HTTPRequest("POST", "/api/v1/library-check", "", "", "evil.example")).Status, 403);
  EXPECT_EQ(call(HTTPRequest("DELETE", "/api/v1/library-check")).Status, 400);
  // Two accepted POSTs. The foreign Origin, the foreign Host and the DELETE were turned away
  // before the start function was called.
  EXPECT_EQ(starts, 2);
  r = call(HTTPRequest("GET", "/api/v1/status"));
  EXPECT_NE(r.Body.find(R"("library_check":)" + object), std::string::npos) << r.Body;

  r = call(HTTPRequest("GET", "/admin"));
  // The page shows the running check first (3 of 9), then the last result and its problems. The
  // file name has angle brackets, so it must appear as &lt;b&gt; and not as a tag.
  EXPECT_NE(r.Body.find("<dt>资料库校验</dt><dd class=\"alert\">校验中：已检查 3 / 9<br>2024-05-01T08:30:00Z 完好 7，"
                        "已变化 1，缺失 0，无法读取 0，未索引 1<br>已变化：/t/&lt;b&gt;.jpg<br>未索引：/t/new.jpg</dd>"),
            std::string::npos)
      << r.Body;
}

TEST_F(API, AdminPageAndReset) {
  auto r = call(HTTPRequest("GET", "/admin"));
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  // This header and the policy below both forbid showing the page in a frame, where another site
  // could lead the user into pressing the reset button.
  EXPECT_EQ(r.Header("x-frame-options"), "DENY");
  EXPECT_EQ(r.Header("content-security-policy"), "frame-ancestors 'none'");
  // With no phone bound there is nothing to reset, so the button is disabled; after pair() it is
  // enabled.
  EXPECT_NE(r.Body.find("<dt>绑定手机</dt><dd>未绑定</dd>"), std::string::npos);
  EXPECT_NE(r.Body.find("<button type=\"submit\" disabled>重置目录绑定</button>"), std::string::npos);
  EXPECT_NE(r.Body.find("<dd>Jane&#39;s &lt;Mac&gt; &amp; Co</dd>"), std::string::npos);
  EXPECT_NE(r.Body.find("<dd class=\"code\">123456</dd>"), std::string::npos);
  // No warning may appear while the target folder is usable and there is no library check to
  // report.
  EXPECT_EQ(r.Body.find("class=\"alert\""), std::string::npos);
  EXPECT_EQ(r.Body.find("class=\"success\">"), std::string::npos);

  const std::string token = pair();
  r = call(HTTPRequest("GET", "/admin?reset=success"));
  EXPECT_NE(r.Body.find("<dd>Jane&#39;s &lt;phone&gt; (device-0001)</dd>"), std::string::npos);
  EXPECT_NE(r.Body.find("<button type=\"submit\">重置目录绑定</button>"), std::string::npos);
  EXPECT_NE(r.Body.find("<p class=\"success\">目录绑定已重置。</p>"), std::string::npos);
  // The query value must be exactly "success"; a longer word that starts with it shows no message.
  r = call(HTTPRequest("GET", "/admin?reset=successful"));
  EXPECT_EQ(r.Body.find("<p class=\"success\">"), std::string::npos);

  EXPECT_EQ(call(HTTPRequest("POST", "/admin")).Status, 400);
  // The admin routes answer errors in plain text, unlike the JSON error object of the API routes.
  EXPECT_EQ(call(HTTPRequest("POST", "/admin")).Body, "Bad Request\n");
  EXPECT_EQ(call(HTTPRequest("GET", "/admin/reset-binding")).Status, 400);
  EXPECT_EQ(call(HTTPRequest("POST", "/admin/reset-binding", "", "Origin: http://evil.example\r\n")).Status, 403);
  EXPECT_EQ(call(HTTPRequest("GET", "/admin", "", "", "evil.example")).Body, "Forbidden\n");
  // A foreign page's script viewing the page: refused (and not logged).
  EXPECT_EQ(call(HTTPRequest("GET", "/admin", "", "Origin: http://evil.example\r\n")).Status, 403);
  // An Origin header is accepted when it names the page's own address and port, here the same as
  // in the Host header.
  EXPECT_EQ(call(HTTPRequest("GET", "/admin", "", "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n",
                             "127.0.0.1:" + std::to_string(port)))
                .Status,
            200);

  // The page's own form posts with its own origin.
  r = call(HTTPRequest("POST", "/admin/reset-binding", "", "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n",
                       "127.0.0.1:" + std::to_string(port)));
  // 303 makes the browser follow with a GET, so reloading the page afterwards doesn't send the
  // reset again.
  EXPECT_EQ(r.Status, 303);
  EXPECT_EQ(r.Header("location"), "/admin?reset=success");
  r = call(HTTPRequest("GET", "/api/v1/status", "", "X-Device-ID: device-0001\r\nX-Device-Token: " + token + "\r\n"));
  EXPECT_EQ(r.Status, 200);  // loopback needs no credentials; the binding is gone
  EXPECT_NE(r.Body.find(R"("bound_device":null)"), std::string::npos);
  const auto lines = logLines();
  // The reset is still the last event, so the status request after it added no line.
  EXPECT_NE(lines.back().find(R"("event":"binding_reset")"), std::string::npos);
}

TEST_F(API, AdminShowsAnUnusableTarget) {
  // Moving the folder away leaves the configured path pointing at nothing, much like a drive that
  // was unplugged.
  std::filesystem::rename(target, dir.Sub("moved"));
  const auto r = call(HTTPRequest("GET", "/admin"));
  EXPECT_EQ(r.Status, 200);
  // The page still loads and carries the system's own error text, with the path as configured,
  // including its trailing slash.
  EXPECT_NE(r.Body.find("<p class=\"alert\">保存目录异常：stat " + target + "/: no such file or directory。请检查硬盘是否已连接并允许写入。</p>"),
            std::string::npos)
      << r.Body;
}

}  // namespace
}  // namespace tw::server
