// Tests only: the LAN API served by a real HTTP server on loopback over a
// real index, store and event log in a temporary folder.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/testhttp.hpp"
#include "common/testutil.hpp"
#include "pc/auth/auth.hpp"
#include "pc/index/index.hpp"
#include "pc/logging/logging.hpp"
#include "pc/runtime/runtime.hpp"
#include "pc/server/server.hpp"
#include "pc/storage/storage.hpp"

namespace tw::server {

// A non-loopback IPv4 address of this machine, or empty.
inline std::string nonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

class ApiFixture : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string target = dir.Sub("target");
  std::shared_ptr<index::DB> db;
  std::shared_ptr<logging::Logger> logger;
  std::unique_ptr<Server> server;
  std::unique_ptr<HttpServer> http;
  std::thread serving;
  int port = 0;
  HttpOptions httpOptions;  // for the next start()

  void TearDown() override { stop(); }

  // Serves the API; edit may change the dependencies first.
  void start(const std::function<void(Deps&)>& edit = {}) {
    std::filesystem::create_directories(target);
    ASSERT_TRUE(runtime::CleanupTempDir(runtime::TempDir(target)));
    db = index::DB::Open(runtime::IndexPath(target)).value();
    logger = logging::New(dir.Sub("logs"), SystemNow()).value();
    Deps d;
    d.AuthManager = std::make_shared<auth::Manager>("123456", db);
    d.Index = db;
    d.Storage = std::make_shared<storage::Service>(target, db);
    d.Logger = logger;
    d.TargetDir = target;
    d.LogDir = dir.Sub("logs");
    d.MaxConcurrency = 1;
    if (edit) edit(d);
    server = std::make_unique<Server>(std::move(d));
    auto l = runtime::ChoosePort(0).value();
    port = l.Port();
    http = std::make_unique<HttpServer>(l.Release(), server->Handler(), httpOptions);
    // Serve ends with ErrServerClosed when Stop() shuts it down.
    serving = std::thread([this] { std::ignore = http->Serve(); });
  }
  void stop() {
    if (!http) return;
    // Tests check what they served; how the last connections ended is not theirs to check.
    std::ignore = http->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    serving.join();
    http.reset();
    server.reset();
  }

  testing::HttpResponse call(const std::string& request) {
    testing::HttpClient c(port);
    return c.RoundTrip(request, 30000);
  }
  static std::string pairBody(std::string_view code = "123456", std::string_view device = "device-0001") {
    return R"({"protocol_version":1,"pairing_code":")" + std::string(code) + R"(","device_id":")" + std::string(device) +
           R"(","device_name":"Jane's <phone>","client_type":"ios","client_version":"1.0"})";
  }
  // Pairs device-0001 and returns its token.
  std::string pair() {
    const auto r = call(testing::HTTPRequest("POST", "/api/v1/pair", pairBody()));
    EXPECT_EQ(r.Status, 200) << r.Body;
    auto v = json::Parse(r.Body);
    if (!v) return "";
    const auto* t = json::Find(*v->Get<json::Object>(), "device_token");
    return t != nullptr && t->Get<std::string>() != nullptr ? *t->Get<std::string>() : "";
  }
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::ifstream in(logger->Path());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

}  // namespace tw::server
