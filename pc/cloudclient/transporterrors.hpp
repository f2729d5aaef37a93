// The texts of requests to the cloud relay that got no complete reply. They
// reach the status reply ("cloud_last_receive_error") and the desktop app,
// which tells the user "cannot reach the relay" when a text holds
// "connection refused", "timed out" or "offline"; every text below holds one
// of those, and none holds the words the app reads as an unknown computer.
// Header-only and free of libcurl, so that the app's tests read the same list.
#pragma once

#include <array>
#include <string_view>

namespace tw::cloudclient {

enum class TransportFailure {
  refused,         // nothing listens at the relay's address, or it cannot be reached
  unresolved,      // the relay's host name has no address (no network, no DNS)
  timedOut,        // no complete reply within the time-out
  connectionLost,  // the connection broke before a whole reply arrived
};

struct TransportFailureText {
  TransportFailure failure;
  std::string_view text;
};

inline constexpr std::array kTransportFailureTexts{
    TransportFailureText{TransportFailure::refused, "cloud relay offline: connection refused or unreachable"},
    TransportFailureText{TransportFailure::unresolved, "cloud relay offline: host name not resolved"},
    TransportFailureText{TransportFailure::timedOut, "cloud request timed out"},
    TransportFailureText{TransportFailure::connectionLost, "cloud relay offline: connection lost before the reply ended"},
};

constexpr std::string_view transportFailureText(TransportFailure failure) {
  for (const auto& row : kTransportFailureTexts) {
    if (row.failure == failure) return row.text;
  }
  return {};
}

}  // namespace tw::cloudclient
