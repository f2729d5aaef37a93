// Feeds arbitrary bytes to the JSON reader, then checks that whatever it
// accepted is written back as text the reader accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto parsed : {tw::json::Parse(text), tw::json::ParseFirst(text)}) {
    if (!parsed) continue;
    const std::string out = tw::json::Encode(*parsed);
    auto again = tw::json::Parse(out);
    if (!again || tw::json::Encode(*again) != out) std::abort();
    if (auto fields = tw::json::Fields::Of(*parsed)) {
      std::string s;
      std::int64_t i = 0;
      // Reading members must not crash; whether they hold those types does not matter here.
      std::ignore = fields->Str("device_id", s);
      std::ignore = fields->Integer("file_size", i);
    }
  }
  return 0;
}
