/*
 * Turns the running configuration into a receiver, working on a local copy so that no relay call
 * needs the store. Changes go back through callbacks that touch only the key fields and the
 * computer id. A step that fails returns its error, and the later steps do not run.
 */
#include "pc/cloudreceive/ready_receiver.hpp"

#include "pc/cloudclient/cloudclient.hpp"

namespace tw::cloudreceive {

namespace {

// The key fields that cloudkeys::Ensure fills.
void copyKeys(const appconfig::Config& from, appconfig::Config& to) {
  to.CloudComputerPrivateKey = from.CloudComputerPrivateKey;
  to.CloudComputerPublicKey = from.CloudComputerPublicKey;
  to.CloudComputerPublicKeyDoc = from.CloudComputerPublicKeyDoc;
  to.CloudComputerKeyFingerprint = from.CloudComputerKeyFingerprint;
}

}  // namespace

Result<ReadyReceiver> SetUpReceiver(const CancelToken& cancel, appconfig::Store& config,
                                    std::shared_ptr<storage::Service> store, const std::string& computerName) {
  appconfig::Config cfg = config.Running();
  TW_ASSIGN_OR_RETURN(cloudkeys::KeyMaterial keys, cloudkeys::Ensure(cfg));
  bool changed = keys.ConfigChanged;
  // Has to precede the relay calls, since their failures return before Save() is reached.
  if (changed) config.EditRunning([&cfg](appconfig::Config& c) { copyKeys(cfg, c); });

  auto client = std::make_shared<cloudclient::Client>(cloudclient::New(cfg.CloudBaseURL, cfg.CloudToken));
  bool registerAnew = cfg.CloudComputerID.empty();
  if (!registerAnew) {
    if (auto st = client->ActivateComputer(cancel, cfg.CloudComputerID); !st) {
      // Only an unknown id leads to a new registration; other errors end the setup and keep the
      // id.
      if (!Is(st.error(), cloudclient::ErrComputerNotFound)) return Fail(st.error());
      registerAnew = true;
    }
  }
  if (registerAnew) {
    TW_ASSIGN_OR_RETURN(cfg.CloudComputerID,
                        client->RegisterComputer(cancel, computerName, keys.PublicKeyDoc, cfg.DesktopInstallID));
    changed = true;
  }
  if (changed) {
    // Copies single fields, not the whole of cfg, which may be outdated after the relay calls.
    TW_RETURN_IF_ERROR(config.Save([&cfg](appconfig::Config& c) {
      copyKeys(cfg, c);
      c.CloudComputerID = cfg.CloudComputerID;
    }));
  }
  auto receiver = std::make_shared<Receiver>();
  receiver->Client = client;
  receiver->Storage = *store;
  receiver->ComputerID = cfg.CloudComputerID;
  receiver->ComputerPrivateKey = keys.PrivateKey;
  receiver->ComputerPublicKey = keys.PublicKey;
  return ReadyReceiver{std::move(receiver), std::move(keys)};
}

}  // namespace tw::cloudreceive
