// Feeds arbitrary text to the envelope reader, as a cloud task carries it:
// base64url of the JSON, or the JSON itself. Whatever is read must validate
// without crashing and survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "e2ee/encoding.hpp"
#include "e2ee/envelope.hpp"
#include "e2ee/testing/sealer.hpp"

namespace {

void check(std::string_view text) {
  auto env = tw::e2ee::UnmarshalEnvelope(text);
  if (!env) return;
  std::ignore = env->Validate();  // must not crash; most inputs are invalid
  auto again = tw::e2ee::UnmarshalEnvelope(tw::e2ee::testing::MarshalEnvelope(*env));
  if (!again || !(*again == *env)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  if (auto raw = tw::e2ee::DecodeBase64URL(text)) {
    auto back = tw::e2ee::DecodeBase64URL(tw::e2ee::EncodeBase64URL(*raw));
    if (!back || *back != *raw) std::abort();
    check(tw::e2ee::AsText(*raw));
  }
  return 0;
}
