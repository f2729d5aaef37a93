// The advertisement's records as avahi gets them, and Register when no
// avahi-daemon can be reached. Publishing to a real daemon and browsing from
// another host is the end-to-end test beside this file.
#include "pc/discovery/responder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/testproc.hpp"
#include "common/testutil.hpp"
#include "pc/discovery/avahi_records.hpp"
#include "pc/discovery/naming.hpp"

namespace tw::discovery {
namespace {

// The TXT record's wire form: each string behind its length byte.
std::string wire(const std::vector<std::string>& strings) {
  std::string out;
  for (const auto& s : strings) out += static_cast<char>(s.size()) + s;
  return out;
}

TEST(AvahiRecords, TXTStringsKeepTheirOrderOnTheWire) {
  // computer_name= and 240 bytes leave the 255th byte inside a character.
  const std::string longName = std::string(240, 'x') + "\xE7\x94\xB5\xE8\x84\x91";
  const struct {
    std::vector<std::string> In, Want;
  } cases[] = {
      {TXTRecords(" Jane's MacBook Pro ", "svc-1"),
       {"version=1", "api_version=1", "protocol=http", "computer_name=Jane's MacBook Pro", "service_id=svc-1"}},
      {TXTRecords("", ""), {"version=1", "api_version=1", "protocol=http"}},
      // Cut to 255 bytes before the character that does not fit whole.
      {{"a=" + std::string(253, 'b'), "computer_name=" + longName},
       {"a=" + std::string(253, 'b'), "computer_name=" + std::string(240, 'x')}},
  };
  for (const auto& c : cases) {
    const StringList list = TXTStringList(c.In);
    ASSERT_TRUE(list);
    std::string buf(2048, '\0');
    buf.resize(avahi_string_list_serialize(list.get(), buf.data(), buf.size()));
    EXPECT_EQ(buf, wire(c.Want)) << c.In.back();
  }
}

TEST(AvahiRecords, InstanceNameFitsOneLabel) {
  EXPECT_EQ(PublishedName("Tidewell-Janes-MacBook-Pro"), "Tidewell-Janes-MacBook-Pro");
  const std::string longName = ServiceName(std::string(60, 'a') + " b");
  EXPECT_EQ(PublishedName(longName), "Tidewell-" + std::string(54, 'a'));
  // A cut that ends on a hyphen drops it.
  EXPECT_EQ(PublishedName(ServiceName(std::string(53, 'a') + " bcd")), "Tidewell-" + std::string(53, 'a'));
  EXPECT_EQ(CutUTF8("\xE7\x94\xB5\xE8\x84\x91", 5), "\xE7\x94\xB5");
}

TEST(Register, RejectsPortsOutOfRange) {
  for (const int port : {0, -1, 65536}) {
    auto r = Register("Mac", port, "id");
    ASSERT_FALSE(r) << port;
    EXPECT_TRUE(Is(r.error(), ErrInvalidPort));
  }
}

// Every test here sees the system bus at a socket in a private folder, so
// that no bus or avahi-daemon running on this machine is reached. libdbus
// reads the address once per process; all tests share it.
class NoDaemon : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + busPath()).c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string busPath() { return dir->Sub("system_bus_socket"); }

  static void expectWaiting(const Responder& r) {
    ASSERT_TRUE(r.Unreachable().has_value());
    EXPECT_TRUE(Is(*r.Unreachable(), ErrResponderUnreachable)) << r.Unreachable()->Text();
    EXPECT_EQ(r.Unreachable()->Text().rfind("mdns responder not reachable: ", 0), 0u) << r.Unreachable()->Text();
    EXPECT_EQ(r.InstanceName(), "Tidewell-Janes-MacBook-Pro");
  }

 private:
  static inline testing::TempDir* dir = nullptr;
};

TEST_F(NoDaemon, WithoutABusStartUpGoesOnAndKeepsLooking) {
  auto r = Register("Jane's MacBook Pro", 8080, "svc-1");
  ASSERT_TRUE(r) << r.error().Text();
  expectWaiting(**r);
  EXPECT_EQ(r->get()->Unreachable()->Text(), "mdns responder not reachable: no D-Bus system bus");
  // Long enough for the bus to be looked for again in the background.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  (*r)->Shutdown();
  (*r)->Shutdown();
  EXPECT_EQ((*r)->InstanceName(), "Tidewell-Janes-MacBook-Pro");
}

TEST_F(NoDaemon, ABusWithoutAvahiAndTheBusGoingAway) {
  const std::string daemon = "/usr/bin/dbus-daemon";
  if (!std::filesystem::exists(daemon)) GTEST_SKIP() << "no " << daemon;
  testing::Child bus({daemon, "--session", "--nofork", "--print-address=1", "--address=unix:path=" + busPath()}, {});
  ASSERT_TRUE(bus.WaitForOutput("unix:path=", std::chrono::seconds(10))) << bus.Err();

  auto r = Register("Jane's MacBook Pro", 8080, "svc-1");
  ASSERT_TRUE(r) << r.error().Text();
  expectWaiting(**r);
  EXPECT_EQ(r->get()->Unreachable()->Text(), "mdns responder not reachable: avahi-daemon not running");

  // The client loses its bus and is replaced by one that keeps looking.
  bus.Signal(SIGTERM);
  EXPECT_EQ(bus.Wait(), 0) << bus.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  r->reset();  // the destructor shuts down
}

}  // namespace
}  // namespace tw::discovery
