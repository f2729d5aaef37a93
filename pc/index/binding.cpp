// The directory's binding to one phone: binding, renewing, reading and
// resetting it.
#include "pc/index/index.hpp"
#include "pc/index/pool.hpp"

namespace tw::index {

using namespace detail;

namespace {

constexpr const char* kSelectBinding = "SELECT device_id, device_name FROM directory_binding WHERE id = 1";
constexpr const char* kUpsertBinding =
    "INSERT INTO directory_binding (id, device_id, device_name, token, bound_at) VALUES (1, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET device_id = excluded.device_id, device_name = excluded.device_name, "
    "token = excluded.token, bound_at = excluded.bound_at";
constexpr const char* kDeleteBinding = "DELETE FROM directory_binding WHERE id = 1";
constexpr const char* kSelectToken = "SELECT token FROM directory_binding WHERE id = 1 AND device_id = ?";

}  // namespace

Status DB::BindDevice(std::string_view deviceID, std::string_view deviceName, std::string_view token) {
  auto lease = pool_->Borrow();
  if (!lease) return Fail(lease.error());
  Conn& conn = lease->Conn();

  if (auto st = runSQL(conn, kBeginImmediate); !st) return st;
  auto result = [&]() -> Status {
    auto stmt = Stmt::Prepare(conn, kSelectBinding);
    if (!stmt) return Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (*row && stmt->Text(0) != deviceID) return Fail(ErrTargetAlreadyBound);
    return runSQL(conn, kUpsertBinding, deviceID, deviceName, token, pool_->Now());
  }();
  if (result) result = runSQL(conn, kCommit);
  if (!result) rollback(conn);
  return result;
}

Status DB::ResetBinding() {
  auto lease = pool_->Borrow();
  if (!lease) return Fail(lease.error());
  return runSQL(lease->Conn(), kDeleteBinding);
}

Result<std::optional<tw::index::Binding>> DB::Binding() {
  auto lease = pool_->Borrow();
  if (!lease) return Fail(lease.error());
  auto stmt = Stmt::Prepare(lease->Conn(), kSelectBinding);
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<tw::index::Binding>();
  return tw::index::Binding{.DeviceID = stmt->Text(0), .DeviceName = stmt->Text(1)};
}

Result<std::string> DB::DeviceToken(std::string_view deviceID) {
  auto lease = pool_->Borrow();
  if (!lease) return Fail(lease.error());
  auto stmt = Stmt::Prepare(lease->Conn(), kSelectToken);
  if (!stmt) return Fail(stmt.error());
  if (auto st = stmt->Bind(deviceID); !st) return Fail(st.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::string();
  return stmt->Text(0);
}

}  // namespace tw::index
