// What cloud receiving shows the status reply and answers a switch-on with.
// Plain records, so that the LAN API can show them without depending on the
// receiver itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw::cloudreceive {

// Cloud receiving as the status reply shows it.
struct Snapshot {
  bool Enabled = false;
  bool Active = false;
  std::string LastReceiveAt;
  std::string LastReceiveError;
  // What kind of failure LastReceiveError is (see error_code.hpp); "" with it.
  std::string LastReceiveErrorCode;
};

// The cloud queue as the desktop app sees it: added to the status reply of
// loopback callers only (the phone's reply stays as it is).
struct QueueSnapshot {
  struct Deferred {
    std::string TaskID;
    std::string Error;       // the last failure's text
    int FailedPasses = 0;
    std::string RetryAt;     // RFC 3339
  };
  std::string WaitingFor;    // the relay request a pass has had no reply to for a while; "" when none
  std::string WaitingSince;  // RFC 3339, "" when none
  std::vector<Deferred> DeferredTasks;  // soonest retry first, the first few of them
  std::int64_t DeferredCount = 0;       // all of them
};

// The computer as the relay knows it once cloud receiving is switched on.
struct Identity {
  std::string ComputerID;
  std::string KeyFingerprint;
};

}  // namespace tw::cloudreceive
