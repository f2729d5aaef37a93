/*
 * Reads and checks the metadata record and writes the AAD records. UnmarshalMetadata parses, fills
 * a fresh record and then runs its Validate, so callers receive only a record that passed. The AAD
 * writers refuse an incomplete context, then encode JSON in a fixed member order, because sender
 * and receiver must produce identical bytes for authentication to succeed.
 */
#include "e2ee/metadata.hpp"

#include "common/json.hpp"
#include "common/text.hpp"
#include "e2ee/internal.hpp"

namespace tw::e2ee {

namespace {

// Uppercase digits are refused, so a digest has exactly one accepted text.
bool isLowerHexSHA256(std::string_view s) {
  if (s.size() != 64) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Status Metadata::Validate() const {
  if (SchemaVersion != 1) return Fail(ErrInvalidSchemaVersion);
  if (!ValidFileName(OriginalFilename)) return Fail(ErrInvalidOriginalFilename);
  if (!isLowerHexSHA256(PlainSHA256)) return Fail(ErrInvalidPlainSHA256);
  if (PlainSize < 1) return Fail(ErrInvalidPlainSize);
  return {};
}

Result<Metadata> UnmarshalMetadata(std::string_view json) {
  TW_ASSIGN_OR_RETURN(const json::Value doc, json::Parse(json));
  TW_ASSIGN_OR_RETURN(const json::Fields fields, json::Fields::Of(doc));
  // Fields start at 0 or empty, which Validate refuses for all but the media type and the creation
  // time.
  Metadata md;
  TW_RETURN_IF_ERROR(fields.Integer("schema_version", md.SchemaVersion));
  for (auto [key, target] : {std::pair{"original_filename", &md.OriginalFilename},
                             {"media_type", &md.MediaType},
                             {"created_at", &md.CreatedAt},
                             {"plain_sha256", &md.PlainSHA256}}) {
    TW_RETURN_IF_ERROR(fields.Str(key, *target));
  }
  TW_RETURN_IF_ERROR(fields.Integer("plain_size", md.PlainSize));
  TW_RETURN_IF_ERROR(md.Validate());
  return md;
}

Status Context::Validate() const {
  if (TaskID.empty() || SourceDeviceID.empty() || TargetComputerID.empty()) return Fail(ErrEmptyContextID);
  return {};
}

// The purpose keeps records apart: a piece sealed as a file key does not open as metadata, even
// under the same IDs.
Result<std::string> contextAAD(const Context& ctx, std::string_view purpose) {
  TW_RETURN_IF_ERROR(ctx.Validate());
  return json::Encode(json::Value(json::Object{
      {"version", kVersion},
      {"purpose", purpose},
      {"task_id", ctx.TaskID},
      {"source_device_id", ctx.SourceDeviceID},
      {"target_computer_id", ctx.TargetComputerID},
  }));
}

Result<std::string> FileKeyAAD(const Context& ctx) { return contextAAD(ctx, "file_key_wrap"); }

Result<std::string> MetadataAAD(const Context& ctx) { return contextAAD(ctx, "metadata"); }

// Leaves out the device and computer IDs, which enter the salt of the wrap key instead. The chunk
// index ties a chunk to its place; no upper limit is applied here.
Result<std::string> FileContentAAD(const Context& ctx, std::int64_t chunkIndex) {
  if (chunkIndex < 0) return Fail(ErrNegativeChunkIndex);
  TW_RETURN_IF_ERROR(ctx.Validate());
  return json::Encode(json::Value(json::Object{
      {"version", kVersion},
      {"purpose", "file_content"},
      {"task_id", ctx.TaskID},
      {"chunk_index", chunkIndex},
  }));
}

}  // namespace tw::e2ee
