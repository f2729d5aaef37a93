#include "pc/cmd/quaybox/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tw::quaybox {

namespace {

// The handler may only use async-signal-safe calls: it writes the signal
// number into a pipe that Wait() reads.
int gPipe[2] = {-1, -1};

void onSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

bool StopSignals::Subscribe() {
  if (gPipe[0] < 0 && ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  // Reads block; writes never do (a full pipe just drops later signals).
  ::fcntl(gPipe[0], F_SETFL, 0);
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

int StopSignals::Wait() {
  unsigned char b = 0;
  for (;;) {
    const ssize_t n = ::read(gPipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace tw::quaybox
