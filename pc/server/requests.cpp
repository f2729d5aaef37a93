#include "pc/server/requests.hpp"

#include "common/json.hpp"

namespace tw::server {

namespace {

// Runs read over the body's fields; any failure is the decode error.
template <class T, class F>
Result<T> decode(std::string_view body, F read) {
  auto doc = json::parseFirst(body);
  if (!doc) return fail(doc.error());
  auto fields = json::Fields::of(*doc);
  if (!fields) return fail(fields.error());
  T out{};
  if (auto st = read(*fields, out); !st) return fail(st.error());
  return out;
}

// Chains field reads, stopping at the first error.
class Reader {
 public:
  explicit Reader(const json::Fields& f) : f_(f) {}
  Reader& str(std::string_view key, std::string& out) { return keep(f_.str(key, out)); }
  Reader& integer(std::string_view key, std::int64_t& out) { return keep(f_.integer(key, out)); }
  Reader& boolean(std::string_view key, bool& out) { return keep(f_.boolean(key, out)); }
  Status done() const { return st_; }

 private:
  Reader& keep(const Result<bool>& r) {
    if (st_ && !r) st_ = fail(r.error());
    return *this;
  }
  const json::Fields& f_;
  Status st_;
};

}  // namespace

Result<auth::PairRequest> decodePairRequest(std::string_view body) {
  return decode<auth::PairRequest>(body, [](const json::Fields& f, auth::PairRequest& r) {
    return Reader(f)
        .integer("protocol_version", r.ProtocolVersion)
        .str("pairing_code", r.PairingCode)
        .str("device_id", r.DeviceID)
        .str("device_name", r.DeviceName)
        .str("client_type", r.ClientType)
        .str("client_version", r.ClientVersion)
        .done();
  });
}

Result<storage::SaveRequest> decodeExistsRequest(std::string_view body) {
  return decode<storage::SaveRequest>(body, [](const json::Fields& f, storage::SaveRequest& r) {
    return Reader(f)
        .str("sha256", r.SHA256)
        .integer("file_size", r.FileSize)
        .str("original_filename", r.OriginalFilename)
        .str("media_type", r.MediaType)
        .str("created_at", r.CreatedAt)
        .done();
  });
}

Result<CloudReceiveRequest> decodeCloudReceiveRequest(std::string_view body) {
  return decode<CloudReceiveRequest>(body, [](const json::Fields& f, CloudReceiveRequest& r) {
    return Reader(f)
        .boolean("enabled", r.enabled)
        .str("cloud_base_url", r.baseURL)
        .str("cloud_token", r.token)
        .str("cloud_user_id", r.userID)
        .str("cloud_computer_name", r.computerName)
        .done();
  });
}

}  // namespace tw::server
