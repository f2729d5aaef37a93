/*
 * Copies the given account fields over the configuration, dropping a stored computer id when the
 * user changes.
 */
#include "pc/cloudreceive/account.hpp"

namespace tw::cloudreceive {

void MergeAccount(appconfig::Config& cfg, const Account& account) {
  if (!account.BaseURL.empty()) cfg.CloudBaseURL = account.BaseURL;
  if (!account.Token.empty()) cfg.CloudToken = account.Token;
  if (!account.UserID.empty()) {
    // Another user's computer is not this one's.
    if (!cfg.CloudUserID.empty() && cfg.CloudUserID != account.UserID) cfg.CloudComputerID.clear();
    cfg.CloudUserID = account.UserID;
  }
  // Comes after the user check, so that a computer id given together with a new user survives the
  // clearing.
  if (!account.ComputerID.empty()) cfg.CloudComputerID = account.ComputerID;
}

}  // namespace tw::cloudreceive
