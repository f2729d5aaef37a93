// Arbitrary bytes as the JSON body of each LAN API request, through the
// decoders and the checks that follow them in the handlers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pc/server/requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Only crashes count; whether a body is accepted does not matter here.
  if (auto pair = tw::server::decodePairRequest(body)) std::ignore = tw::auth::ValidatePairRequest(*pair);
  if (auto exists = tw::server::decodeExistsRequest(body)) std::ignore = tw::storage::ValidateRequest(*exists);
  std::ignore = tw::server::decodeCloudReceiveRequest(body);
  return 0;
}
