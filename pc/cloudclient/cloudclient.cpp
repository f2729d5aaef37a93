// The relay's API calls: their paths, their request bodies and the JSON of
// their replies.
#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "common/json.hpp"
#include "pc/cloudclient/client_impl.hpp"

namespace tw::cloudclient {

// IDs and tokens go into the request path as they are; text that would
// leave its path segment (separators, query, fragment, escapes, dot
// segments, spaces and control or non-ASCII bytes) is refused.
bool validSegment(std::string_view s) {
  // Only a whole segment of dots is special in a path; "a..b" passes.
  if (s == "." || s == "..") return false;
  return std::ranges::all_of(s, [](char ch) {
    // Makes bytes from 0x80 up read as 128 to 255 whether or not char is signed, so the upper
    // bound below refuses them.
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F && c != '/' && c != '\\' && c != '?' && c != '#' && c != '%';
  });
}

Error invalidSegment(std::string_view what) { return Error::Msg("invalid " + std::string(what) + " for a request path"); }

// Runs one call to its end and maps the outcome: a transport failure is passed on as Perform gave
// it, a status other than 200 becomes a service error, and a 200 gives the parsed document, or an
// empty optional when no reply is wanted. The caller must hold Mu throughout.
Result<std::optional<json::Value>> Client::Impl::DoJSON(const CancelToken& cancel, const char* method,
                                                       const std::string& path, const json::Object* request,
                                                       bool wantReply) {
  Request req;
  req.Method = method;
  req.Path = path;
  req.ShownPath = path;
  // A null request sends no body at all, which differs from an empty object. Sorting the keys
  // makes the body independent of the order in which the caller listed them.
  if (request != nullptr) req.Body = json::Encode(json::Value(json::SortedByKey(*request)));
  Transfer t;
  t.KeepBody = wantReply;
  TW_RETURN_IF_ERROR(Perform(cancel, req, t));
  // Perform succeeds for any complete reply, whatever its status, so the status has to be checked
  // here.
  if (t.Status != 200) {
    const int status = static_cast<int>(t.Status);
    // The service's own code and message are preferred; the general text for the status serves
    // only when the body holds no usable error.
    if (auto e = decodeErrorBody(status, t.Body)) return Fail(e->AsError());
    return Fail(statusError(status).AsError());
  }
  if (!wantReply) return std::optional<json::Value>();
  TW_ASSIGN_OR_RETURN(auto doc, json::Parse(t.Body));
  return std::optional<json::Value>(std::move(doc));
}

Result<std::string> Client::RegisterComputer(const CancelToken& cancel, const std::string& computerName,
                                             const std::string& publicKey, const std::string& desktopInstallID) {
  const json::Object request{{"computer_name", computerName},
                             {"desktop_install_id", desktopInstallID},
                             {"public_key", publicKey}};
  std::lock_guard lock(impl_->Mu);
  TW_ASSIGN_OR_RETURN(auto reply, impl_->DoJSON(cancel, "POST", "/api/v1/computers/register", &request, true));
  // Dereferencing is fine here: with wantReply true, a successful DoJSON always holds a document.
  TW_ASSIGN_OR_RETURN(auto f, json::Fields::Of(*reply));
  std::string id;
  TW_RETURN_IF_ERROR(f.Str("computer_id", id));
  return id;
}

Status Client::ActivateComputer(const CancelToken& cancel, const std::string& computerID) {
  // Checked before the lock is taken, so a bad ID fails at once instead of waiting for another
  // thread's request.
  if (!validSegment(computerID)) return Fail(invalidSegment("computer id"));
  // Stays empty but is passed by address, so the request still carries a JSON object as its body.
  const json::Object request;
  std::lock_guard lock(impl_->Mu);
  TW_RETURN_IF_ERROR(impl_->DoJSON(cancel, "POST", "/api/v1/computers/" + computerID + "/activate", &request, false));
  return {};
}

Result<std::vector<Task>> Client::ListTasks(const CancelToken& cancel, const std::string& computerID) {
  // No filter is given. Listed and More are dropped, so a caller that must know whether tasks were
  // left over needs TakeTasks itself.
  TW_ASSIGN_OR_RETURN(auto list, TakeTasks(cancel, computerID, {}));
  // A member of a local is not moved implicitly on return; without std::move the whole vector
  // would be copied.
  return std::move(list.Tasks);
}

Status Client::DownloadObject(const CancelToken& cancel, const std::string& downloadToken, std::uint64_t maxBytes,
                              const std::function<Status(std::span<const char>)>& sink) {
  if (!validSegment(downloadToken)) return Fail(invalidSegment("download token"));
  Impl::Request req;
  req.Method = "GET";
  req.Path = "/api/v1/objects/" + downloadToken;
  // Error texts use this path, which keeps the token in the real one out of them.
  req.ShownPath = "/api/v1/objects/" + std::string(kTokenPlaceholder);
  req.Authorize = false;
  Transfer t;
  // Only a pointer is kept, which is enough because the transfer ends before this call returns and
  // sink outlives it.
  t.Sink = &sink;
  t.MaxBytes = maxBytes;
  std::lock_guard lock(impl_->Mu);
  TW_RETURN_IF_ERROR(impl_->Perform(cancel, req, t));
  if (t.Status == 200) return {};
  // From here on the reply was complete but not a 200. The sink is meant for the body of a 200
  // only; the text of a failure is in t.Body.
  const int status = static_cast<int>(t.Status);
  if (auto e = decodeErrorBody(status, t.Body)) {
    // The code is matched as sent; only the text shown is cleaned.
    return Fail(tagError(*e, scrub(cutUtf8(e->Text(), kMaxErrorTextBytes), downloadToken)));
  }
  const std::string text = scrub(cutUtf8(t.Body, kMaxErrorTextBytes), downloadToken);
  return Fail(Error::Msg("cloud object download failed: " + std::to_string(status) + " " + text));
}

Status Client::CompleteTask(const CancelToken& cancel, const std::string& taskID, const std::string& computerID) {
  if (!validSegment(taskID)) return Fail(invalidSegment("task id"));
  // The task is named in the path and the computer in the body, so only taskID has to pass as a
  // path segment.
  const json::Object request{{"computer_id", computerID}};
  std::lock_guard lock(impl_->Mu);
  // With wantReply false the status alone decides; the content of a 200 reply is not looked at.
  TW_RETURN_IF_ERROR(impl_->DoJSON(cancel, "POST", "/api/v1/tasks/" + taskID + "/complete", &request, false));
  return {};
}

}  // namespace tw::cloudclient
