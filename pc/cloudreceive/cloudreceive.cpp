// The receive pass: the task list walked in order, each task received, and
// what the pass reports.
#include "pc/cloudreceive/cloudreceive.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <vector>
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
    if (Failures) Failures->BeginListing();
    auto list = Client->TakeTasks(cancel, ComputerID, [this](const cloudclient::Task& t) {
      return !Failures || Failures->Listed(t.TaskID);
    });
    if (!list) return Outcome{{}, list.error()};
    if (Failures) Failures->ForgetUnlisted();

    out.Counts.Processed = static_cast<int>(std::clamp<std::int64_t>(list->Listed, 0, std::numeric_limits<int>::max()));
    out.More = list->More;
    // Deferred tasks go to the back of the pass, each group in listed order.
    std::vector<cloudclient::Task> tasks;
    std::vector<cloudclient::Task> deferred;
    tasks.reserve(list->Tasks.size());
    for (cloudclient::Task& t : list->Tasks) {
      (Failures && Failures->Deferred(t.TaskID) ? deferred : tasks).push_back(std::move(t));
    }
    std::ranges::move(deferred, std::back_inserter(tasks));
    for (const cloudclient::Task& task : tasks) {
      Status ok;
      try {
        ok = ReceiveTask(cancel, task);
      } catch (...) {
        // Ends as this task's error, like any other failure of it.
        ok = Fail(unexpectedFailure("cloud task"));
      }
      if (ok) {
        ++out.Counts.Completed;
        if (Failures) Failures->Succeeded(task.TaskID);
        continue;
      }
      out.Err = ok.error();
      if (Is(ok.error(), cloudclient::ErrObjectNotFound)) continue;
      // A stopped pass says nothing about the task.
      if (cancel.Cancelled() || !Failures) return out;
      if (!Failures->Failed(task.TaskID, ok.error())) return out;
    }
    return out;
  } catch (...) {
    out.Err = unexpectedFailure("cloud receive pass");
    return out;
  }
}

}  // namespace tw::cloudreceive
