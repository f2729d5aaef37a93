// The directory's binding to one phone: binding, renewing, reading and
// resetting it.
#include "pc/index/index.hpp"
#include "pc/index/pool.hpp"
#include "pc/index/stmt.hpp"

namespace tw::index {

using namespace detail;

namespace {

// The table is used with the single id 1, so a folder has at most one phone.
constexpr const char* kSelectBinding = "SELECT device_id, device_name FROM directory_binding WHERE id = 1";
constexpr const char* kUpsertBinding =
    "INSERT INTO directory_binding (id, device_id, device_name, token, bound_at) VALUES (1, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET device_id = excluded.device_id, device_name = excluded.device_name, "
    "token = excluded.token, bound_at = excluded.bound_at";
constexpr const char* kDeleteBinding = "DELETE FROM directory_binding WHERE id = 1";
constexpr const char* kSelectToken = "SELECT token FROM directory_binding WHERE id = 1 AND device_id = ?";

}  // namespace

Status DB::BindDevice(std::string_view deviceID, std::string_view deviceName, std::string_view token) {
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  Conn& conn = lease.Conn();

  // The transaction begins before the read, so the check and the write belong together and another
  // writer cannot bind the folder in between.
  TW_RETURN_IF_ERROR(runSQL(conn, kBeginImmediate));
  // The lambda catches the early returns of the macros, so that an error inside it still reaches
  // the rollback below.
  auto result = [&]() -> Status {
    TW_ASSIGN_OR_RETURN(auto stmt, Stmt::Prepare(conn, kSelectBinding));
    TW_ASSIGN_OR_RETURN(const bool row, stmt.Step());
    // The same ID passes and renews name, token and time. With A bound, a call for B fails and
    // leaves A's row as it was.
    if (row && stmt.Text(0) != deviceID) return Fail(ErrTargetAlreadyBound);
    return runSQL(conn, kUpsertBinding, deviceID, deviceName, token, pool_->Now());
  }();
  if (result) result = runSQL(conn, kCommit);
  // Also reached when the commit fails; rollback does nothing if no transaction is open.
  if (!result) rollback(conn);
  return result;
}

// Succeeds as well when no phone is bound, as deleting no row is not an error.
Status DB::ResetBinding() {
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  return runSQL(lease.Conn(), kDeleteBinding);
}

Result<std::optional<tw::index::Binding>> DB::Binding() {
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  TW_ASSIGN_OR_RETURN(auto stmt, Stmt::Prepare(lease.Conn(), kSelectBinding));
  TW_ASSIGN_OR_RETURN(const bool row, stmt.Step());
  if (!row) return std::optional<tw::index::Binding>();
  return tw::index::Binding{.DeviceID = stmt.Text(0), .DeviceName = stmt.Text(1)};
}

// An unbound folder and a different phone both give an empty string, not an error, so callers must
// take empty as no token.
Result<std::string> DB::DeviceToken(std::string_view deviceID) {
  TW_ASSIGN_OR_RETURN(auto lease, pool_->Borrow());
  TW_ASSIGN_OR_RETURN(auto stmt, Stmt::Prepare(lease.Conn(), kSelectToken));
  TW_RETURN_IF_ERROR(stmt.Bind(deviceID));
  TW_ASSIGN_OR_RETURN(const bool row, stmt.Step());
  if (!row) return std::string();
  return stmt.Text(0);
}

}  // namespace tw::index
