// Decoding the JSON bodies of the LAN API: the first JSON value of the body,
// member names without regard to case, the last duplicate winning, unknown
// members ignored, and a value of the wrong type refused. A missing member
// reads as empty, 0 or false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "pc/auth/auth.hpp"
#include "pc/storage/storage.hpp"

namespace tw::server {

// The most a JSON request body may hold; a larger one is refused as invalid.
inline constexpr std::size_t kMaxJSONBody = 1 << 20;

struct CloudReceiveRequest {
  bool Enabled = false;
  std::string BaseURL;
  std::string Token;
  std::string UserID;
  std::string ComputerName;
};

Result<auth::PairRequest> decodePairRequest(std::string_view body);
// sha256, file_size, original_filename, media_type, created_at.
Result<storage::SaveRequest> decodeExistsRequest(std::string_view body);
Result<CloudReceiveRequest> decodeCloudReceiveRequest(std::string_view body);

}  // namespace tw::server
