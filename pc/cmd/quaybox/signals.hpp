// Waiting for SIGINT or SIGTERM. Until subscribe() the signals keep their
// default action; afterwards the first one wakes wait() and later ones are
// swallowed, so a second Ctrl+C cannot cut a shutdown short.
#pragma once

namespace tw::quaybox {

class StopSignals {
 public:
  StopSignals() = default;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Installs the handlers (process-wide, whichever thread the signal hits).
  bool subscribe();
  // Blocks until the first signal after subscribe(); returns its number.
  int wait();
};

}  // namespace tw::quaybox
