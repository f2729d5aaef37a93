// The engine binary against a hostile host on its network and a phone that
// vanishes in the middle of an upload. Other addresses of 127.0.0.0/8 stand
// in for other hosts; the owner's desktop app is 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "common/testhttp.hpp"
#include "common/testproc.hpp"
#include "common/testutil.hpp"
#include "pc/appconfig/appconfig.hpp"
#include "pc/runtime/runtime.hpp"

namespace tw::quaybox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HTTPRequest;

class HostileLan : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::TempDir target;
  std::unique_ptr<testing::Child> engine;
  appconfig::Config cfg;

  void SetUp() override {
    engine = std::make_unique<testing::Child>(
        std::vector<std::string>{QUAYBOX_BIN, "--target-dir", target.Path(), "--listen-port", "0"},
        testing::Env{{"HOME", home.Path()},
                     {"TIDEWELL_PUBLIC_IP_URL", "http://127.0.0.1:1/"},
                     {"PATH", "/usr/bin:/bin"},
                     {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.Sub("no-bus")}});
    ASSERT_TRUE(engine->WaitForOutput("Press Ctrl+C to stop\n", 30s)) << engine->Out() << engine->Err();
    cfg = appconfig::Load(home.Sub(".tidewell/config.json")).value();
  }

  // A field of /proc/<engine>/status ("VmRSS" in KiB, "Threads").
  long procStatus(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(engine->PID()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }
  // No temporary file: the folder lock is all the temporary area may hold.
  bool tempAreaEmpty() const {
    for (const auto& entry : fs::directory_iterator(target.Sub(".tidewell-tmp"))) {
      if (entry.path().filename() != runtime::kLockFileName) return false;
    }
    return true;
  }

  // An upload form whose file part comes last; the hash is well-formed but
  // never checked, as these uploads never finish.
  static std::string uploadRequest(const std::string& auth, const std::string& content) {
    const std::string b = "----hostileLanBoundary";
    std::string body;
    const std::pair<std::string, std::string> fields[] = {{"file_size", std::to_string(content.size())},
                                                          {"sha256", std::string(64, 'a')},
                                                          {"original_filename", "clip.mov"},
                                                          {"media_type", "video/quicktime"}};
    for (const auto& [k, v] : fields) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.mov\"\r\n\r\n" + content +
            "\r\n--" + b + "--\r\n";
    return HTTPRequest("POST", "/api/v1/upload", body,
                       auth + "Content-Type: multipart/form-data; boundary=" + b + "\r\n");
  }
};

TEST_F(HostileLan, AFloodFromOneHostLeavesTheOwnerServed) {
  const long rssBefore = procStatus("VmRSS");
  // 600 connections from one host: half never finish their head, half
  // stall in their body.
  std::vector<std::unique_ptr<testing::HttpClient>> flood;
  for (int i = 0; i < 600; ++i) {
    flood.push_back(std::make_unique<testing::HttpClient>(cfg.ListenPort, "127.0.0.1", "127.0.0.2"));
    ASSERT_TRUE(flood.back()->Connected()) << i;
    (void)flood.back()->Send(i % 2 == 0 ? std::string("GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                                        : "POST /api/v1/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                                          "100000\r\n\r\n{\"pairing_code\":\"");
  }
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = testing::HttpClient(cfg.ListenPort).RoundTrip(HTTPRequest("GET", "/api/v1/status"), 5000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.Status, 200) << "probe " << i;
    EXPECT_LT(took, 1s) << "probe " << i;
  }
  EXPECT_LT(procStatus("Threads"), 100);
  // What the flood costs; a sanitizer's own memory makes the whole figure
  // meaningless in such builds.
  const long rss = procStatus("VmRSS");
  EXPECT_LT(rss - rssBefore, 16 * 1024) << "KiB";
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(rss, 64 * 1024) << "KiB";
#endif
  flood.clear();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(), 0);
}

TEST_F(HostileLan, SigtermIsPromptWithAStalledAndAWaitingUpload) {
  const std::string pairBody = R"({"protocol_version":1,"pairing_code":")" + cfg.PairingCode +
                               R"(","device_id":"device-0001","device_name":"phone","client_type":"ios",)"
                               R"("client_version":"1"})";
  const auto paired = testing::HttpClient(cfg.ListenPort).RoundTrip(HTTPRequest("POST", "/api/v1/pair", pairBody));
  ASSERT_EQ(paired.Status, 200) << paired.Body;
  const std::string token = paired.Body.substr(paired.Body.find("\"device_token\":\"") + 16, 64);
  const std::string auth = "X-Device-ID: device-0001\r\nX-Device-Token: " + token + "\r\n";

  // The phone walks out of Wi-Fi half-way through a video: no FIN ever comes.
  const std::string stalledRequest = uploadRequest(auth, std::string(4 << 20, 'v'));
  testing::HttpClient stalled(cfg.ListenPort, "127.0.0.1", "127.0.0.3");
  ASSERT_TRUE(stalled.Send(stalledRequest.substr(0, stalledRequest.size() / 2)));
  for (int i = 0; i < 1000 && tempAreaEmpty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(tempAreaEmpty());
  testing::HttpClient waiting(cfg.ListenPort, "127.0.0.1", "127.0.0.3");
  ASSERT_TRUE(waiting.Send(uploadRequest(auth, "small")));
  std::this_thread::sleep_for(1s);  // let it reach the upload slot

  const auto start = std::chrono::steady_clock::now();
  engine->Signal(SIGTERM);
  EXPECT_EQ(waiting.Read(10000).Status, 503);
  EXPECT_EQ(engine->Wait(20s), 0);
  // The shutdown grace period is 5 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(tempAreaEmpty());
  EXPECT_NE(engine->Out().find("同步服务已停止 / Sync service stopped\n"), std::string::npos);
}

}  // namespace
}  // namespace tw::quaybox
