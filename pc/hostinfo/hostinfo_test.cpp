/*
 * Tests the name, LAN and public address detection and the watcher with made-up surroundings:
 * hand-built interface lists, a fake scutil found through PATH, a small HTTP server on the
 * loopback address and lambdas in place of the detectors. Just one check looks at the machine's
 * real interfaces. The watcher test shares its state between two threads under one mutex and waits
 * on a condition variable for reports.
 */
#include "pc/hostinfo/hostinfo.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/testutil.hpp"
#include "pc/hostinfo/address_watcher.hpp"

namespace tw::hostinfo {
namespace {

std::vector<std::uint8_t> v4(int a, int b, int c, int d) {
  return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
          static_cast<std::uint8_t>(d)};
}
// Puts the four bytes at the end of a 16-byte address: mapped gives ::ffff:a.b.c.d, which counts
// as IPv4, otherwise the address starts with fe80 and must be passed over.
std::vector<std::uint8_t> v6(std::vector<std::uint8_t> tail4, bool mapped) {
  std::vector<std::uint8_t> ip(16, 0);
  if (mapped) ip[10] = ip[11] = 0xFF;
  else ip[0] = 0xFE, ip[1] = 0x80;
  std::copy(tail4.begin(), tail4.end(), ip.begin() + 12);
  return ip;
}

TEST(HostInfo, LANAddressIsTheFirstUsableIPv4InSystemOrder) {
  const InterfaceInfo lo{"lo", true, true, {v4(127, 0, 0, 1)}};
  const InterfaceInfo down{"eth9", false, false, {v4(10, 9, 9, 9)}};
  const InterfaceInfo v6only{"wlan0", true, false, {v6(v4(0, 0, 0, 1), false)}};
  const InterfaceInfo eth0{"eth0", true, false, {v6(v4(0, 0, 0, 2), false), v4(192, 168, 1, 20)}};
  const InterfaceInfo eth1{"eth1", true, false, {v4(10, 0, 0, 5)}};
  const InterfaceInfo mapped{"tun0", true, false, {v6(v4(172, 16, 0, 9), true)}};
  const InterfaceInfo loopAddr{"dummy0", true, false, {v4(127, 0, 0, 2), v4(169, 254, 1, 1)}};
  // The two cases with eth0 and eth1 show that list order decides, not the name. In loopAddr the
  // 127 address is skipped and the link-local one after it is accepted.
  const struct {
    std::vector<InterfaceInfo> In;
    std::string Want;
  } cases[] = {
      {{}, "未检测到"},
      {{lo, down, v6only}, "未检测到"},
      {{lo, eth0, eth1}, "192.168.1.20"},
      {{eth1, eth0}, "10.0.0.5"},
      {{v6only, mapped}, "172.16.0.9"},
      {{loopAddr}, "169.254.1.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(PickLANAddress(c.In), c.Want);
  EXPECT_FALSE(ListInterfaces().empty());  // at least the loopback interface
}

class ComputerName : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string oldPath = std::getenv("PATH");
  // The temporary directory comes first, so a scutil written there is the one runCommand starts.
  // The cases that remove it need /usr/bin and /bin to hold none.
  void SetUp() override { ::setenv("PATH", (dir.Path() + ":/usr/bin:/bin").c_str(), 1); }
  void TearDown() override { ::setenv("PATH", oldPath.c_str(), 1); }
  void scutil(const std::string& script) {
    const std::string p = dir.Sub("scutil");
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  NameSources sources(const std::string& machineInfo, const std::string& host) {
    std::ofstream(dir.Sub("machine-info")) << machineInfo;
    // host is captured by value because the function is called after this parameter is gone.
    return NameSources{dir.Sub("machine-info"), [host] { return host; }};
  }
};

TEST_F(ComputerName, SourcesInOrder) {
  // The fake prints a name only for the exact arguments expected, and exits with an error for
  // others. The blanks around the name must be trimmed.
  scutil(R"(test "$1 $2" = "--get ComputerName" && printf '  Jane'"'"'s Mac \n')");
  EXPECT_EQ(DetectComputerName(sources("PRETTY_HOSTNAME=Other\n", "host")), "Jane's Mac");

  // A failing command hands over to the file, where an unrelated line is passed over and the
  // escaped quotes are decoded.
  scutil("exit 1");
  EXPECT_EQ(DetectComputerName(sources("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Jane's \\\"Pad\\\"\"\n", "host")),
            "Jane's \"Pad\"");
  // Success with blank output is no name either, nor is a quoted blank value, so the trimmed host
  // name wins.
  scutil("echo '   '");
  EXPECT_EQ(DetectComputerName(sources("PRETTY_HOSTNAME='  '\n", " my-host\n")), "my-host");
  std::filesystem::remove(dir.Sub("scutil"));
  EXPECT_EQ(DetectComputerName(sources("", "")), "Computer");
  // A file that cannot be read is treated like one without the key.
  EXPECT_EQ(DetectComputerName(NameSources{dir.Sub("absent"), [] { return std::string(" \t"); }}), "Computer");
}

// Answers each connection with a canned HTTP reply, or holds it silently.
class StubServer {
 public:
  explicit StubServer(std::string reply, bool silent = false) : reply_(std::move(reply)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one and getsockname reads it back.
    // Listening begins before the thread starts, so a request made right after construction can
    // already connect.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        std::string req;
        char buf[1024];
        // The request is read to the end of its headers before the reply: closing a socket with
        // unread data can reset the connection and lose the answer.
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        // Keeps the connection open without a word until the destructor sets stop_, which is
        // looked at every 10 ms.
        if (silent_) {
          while (!stop_) ::usleep(10000);
        } else {
          [[maybe_unused]] auto w = ::write(c, reply_.data(), reply_.size());
        }
        ::close(c);
      }
    });
  }
  ~StubServer() {
    // Set before the shutdown that wakes accept, so the thread finds the flag up and returns, and
    // the join can finish.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string reply_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The length must match the body, since the client reads exactly that many bytes.
std::string httpReply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(HostInfo, PublicAddress) {
  // An address inside HTML, a status other than 200, an octet with a leading zero and an empty
  // body all give the fallback.
  const struct {
    std::string Reply;
    std::string Want;
  } cases[] = {
      {httpReply(200, "203.0.113.7\n"), "203.0.113.7"},
      {httpReply(200, " 2001:DB8::0001 "), "2001:DB8::0001"},  // returned as written
      {httpReply(200, "<html>203.0.113.7</html>"), "未检测到"},
      {httpReply(500, "203.0.113.7"), "未检测到"},
      {httpReply(200, "203.0.113.07"), "未检测到"},
      {httpReply(200, ""), "未检测到"},
  };
  for (const auto& c : cases) {
    StubServer s(c.Reply);
    EXPECT_EQ(DetectPublicAddress(s.URL()), c.Want) << c.Reply;
  }
  {
    // The server accepts but never answers, so only the 300 ms limit can end this call.
    StubServer silent("", true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DetectPublicAddress(silent.URL(), std::chrono::milliseconds(300)), "未检测到");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // Expects nothing to listen on port 1, so the connection itself fails.
  EXPECT_EQ(DetectPublicAddress("http://127.0.0.1:1/"), "未检测到");
}

// The watcher as the engine uses it, with the addresses made up: the real
// network is followed in lan_e2e (an address added in a namespace).
TEST(HostInfo, AddressWatcherReportsEachLANChangeWithAFreshPublicAddress) {
  // Declared before the watcher, so these outlive its thread, which uses them through the lambdas.
  std::mutex mu;
  std::string lan = "未检测到";
  int publicAsked = 0;
  std::vector<HostAddresses> seen;
  std::condition_variable cv;
  // Changing lan raises no netlink notice, so the short recheck time is what finds it. With a
  // netlink socket open, a round takes about 20 + 300 = 320 ms.
  AddressWatcher watcher(
      {.LAN = "未检测到", .Public = "未检测到"},
      [&] {
        std::lock_guard lock(mu);
        return lan;
      },
      [&] {
        std::lock_guard lock(mu);
        // The last number counts the lookups, so the text shows which one an address came from.
        return "203.0.113." + std::to_string(++publicAsked);
      },
      [&](const HostAddresses& now) {
        std::lock_guard lock(mu);
        seen.push_back(now);
        cv.notify_all();
      },
      std::chrono::milliseconds(20));
  const auto waitSeen = [&](std::size_t n) {
    std::unique_lock lock(mu);
    // The predicate also accepts a report that came before the wait began.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
  };

  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // unchanged: nothing reported
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(seen.empty());
    lan = "192.168.1.20";
  }
  ASSERT_TRUE(waitSeen(1));
  // The watcher stores the pair before it calls back, so Current already has it here.
  EXPECT_EQ(watcher.Current().LAN, "192.168.1.20");
  EXPECT_EQ(watcher.Current().Public, "203.0.113.1");
  {
    std::lock_guard lock(mu);
    lan = "10.0.0.7";
  }
  ASSERT_TRUE(waitSeen(2));
  // Called without holding mu: the callback takes mu, and joining while it waits for it would
  // never end. After this no further report can change the counts below.
  watcher.Stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].LAN, "10.0.0.7");
  EXPECT_EQ(seen[1].Public, "203.0.113.2");
  EXPECT_EQ(publicAsked, 2);
}

}  // namespace
}  // namespace tw::hostinfo
