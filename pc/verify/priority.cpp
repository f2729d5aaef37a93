// Idle CPU and I/O priority for the thread that runs a background check.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "pc/verify/verify.hpp"

namespace tw::verify {

namespace {

// From linux/ioprio.h, which older kernel headers do not ship.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;

}  // namespace

Status LowerPriority() {
  // Both belong to the calling thread (pid 0 = this thread) and are
  // inherited by the threads it starts.
  const sched_param param{};
  if (::sched_setscheduler(0, SCHED_IDLE, &param) != 0) return Fail(Error::FromErrno(errno));
  if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift) != 0) {
    return Fail(Error::FromErrno(errno));
  }
  return {};
}

}  // namespace tw::verify
