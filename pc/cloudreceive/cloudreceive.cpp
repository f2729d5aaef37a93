// The receive pass: the task list walked in order, each task received, and
// what the pass reports.
#include "pc/cloudreceive/cloudreceive.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <new>

namespace tw::cloudreceive {

Receiver::~Receiver() {
  if (!ComputerPrivateKey.empty()) OPENSSL_cleanse(ComputerPrivateKey.data(), ComputerPrivateKey.size());
}

namespace {

// What a failure that escaped as an exception becomes.
Error unexpectedFailure(std::string_view where) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Error::Msg(std::string(where) + ": out of memory");
  } catch (const std::exception& e) {
    return Error::Msg(std::string(where) + ": " + e.what());
  } catch (...) {
    return Error::Msg(std::string(where) + ": unexpected failure");
  }
}

}  // namespace

bool Receiver::Configured() const {
  return Client && Storage && !ComputerID.empty() && ComputerPrivateKey.size() == e2ee::kKeySize &&
         ComputerPublicKey.size() == e2ee::kKeySize;
}

Outcome Receiver::RunOnce(const CancelToken& cancel) const {
  Outcome out;
  try {
    if (!Configured()) return Outcome{{}, Error(ErrInvalidConfiguration)};
    auto tasks = Client->ListTasks(cancel, ComputerID);
    if (!tasks) return Outcome{{}, tasks.error()};

    out.Result.Processed = static_cast<int>(std::min<std::size_t>(tasks->size(), std::numeric_limits<int>::max()));
    for (const cloudclient::Task& task : *tasks) {
      Status ok;
      try {
        ok = ReceiveTask(cancel, task);
      } catch (...) {
        // Ends as this task's error, like any other failure of it.
        ok = Fail(unexpectedFailure("cloud task"));
      }
      if (ok) {
        ++out.Result.Completed;
        continue;
      }
      out.Err = ok.error();
      if (!Is(ok.error(), cloudclient::ErrObjectNotFound)) return out;
    }
    return out;
  } catch (...) {
    out.Err = unexpectedFailure("cloud receive pass");
    return out;
  }
}

}  // namespace tw::cloudreceive
