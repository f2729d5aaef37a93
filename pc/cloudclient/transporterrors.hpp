// The texts of requests to the cloud relay that got no complete reply. Each
// such error is also ErrRelayUnreachable, which the status reply shows as the
// code "unreachable" beside the text ("cloud_last_receive_error"). Every text
// below holds "connection refused", "timed out" or "offline", and none holds
// the words an unknown computer's reply does, for readers of the text alone.
// Header-only and free of libcurl, so that the app's tests read the same list.
#pragma once

#include <array>
#include <string_view>

namespace tw::cloudclient {

enum class TransportFailure {
  Refused,         // nothing listens at the relay's address, or it cannot be reached
  Unresolved,      // the relay's host name has no address (no network, no DNS)
  TimedOut,        // no complete reply within the time-out
  ConnectionLost,  // the connection broke before a whole reply arrived
};

struct TransportFailureText {
  TransportFailure Failure;
  std::string_view Text;
};

inline constexpr std::array kTransportFailureTexts{
    TransportFailureText{TransportFailure::Refused, "cloud relay offline: connection refused or unreachable"},
    TransportFailureText{TransportFailure::Unresolved, "cloud relay offline: host name not resolved"},
    TransportFailureText{TransportFailure::TimedOut, "cloud request timed out"},
    TransportFailureText{TransportFailure::ConnectionLost, "cloud relay offline: connection lost before the reply ended"},
};

constexpr std::string_view transportFailureText(TransportFailure failure) {
  for (const auto& row : kTransportFailureTexts) {
    if (row.Failure == failure) return row.Text;
  }
  return {};
}

}  // namespace tw::cloudclient
