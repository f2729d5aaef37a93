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
using testing::httpRequest;

json::Value parseBody(const testing::HttpResponse& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value();
}
std::string str(const json::Value& v, std::string_view key) {
  const auto* s = json::find(*v.get<json::Object>(), key)->get<std::string>();
  return s ? *s : "<not a string>";
}

class Api : public ApiFixture {
 protected:
  void SetUp() override { start({}); }
  // Every test here sees the same computer; edit may change more.
  void start(const std::function<void(Deps&)>& edit) {
    ApiFixture::start([&](Deps& d) {
      d.ComputerName = "Jane's <Mac> & Co";
      d.ServiceName = "Tidewell-Janes-Mac-Co";
      d.LANAddress = "192.0.2.7";
      d.PublicAddress = "未检测到";
      d.TargetDir = target + "/";
      if (edit) edit(d);
    });
  }
};

TEST_F(Api, RequestIDsAndTheErrorReply) {
  auto r = call(httpRequest("GET", "/api/v1/pair"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_TRUE(std::regex_match(
      r.body, std::regex(R"(\{"error":\{"code":"invalid_request","message":"Invalid request\.","request_id":"req_[0-9a-f]{32}","retryable":false\}\}
)")))
      << r.body;
  const auto other = call(httpRequest("GET", "/api/v1/pair"));
  EXPECT_NE(str(*json::find(*parseBody(r).get<json::Object>(), "error"), "request_id"),
            str(*json::find(*parseBody(other).get<json::Object>(), "error"), "request_id"));

  const std::string longID(5000, 'r');
  const struct {
    std::string header, want;
  } ids[] = {{"X-Request-ID:   abc  \r\n", "abc"}, {"X-Request-ID: " + longID + "\r\n", longID}};
  for (const auto& c : ids) {
    r = call(httpRequest("GET", "/api/v1/pair", "", c.header));
    EXPECT_EQ(str(*json::find(*parseBody(r).get<json::Object>(), "error"), "request_id"), c.want);
  }
  r = call(httpRequest("GET", "/api/v1/pair", "", "X-Request-ID:    \r\n"));
  EXPECT_EQ(str(*json::find(*parseBody(r).get<json::Object>(), "error"), "request_id").substr(0, 4), "req_");

  for (const char* path : {"/api/v1/pair/", "/admin/", "/", "/api/v1"}) {
    r = call(httpRequest("GET", path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(Api, PairingReplies) {
  const struct {
    std::string body;
    int status;
    std::string code, message;
  } cases[] = {
      {pairBody("654321", "bad"), 401, "invalid_pairing_code", "Invalid pairing code."},
      {pairBody("123456", "short"), 400, "invalid_device_id", "Invalid device ID."},
      {R"({"protocol_version":1.5,"pairing_code":"123456"})", 400, "invalid_request", "Invalid JSON request."},
      {R"({"protocol_version":"1"})", 400, "invalid_request", "Invalid JSON request."},
      {"not json", 400, "invalid_request", "Invalid JSON request."},
      {R"({"pairing_code":"123456","device_id":"device-0001","device_name":"n","client_type":"ios","client_version":"1"})",
       400, "invalid_protocol_version", "Invalid protocol version."},
      {std::string(2 << 20, ' '), 400, "invalid_request", "Invalid JSON request."},
  };
  for (const auto& c : cases) {
    const auto r = call(httpRequest("POST", "/api/v1/pair", c.body));
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    const auto err = *json::find(*parseBody(r).get<json::Object>(), "error");
    EXPECT_EQ(str(err, "code"), c.code);
    EXPECT_EQ(str(err, "message"), c.message);
  }

  const auto r = call(httpRequest("POST", "/api/v1/pair", pairBody() + " trailing ignored", "X-Request-ID: p1\r\n"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(std::regex_match(
      r.body,
      std::regex(R"(\{"api_version":1,"computer_name":"Jane's \\u003cMac\\u003e \\u0026 Co","device_id":"device-0001","device_token":"[0-9a-f]{64}","request_id":"p1","service_name":"Tidewell-Janes-Mac-Co","status":"paired","target_bound":true,"target_dir_name":"target"\}
)")))
      << r.body;
  const auto other = call(httpRequest("POST", "/api/v1/pair", pairBody("123456", "device-0002")));
  EXPECT_EQ(other.status, 409);
  const auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines.back(),
                               std::regex(R"(\{"client_ip":"127\.0\.0\.1","device_id":"device-0001","event":"pair_success","level":"info","request_id":"p1","time":"[^"]+"\})")))
      << lines.back();
  // Neither the code nor the token reaches the log.
  for (const auto& l : lines) EXPECT_EQ(l.find("123456"), std::string::npos) << l;
}

TEST_F(Api, WrongCodesAreLimited) {
  for (int i = 0; i < auth::PairingLimiter::kPerClient; ++i) {
    EXPECT_EQ(call(httpRequest("POST", "/api/v1/pair", pairBody("000000"))).status, 401);
  }
  const auto r = call(httpRequest("POST", "/api/v1/pair", pairBody()));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(str(*json::find(*parseBody(r).get<json::Object>(), "error"), "code"), "temporary_unavailable");
  EXPECT_EQ(str(*json::find(*parseBody(r).get<json::Object>(), "error"), "message"), "Service is temporarily unavailable.");
  // The lock is written once, with its address; refusals write nothing.
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"re(\{"client_ip":"127\.0\.0\.1","error_code":"pairing_locked","error_message":"5 wrong )re"
                           R"re(pairing codes from this address; pairing from it refused for 60 s \(lock 1\)",)re"
                           R"re("event":"pair_failed","level":"warn","request_id":"req_[0-9a-f]{32}","time":"[^"]+"\})re")))
      << lines[0];
}

TEST_F(Api, StatusFromLoopback) {
  auto r = call(httpRequest("GET", "/api/v1/status", "", "X-Request-ID: s1\r\n"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"bound_device":null,"cloud_active_computer":false,"cloud_computer_id":"","cloud_computer_key_fingerprint":"","cloud_last_receive_at":"","cloud_last_receive_error":"","cloud_receive_enabled":false,"computer_name":"Jane's \u003cMac\u003e \u0026 Co","lan_address":"192.0.2.7","log_dir":")" +
                dir.sub("logs") + R"(","media_count":0,"pairing_code":"123456","public_address":"未检测到","recent_syncs":[],"request_id":"s1","service_name":"Tidewell-Janes-Mac-Co","status":"running","sync_summary":{"total_count":0,"photo_count":0,"video_count":0,"other_count":0,"latest_synced_at":null},"target_dir":")" +
                target + "/\"}\n");

  pair();
  for (int i = 0; i < 7; ++i) {
    index::MediaItem m;
    m.OriginalFilename = "f" + std::to_string(i);
    m.SHA256 = std::string(63, 'a') + std::to_string(i);
    m.FileSize = i + 1;
    m.MediaType = i % 3 == 0 ? "image/heic" : (i % 3 == 1 ? "video/quicktime" : "application/pdf");
    m.StoredPath = target + "/f" + std::to_string(i);
    ASSERT_TRUE(db->InsertMedia(m));
  }
  r = call(httpRequest("GET", "/api/v1/status"));
  const auto v = parseBody(r);
  const auto& obj = *v.get<json::Object>();
  EXPECT_EQ(json::encode(*json::find(obj, "bound_device")), R"({"device_id":"device-0001","device_name":"Jane's \u003cphone\u003e"})");
  EXPECT_EQ(*json::find(obj, "media_count")->get<std::int64_t>(), 7);
  const auto& recent = *json::find(obj, "recent_syncs")->get<json::Array>();
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_EQ(str(recent[0], "original_filename"), "f6");  // newest first
  EXPECT_EQ(str(recent[0], "created_at"), "");
  EXPECT_TRUE(std::regex_search(json::encode(*json::find(obj, "sync_summary")),
                                std::regex(R"(^\{"total_count":7,"photo_count":3,"video_count":2,"other_count":2,"latest_synced_at":"\d{4}-)")));

  r = call(httpRequest("POST", "/api/v1/status"));
  EXPECT_EQ(r.status, 400);
  // A page elsewhere cannot read the status through a DNS name pointing here.
  r = call(httpRequest("GET", "/api/v1/status", "", "", "evil.example:8080"));
  EXPECT_EQ(r.status, 403);
  r = call(httpRequest("GET", "/api/v1/status", "", "", "localhost:8080"));
  EXPECT_EQ(r.status, 200);
}

TEST_F(Api, CloudReceiveControl) {
  // Without controller functions both directions are unavailable.
  auto r = call(httpRequest("POST", "/api/v1/cloud-receive", "{}"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(str(*json::find(*parseBody(r).get<json::Object>(), "error"), "code"), "cloud_receive_unavailable");
  r = call(httpRequest("GET", "/api/v1/cloud-receive"));
  EXPECT_EQ(r.status, 400);

  stop();
  std::vector<std::string> calls;
  start([&](Deps& d) {
    d.CloudReceiveEnable = [&](const std::string& u, const std::string& t, const std::string& id,
                               const std::string& name) -> Result<CloudIdentity> {
      calls.push_back(u + "|" + t + "|" + id + "|" + name);
      if (t == "bad") return fail(Error::msg("401 from relay"));
      return CloudIdentity{"comp-1", "fp-1"};
    };
    d.CloudReceiveDisable = [&]() -> Status {
      calls.push_back("off");
      return {};
    };
    d.CloudReceiveStatus = [] { return CloudSnapshot{true, true, "2024-05-01T08:30:00.5Z", ""}; };
  });
  r = call(httpRequest("POST", "/api/v1/cloud-receive",
                       R"({"enabled":true,"cloud_base_url":" https://r ","cloud_token":"t","cloud_user_id":"u","cloud_computer_name":"Mac"})",
                       "X-Request-ID: c1\r\n"));
  EXPECT_EQ(r.body, R"({"cloud_computer_id":"comp-1","cloud_computer_key_fingerprint":"fp-1","request_id":"c1","status":"enabled"})"
                    "\n");
  r = call(httpRequest("POST", "/api/v1/cloud-receive", R"({"enabled":true,"cloud_token":"bad"})"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.find("401 from relay"), std::string::npos);
  r = call(httpRequest("POST", "/api/v1/cloud-receive", "{}", "X-Request-ID: c2\r\n"));
  EXPECT_EQ(r.body, "{\"request_id\":\"c2\",\"status\":\"disabled\"}\n");
  EXPECT_EQ(calls, (std::vector<std::string>{" https://r |t|u|Mac", "|bad||", "off"}));
  // A foreign page cannot switch it.
  r = call(httpRequest("POST", "/api/v1/cloud-receive", "{}", "Origin: http://evil.example\r\n"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(str(*json::find(*parseBody(r).get<json::Object>(), "error"), "code"), "forbidden");
  const auto status = parseBody(call(httpRequest("GET", "/api/v1/status")));
  EXPECT_EQ(*json::find(*status.get<json::Object>(), "cloud_receive_enabled")->get<bool>(), true);
  EXPECT_EQ(str(status, "cloud_last_receive_at"), "2024-05-01T08:30:00.5Z");
}

TEST_F(Api, AdminPageAndReset) {
  auto r = call(httpRequest("GET", "/admin"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("x-frame-options"), "DENY");
  EXPECT_EQ(r.header("content-security-policy"), "frame-ancestors 'none'");
  EXPECT_NE(r.body.find("<dt>绑定手机</dt><dd>未绑定</dd>"), std::string::npos);
  EXPECT_NE(r.body.find("<button type=\"submit\" disabled>重置目录绑定</button>"), std::string::npos);
  EXPECT_NE(r.body.find("<dd>Jane&#39;s &lt;Mac&gt; &amp; Co</dd>"), std::string::npos);
  EXPECT_NE(r.body.find("<dd class=\"code\">123456</dd>"), std::string::npos);
  EXPECT_EQ(r.body.find("class=\"alert\""), std::string::npos);
  EXPECT_EQ(r.body.find("class=\"success\">"), std::string::npos);

  const std::string token = pair();
  r = call(httpRequest("GET", "/admin?reset=success"));
  EXPECT_NE(r.body.find("<dd>Jane&#39;s &lt;phone&gt; (device-0001)</dd>"), std::string::npos);
  EXPECT_NE(r.body.find("<button type=\"submit\">重置目录绑定</button>"), std::string::npos);
  EXPECT_NE(r.body.find("<p class=\"success\">目录绑定已重置。</p>"), std::string::npos);
  r = call(httpRequest("GET", "/admin?reset=successful"));
  EXPECT_EQ(r.body.find("<p class=\"success\">"), std::string::npos);

  EXPECT_EQ(call(httpRequest("POST", "/admin")).status, 400);
  EXPECT_EQ(call(httpRequest("POST", "/admin")).body, "Bad Request\n");
  EXPECT_EQ(call(httpRequest("GET", "/admin/reset-binding")).status, 400);
  EXPECT_EQ(call(httpRequest("POST", "/admin/reset-binding", "", "Origin: http://evil.example\r\n")).status, 403);
  EXPECT_EQ(call(httpRequest("GET", "/admin", "", "", "evil.example")).body, "Forbidden\n");

  // The page's own form posts with its own origin.
  r = call(httpRequest("POST", "/admin/reset-binding", "", "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n",
                       "127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), "/admin?reset=success");
  r = call(httpRequest("GET", "/api/v1/status", "", "X-Device-ID: device-0001\r\nX-Device-Token: " + token + "\r\n"));
  EXPECT_EQ(r.status, 200);  // loopback needs no credentials; the binding is gone
  EXPECT_NE(r.body.find(R"("bound_device":null)"), std::string::npos);
  const auto lines = logLines();
  EXPECT_NE(lines.back().find(R"("event":"binding_reset")"), std::string::npos);
}

TEST_F(Api, AdminShowsAnUnusableTarget) {
  std::filesystem::rename(target, dir.sub("moved"));
  const auto r = call(httpRequest("GET", "/admin"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<p class=\"alert\">保存目录异常：stat " + target + "/: no such file or directory。请检查硬盘是否已连接并允许写入。</p>"),
            std::string::npos)
      << r.body;
}

}  // namespace
}  // namespace tw::server
