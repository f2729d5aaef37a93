// Follows the computer's addresses while the service runs: started before the
// network is up (at boot, before Wi-Fi or DHCP), or moved to another network,
// the engine shows and advertises where it is now, not where it was at start.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "pc/hostinfo/host_addresses.hpp"

namespace tw::hostinfo {

class AddressWatcher {
 public:
  using DetectLAN = std::function<std::string()>;
  using DetectPublic = std::function<std::string()>;
  // Called on the watcher's thread after the addresses changed.
  using OnChange = std::function<void(const HostAddresses&)>;

  // The kernel announces address and link changes on a netlink socket; the
  // addresses are also looked at this often, should a notice be lost or the
  // socket be refused.
  static constexpr std::chrono::seconds kRecheckEvery{30};
  // Changes come in bursts (link up, then an address, then a route): the
  // addresses are read once the burst has been quiet this long.
  static constexpr std::chrono::milliseconds kSettle{300};

  // Starts watching from start. The public address is asked again whenever
  // the LAN address changes (a new network usually means a new way out).
  AddressWatcher(HostAddresses start, DetectLAN detectLAN, DetectPublic detectPublic, OnChange onChange,
                 std::chrono::milliseconds recheckEvery = kRecheckEvery);
  AddressWatcher(const AddressWatcher&) = delete;
  AddressWatcher& operator=(const AddressWatcher&) = delete;
  ~AddressWatcher();

  HostAddresses Current() const;

  // Ends the watching; no OnChange runs once it returned. Idempotent.
  void Stop();

 private:
  void loop(const std::stop_token& stop);
  // Waits for a change notice or the recheck time; false once stopped.
  bool waitForNotice(const std::stop_token& stop, std::chrono::milliseconds timeout);
  void drainNetlink();

  DetectLAN detectLAN_;
  DetectPublic detectPublic_;
  OnChange onChange_;
  std::chrono::milliseconds recheckEvery_;
  mutable std::mutex mu_;
  HostAddresses current_;
  int netlink_ = -1;  // -1: periodic checks only
  int wake_ = -1;     // an eventfd written by Stop
  std::jthread thread_;  // last: starts once the rest is ready
};

}  // namespace tw::hostinfo
