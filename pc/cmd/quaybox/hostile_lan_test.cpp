// The engine binary against a hostile host on its network and a phone that
// vanishes in the middle of an upload. Other addresses of 127.0.0.0/8 stand
// in for other hosts; the owner's desktop app is 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "common/testhttp.hpp"
#include "common/testproc.hpp"
#include "common/testutil.hpp"
#include "pc/appconfig/appconfig.hpp"
#include "pc/auth/auth.hpp"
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

  // An upload form whose file part comes last. Without a name the hash is
  // well-formed but wrong, for uploads that never finish.
  static std::string uploadRequest(const std::string& auth, const std::string& content, const std::string& name = "") {
    const std::string b = "----hostileLanBoundary";
    std::string body;
    const std::pair<std::string, std::string> fields[] = {
        {"file_size", std::to_string(content.size())},
        {"sha256", name.empty() ? std::string(64, 'a') : auth::TokenDigest(content)},
        {"original_filename", name.empty() ? "clip.mov" : name},
        {"media_type", "video/quicktime"}};
    for (const auto& [k, v] : fields) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.mov\"\r\n\r\n" + content +
            "\r\n--" + b + "--\r\n";
    return HTTPRequest("POST", "/api/v1/upload", body,
                       auth + "Content-Type: multipart/form-data; boundary=" + b + "\r\n");
  }

  // Pairs device-0001 from source and returns its credential headers.
  std::string pairFrom(const char* source) {
    const std::string pairBody = R"({"protocol_version":1,"pairing_code":")" + cfg.PairingCode +
                                 R"(","device_id":"device-0001","device_name":"phone","client_type":"ios",)"
                                 R"("client_version":"1"})";
    testing::HttpClient c(cfg.ListenPort, "127.0.0.1", source);
    const auto paired = c.RoundTrip(HTTPRequest("POST", "/api/v1/pair", pairBody));
    EXPECT_EQ(paired.Status, 200) << paired.Body;
    const auto at = paired.Body.find("\"device_token\":\"");
    if (at == std::string::npos) return "";
    return "X-Device-ID: device-0001\r\nX-Device-Token: " + paired.Body.substr(at + 16, 64) + "\r\n";
  }

  // Fourteen strangers with 32 connections each, the most one address may
  // open: half send a 64 KiB head of tiny header lines, half a pairing head
  // and then one byte of its body, and nothing more.
  static std::vector<std::unique_ptr<testing::HttpClient>> strangers(int port) {
    std::string manyHeaders = "POST /api/v1/pair HTTP/1.1\r\nHost: 192.0.2.7\r\n";
    while (manyHeaders.size() < 64 * 1024 - 8) manyHeaders += "a:b\r\n";
    std::vector<std::unique_ptr<testing::HttpClient>> flood;
    for (int a = 0; a < 14; ++a) {
      const std::string source = "127.0.0." + std::to_string(20 + a);
      for (int i = 0; i < 32; ++i) {
        flood.push_back(std::make_unique<testing::HttpClient>(port, "127.0.0.1", source.c_str()));
        (void)flood.back()->Send(i % 2 == 0 ? manyHeaders
                                            : "POST /api/v1/pair HTTP/1.1\r\nHost: 192.0.2.7\r\nContent-Length: "
                                              "300\r\n\r\n{");
      }
    }
    return flood;
  }
};

TEST_F(HostileLan, AFloodFromOneHostLeavesTheOwnerServed) {
  [[maybe_unused]] const long rssBefore = procStatus("VmRSS");  // read under sanitizers only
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

TEST_F(HostileLan, ManyHostsWithHugeHeadsAndTricklingBodiesLeaveThePhoneAndOwnerServed) {
  const std::string auth = pairFrom("127.0.0.60");
  [[maybe_unused]] const long rssBefore = procStatus("VmRSS");  // read under sanitizers only
  auto flood = strangers(cfg.ListenPort);
  std::this_thread::sleep_for(1s);
  // The paired phone, from its own address, and the owner are served
  // while every stranger's connection is open.
  const std::string exists =
      R"({"sha256":")" + std::string(64, 'b') + R"(","file_size":5,"original_filename":"a.jpg","media_type":"image/jpeg"})";
  for (int i = 0; i < 5; ++i) {
    testing::HttpClient phone(cfg.ListenPort, "127.0.0.1", "127.0.0.60");
    EXPECT_EQ(phone.RoundTrip(HTTPRequest("POST", "/api/v1/exists", exists, auth), 5000).Status, 200) << i;
    EXPECT_EQ(testing::HttpClient(cfg.ListenPort).RoundTrip(HTTPRequest("GET", "/api/v1/status"), 5000).Status, 200);
  }
  const long rss = procStatus("VmRSS");
  EXPECT_LT(procStatus("Threads"), 14 * 32 + 40);
#ifdef __SANITIZE_ADDRESS__
  EXPECT_LT(rss - rssBefore, 96 * 1024) << "KiB";  // the sanitizer's stacks and shadow
#else
  EXPECT_LT(rss, 64 * 1024) << "KiB";
#endif
  // Heads of thousands of lines were refused at once, and the trickling
  // bodies are cut off within seconds of their first byte.
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < flood.size(); ++i) {
    EXPECT_TRUE(flood[i]->ClosedByPeer(15000)) << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  flood.clear();
  engine->Signal(SIGTERM);
  EXPECT_EQ(engine->Wait(), 0);
}

TEST_F(HostileLan, SigtermIsPromptWithAStalledAndAWaitingUploadAndStrangers) {
  // The phone's address is known once it has paired: strangers filling
  // their share of the connections leave it room.
  const std::string auth = pairFrom("127.0.0.3");
  // Saved before the stop, and still there after it.
  const std::string kept(300 * 1024, 'k');
  const auto saved = testing::HttpClient(cfg.ListenPort).RoundTrip(uploadRequest(auth, kept, "kept.mov"), 30000);
  ASSERT_EQ(saved.Status, 200) << saved.Body;
  ASSERT_NE(saved.Body.find(R"("status":"saved")"), std::string::npos) << saved.Body;
  auto flood = strangers(cfg.ListenPort);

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
  // The shutdown grace period is 5 seconds, and whatever is in flight the
  // engine is gone within 10.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(tempAreaEmpty());
  std::ifstream in(target.Sub("kept.mov"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kept);
  EXPECT_NE(engine->Out().find("同步服务已停止 / Sync service stopped\n"), std::string::npos);
}

}  // namespace
}  // namespace tw::quaybox
