// Test support: making a file unreadable even when the tests run as root.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

namespace tw::rebuild::testing {

// While alive, the calling thread (and every thread it starts) obeys file
// permission bits: CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH leave its
// effective set and come back on destruction. Capabilities belong to each
// thread, and a new thread starts with its creator's, so the rebuild's
// hashing threads are bound by them too. Without those capabilities (an
// ordinary user) this changes nothing.
class ObeyPermissions {
 public:
  ObeyPermissions() {
    if (::syscall(SYS_capget, &hdr_, saved_) != 0) return;
    __user_cap_data_struct data[2] = {saved_[0], saved_[1]};
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &hdr_, data) == 0;
  }
  ~ObeyPermissions() {
    if (dropped_) (void)::syscall(SYS_capset, &hdr_, saved_);
  }
  ObeyPermissions(const ObeyPermissions&) = delete;
  ObeyPermissions& operator=(const ObeyPermissions&) = delete;

 private:
  __user_cap_header_struct hdr_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// Sets path's mode to 000 and tells whether opening it for reading now
// fails on this thread (call it while an ObeyPermissions is alive).
inline bool MakeUnreadable(const std::string& path) {
  if (::chmod(path.c_str(), 0) != 0) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace tw::rebuild::testing
