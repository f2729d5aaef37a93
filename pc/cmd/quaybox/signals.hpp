// Waiting for SIGINT or SIGTERM. Until Subscribe() the signals keep their
// default action; afterwards the first one wakes Wait() and later ones are
// swallowed, so a second Ctrl+C cannot cut a shutdown short.
#pragma once

namespace tw::quaybox {

class StopSignals {
 public:
  StopSignals() = default;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Installs the handlers (process-wide, whichever thread the signal hits).
  bool Subscribe();
  // Blocks until the first signal after Subscribe(); returns its number.
  int Wait();
};

}  // namespace tw::quaybox
