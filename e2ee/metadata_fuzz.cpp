// Feeds arbitrary bytes to the metadata reader and to the AAD and key
// document writers. Accepted metadata must be valid and survive a write and
// a second read; every AAD record must be JSON that gives back its IDs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/text.hpp"
#include "e2ee/keys.hpp"
#include "e2ee/metadata.hpp"
#include "e2ee/testing/sealer.hpp"

namespace {

using namespace tw;

void checkAAD(const Result<std::string>& aad, const e2ee::Context& ctx, bool withIDs) {
  if (!aad) return;
  auto doc = json::Parse(*aad);
  if (!doc || !doc->IsObject()) std::abort();
  const json::Object& o = *doc->Get<json::Object>();
  auto member = [&](std::string_view key, const std::string& want) {
    const json::Value* v = json::Find(o, key);
    if (v == nullptr || v->Get<std::string>() == nullptr) std::abort();
    // Invalid UTF-8 is written as U+FFFD, so only valid IDs come back as given.
    if (ValidUTF8(want) && *v->Get<std::string>() != want) std::abort();
  };
  member("task_id", ctx.TaskID);
  if (withIDs) {
    member("source_device_id", ctx.SourceDeviceID);
    member("target_computer_id", ctx.TargetComputerID);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto md = e2ee::UnmarshalMetadata(text)) {
    if (!md->Validate()) std::abort();
    auto again = e2ee::UnmarshalMetadata(e2ee::testing::MarshalMetadata(*md));
    if (!again || !(*again == *md)) std::abort();
  }

  // The same bytes as three IDs separated by NUL bytes, and a chunk index.
  e2ee::Context ctx;
  std::string* ids[3] = {&ctx.TaskID, &ctx.SourceDeviceID, &ctx.TargetComputerID};
  std::size_t field = 0;
  for (const char c : text) {
    if (c == '\0' && field < 2) {
      ++field;
    } else {
      ids[field]->push_back(c);
    }
  }
  std::int64_t index = 0;
  std::memcpy(&index, data, std::min(size, sizeof index));
  checkAAD(e2ee::FileKeyAAD(ctx), ctx, true);
  checkAAD(e2ee::MetadataAAD(ctx), ctx, true);
  checkAAD(e2ee::FileContentAAD(ctx, index), ctx, false);

  if (size >= e2ee::kKeySize) {
    auto doc = e2ee::EncodePublicKeyDocument(e2ee::ByteView(data, e2ee::kKeySize));
    if (!doc || doc->size() != 228) std::abort();
  }
  return 0;
}
