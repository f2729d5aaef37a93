// Setting a receiver up from the configuration: the computer's key pair, its
// registration at the relay, and the receiver built from both.
#pragma once

#include <memory>
#include <string>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "pc/appconfig/store.hpp"
#include "pc/cloudkeys/cloudkeys.hpp"
#include "pc/cloudreceive/cloudreceive.hpp"
#include "pc/storage/storage.hpp"

namespace tw::cloudreceive {

// A receiver ready for passes, with the key material it was set up with.
struct ReadyReceiver {
  std::shared_ptr<cloudreceive::Receiver> Receiver;
  cloudkeys::KeyMaterial Keys;
};

// Makes sure the key pair exists, activates the computer or registers it
// anew (when it has no id yet, or the relay no longer knows it), saves the
// configuration when that changed it, and builds the receiver. Works from
// the running configuration with the cloud account already merged in; the
// relay calls run without holding the configuration's lock. A new key pair
// stays in the running configuration even when the registration fails, so a
// setup tried again registers the same key.
Result<ReadyReceiver> SetUpReceiver(const CancelToken& cancel, appconfig::Store& config,
                                    std::shared_ptr<storage::Service> store, const std::string& computerName);

}  // namespace tw::cloudreceive
