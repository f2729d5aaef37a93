/*
 * One thread does all the work: it sleeps in poll on an eventfd and a route netlink socket, then
 * reads the LAN address again after a notice or when the recheck time runs out. Only when that
 * text differs does it ask for the public address, store the pair under the mutex and pass it to
 * the callback. Stop writes the eventfd to end the sleep and joins, and the destructor closes the
 * descriptors only after that.
 */
#include "pc/hostinfo/address_watcher.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tw::hostinfo {

namespace {

// Non-blocking, because drainNetlink reads until recv has nothing left. On failure the result is
// -1, and the loop then relies on the timeout alone.
int openNetlink() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

AddressWatcher::AddressWatcher(HostAddresses start, DetectLAN detectLAN, DetectPublic detectPublic,
                               OnChange onChange, std::chrono::milliseconds recheckEvery)
    : detectLAN_(std::move(detectLAN)),
      detectPublic_(std::move(detectPublic)),
      onChange_(std::move(onChange)),
      recheckEvery_(recheckEvery),
      current_(std::move(start)),
      netlink_(openNetlink()),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread_([this](std::stop_token stop) { loop(stop); }) {}

AddressWatcher::~AddressWatcher() {
  Stop();
  if (netlink_ >= 0) ::close(netlink_);
  if (wake_ >= 0) ::close(wake_);
}

void AddressWatcher::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // Nothing reads the eventfd, so it stays readable: a poll that starts after this write also
  // returns at once. As the join follows, OnChange must not call Stop.
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  thread_.join();
}

HostAddresses AddressWatcher::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void AddressWatcher::drainNetlink() {
  // The messages only say that something changed; what changed is read
  // afresh. An overflow (ENOBUFS) says the same.
  char buf[8192];
  while (::recv(netlink_, buf, sizeof buf, 0) > 0 || errno == ENOBUFS) {
  }
}

bool AddressWatcher::waitForNotice(const std::stop_token& stop, std::chrono::milliseconds timeout) {
  // The wake descriptor comes first so that a count of 1 leaves out just the netlink entry.
  pollfd fds[2] = {{wake_, POLLIN, 0}, {netlink_, POLLIN, 0}};
  const nfds_t count = netlink_ >= 0 ? 2 : 1;
  const int rc = ::poll(fds, count, static_cast<int>(timeout.count()));
  if (stop.stop_requested()) return false;
  if (rc > 0 && count == 2 && (fds[1].revents & POLLIN) != 0) drainNetlink();
  if (rc < 0 && errno != EINTR) {
    // A poll that cannot wait would spin: fall back to sleeping.
    std::this_thread::sleep_for(timeout);
  }
  return !stop.stop_requested();
}

void AddressWatcher::loop(const std::stop_token& stop) {
  try {
    while (waitForNotice(stop, recheckEvery_)) {
      // Let a burst of notices settle before reading the addresses.
      while (netlink_ >= 0) {
        // Each notice restarts the quiet period. A timed recheck passes through here too, so with
        // the defaults it reads about 30.3 s after the wait began.
        pollfd p{netlink_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kSettle.count())) <= 0) break;
        drainNetlink();
      }
      if (stop.stop_requested()) return;
      const std::string lan = detectLAN_();
      HostAddresses now = Current();
      if (lan == now.LAN) continue;
      now.LAN = lan;
      now.Public = detectPublic_();
      if (stop.stop_requested()) return;
      {
        // Stored before the callback, and unlocked again, so that the callback can call Current
        // and get the new pair.
        std::lock_guard lock(mu_);
        current_ = now;
      }
      onChange_(now);
    }
  } catch (...) {
    // Nothing may leave the thread; the addresses stay as last seen.
  }
}

}  // namespace tw::hostinfo
