/*
 * Turns JSON request bodies into typed request structs. Each decoder passes the shared decode
 * helper a lambda naming the fields it wants; the helper parses the body, and a Reader carries the
 * first failure through the chain to Done. Only JSON syntax and value types are checked here, so
 * ranges and formats are left to the callers.
 */
#include "pc/server/requests.hpp"

#include "common/json.hpp"

namespace tw::server {

namespace {

// Runs read over the body's fields; any failure is the decode error.
template <class T, class F>
Result<T> decode(std::string_view body, F read) {
  TW_ASSIGN_OR_RETURN(auto doc, json::ParseFirst(body));
  TW_ASSIGN_OR_RETURN(auto fields, json::Fields::Of(doc));
  // Value-initialised, so a member the body leaves out keeps its empty, zero or false default.
  T out{};
  TW_RETURN_IF_ERROR(read(fields, out));
  return out;
}

// Chains field reads, stopping at the first error.
class Reader {
 public:
  explicit Reader(const json::Fields& f) : f_(f) {}
  Reader& Str(std::string_view key, std::string& out) { return keep(f_.Str(key, out)); }
  Reader& Integer(std::string_view key, std::int64_t& out) { return keep(f_.Integer(key, out)); }
  Reader& Boolean(std::string_view key, bool& out) { return keep(f_.Boolean(key, out)); }
  Status Done() const { return st_; }

 private:
  // The bool inside r is not looked at, so only a read that fails counts as an error. Later reads
  // in the chain still run, but they cannot replace the first error.
  Reader& keep(const Result<bool>& r) {
    if (st_ && !r) st_ = Fail(r.error());
    return *this;
  }
  // Held by reference: the fields must outlive the Reader, which here is a temporary inside the
  // lambda.
  const json::Fields& f_;
  Status st_;
};

}  // namespace

Result<auth::PairRequest> decodePairRequest(std::string_view body) {
  return decode<auth::PairRequest>(body, [](const json::Fields& f, auth::PairRequest& r) {
    return Reader(f)
        .Integer("protocol_version", r.ProtocolVersion)
        .Str("pairing_code", r.PairingCode)
        .Str("device_id", r.DeviceID)
        .Str("device_name", r.DeviceName)
        .Str("client_type", r.ClientType)
        .Str("client_version", r.ClientVersion)
        .Done();
  });
}

Result<storage::SaveRequest> decodeExistsRequest(std::string_view body) {
  return decode<storage::SaveRequest>(body, [](const json::Fields& f, storage::SaveRequest& r) {
    return Reader(f)
        .Str("sha256", r.SHA256)
        .Integer("file_size", r.FileSize)
        .Str("original_filename", r.OriginalFilename)
        .Str("media_type", r.MediaType)
        .Str("created_at", r.CreatedAt)
        .Done();
  });
}

Result<CloudReceiveRequest> decodeCloudReceiveRequest(std::string_view body) {
  return decode<CloudReceiveRequest>(body, [](const json::Fields& f, CloudReceiveRequest& r) {
    return Reader(f)
        .Boolean("enabled", r.Enabled)
        .Str("cloud_base_url", r.BaseURL)
        .Str("cloud_token", r.Token)
        .Str("cloud_user_id", r.UserID)
        .Str("cloud_computer_name", r.ComputerName)
        .Done();
  });
}

}  // namespace tw::server
