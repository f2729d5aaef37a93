// Arbitrary bytes as the JSON body of each LAN API request, through the
// decoders and the checks that follow them in the handlers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pc/server/requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto pair = tw::server::decodePairRequest(body)) (void)tw::auth::ValidatePairRequest(*pair);
  if (auto exists = tw::server::decodeExistsRequest(body)) (void)tw::storage::ValidateRequest(*exists);
  (void)tw::server::decodeCloudReceiveRequest(body);
  return 0;
}
