// The cloud account given on the command line or by the desktop app, and
// how it is merged into the configuration.
#pragma once

#include <string>

#include "pc/appconfig/appconfig.hpp"

namespace tw::cloudreceive {

// Each field empty when not given (and may be left out of an initializer).
struct Account {
  std::string BaseURL{};
  std::string Token{};
  std::string UserID{};
  std::string ComputerID{};
};

// Merges account into cfg: empty fields change nothing; a different user id
// clears the computer id unless a computer id is given too.
void MergeAccount(appconfig::Config& cfg, const Account& account);

}  // namespace tw::cloudreceive
