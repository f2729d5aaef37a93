#include "pc/cloudreceive/error_code.hpp"

#include "pc/cloudclient/cloudclient.hpp"

namespace tw::cloudreceive {

std::string_view ErrorCodeOf(const Error& err) {
  if (Is(err, cloudclient::ErrRelayUnreachable)) return kErrorUnreachable;
  // A vanished object is the task's trouble, not the computer's, though its
  // 404 also reads as an unknown computer.
  if (Is(err, cloudclient::ErrObjectNotFound)) return kErrorFailed;
  if (Is(err, cloudclient::ErrComputerNotFound) || Is(err, cloudclient::ErrInvalidRequest)) {
    return kErrorComputerUnknown;
  }
  return kErrorFailed;
}

}  // namespace tw::cloudreceive
