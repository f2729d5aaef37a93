// The relay's API calls: their paths, their request bodies and the JSON of
// their replies.
#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"
#include "pc/cloudclient/client_impl.hpp"

namespace tw::cloudclient {

namespace {

// IDs and tokens go into the request path as they are; text that would
// leave its path segment (separators, query, fragment, escapes, dot
// segments, spaces and control or non-ASCII bytes) is refused.
bool validSegment(std::string_view s) {
  if (s == "." || s == "..") return false;
  return std::ranges::all_of(s, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F && c != '/' && c != '\\' && c != '?' && c != '#' && c != '%';
  });
}

Result<Task> decodeTask(const json::Value& v) {
  auto f = json::Fields::of(v);
  if (!f) return fail(f.error());
  Task t;
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"task_id", &t.TaskID},
                            {"source_device_id", &t.SourceDeviceID},
                            {"target_computer_id", &t.TargetComputerID},
                            {"object_key", &t.ObjectKey},
                            {"encrypted_file_key", &t.EncryptedFileKey},
                            {"encrypted_metadata", &t.EncryptedMetadata},
                            {"download_token", &t.DownloadToken},
                            {"expires_at", &t.ExpiresAt}}) {
    if (auto r = f->str(key, *field); !r) return fail(r.error());
  }
  if (auto r = f->integer("encrypted_size", t.EncryptedSize); !r) return fail(r.error());
  return t;
}

Error invalidSegment(std::string_view what) { return Error::msg("invalid " + std::string(what) + " for a request path"); }

}  // namespace

Result<std::optional<json::Value>> Client::Impl::doJSON(const CancelToken& cancel, const char* method,
                                                       const std::string& path, const json::Object* request,
                                                       bool wantReply) {
  Request req;
  req.method = method;
  req.path = path;
  req.shownPath = path;
  if (request != nullptr) req.body = json::encode(json::Value(json::sortedByKey(*request)));
  Transfer t;
  t.keepBody = wantReply;
  if (auto r = perform(cancel, req, t); !r) return fail(r.error());
  if (t.status != 200) {
    const int status = static_cast<int>(t.status);
    if (auto e = decodeErrorBody(status, t.body)) return fail(e->error());
    return fail(statusError(status).error());
  }
  if (!wantReply) return std::optional<json::Value>();
  auto doc = json::parse(t.body);
  if (!doc) return fail(doc.error());
  return std::optional<json::Value>(std::move(*doc));
}

Result<std::string> Client::RegisterComputer(const CancelToken& cancel, const std::string& computerName,
                                             const std::string& publicKey, const std::string& desktopInstallID) {
  const json::Object request{{"computer_name", computerName},
                             {"desktop_install_id", desktopInstallID},
                             {"public_key", publicKey}};
  std::lock_guard lock(impl_->mu);
  auto reply = impl_->doJSON(cancel, "POST", "/api/v1/computers/register", &request, true);
  if (!reply) return fail(reply.error());
  auto f = json::Fields::of(**reply);
  if (!f) return fail(f.error());
  std::string id;
  if (auto r = f->str("computer_id", id); !r) return fail(r.error());
  return id;
}

Status Client::ActivateComputer(const CancelToken& cancel, const std::string& computerID) {
  if (!validSegment(computerID)) return fail(invalidSegment("computer id"));
  const json::Object request;
  std::lock_guard lock(impl_->mu);
  auto reply = impl_->doJSON(cancel, "POST", "/api/v1/computers/" + computerID + "/activate", &request, false);
  if (!reply) return fail(reply.error());
  return {};
}

Result<std::vector<Task>> Client::ListTasks(const CancelToken& cancel, const std::string& computerID) {
  if (!validSegment(computerID)) return fail(invalidSegment("computer id"));
  std::lock_guard lock(impl_->mu);
  auto reply = impl_->doJSON(cancel, "GET", "/api/v1/computers/" + computerID + "/tasks", nullptr, true);
  if (!reply) return fail(reply.error());
  const json::Value& doc = **reply;
  if (auto f = json::Fields::of(doc); !f) return fail(f.error());
  // Read as the object fields are: null is absent, the last member wins.
  const json::Array* items = nullptr;
  if (const auto* members = doc.get<json::Object>()) {
    for (const json::Member& m : *members) {
      if (!equalFoldAscii(m.key, "tasks") || m.value.isNull()) continue;
      items = m.value.get<json::Array>();
      if (items == nullptr) {
        return fail(Error::msg("json: cannot read " + std::string(m.value.kindName()) +
                               " into field tasks of type array"));
      }
    }
  }
  std::vector<Task> tasks;
  if (items == nullptr) return tasks;
  tasks.reserve(items->size());
  for (const json::Value& item : *items) {
    auto task = decodeTask(item);
    if (!task) return fail(task.error());
    tasks.push_back(std::move(*task));
  }
  return tasks;
}

Status Client::DownloadObject(const CancelToken& cancel, const std::string& downloadToken, std::uint64_t maxBytes,
                              const std::function<Status(std::span<const char>)>& sink) {
  if (!validSegment(downloadToken)) return fail(invalidSegment("download token"));
  Impl::Request req;
  req.method = "GET";
  req.path = "/api/v1/objects/" + downloadToken;
  req.shownPath = "/api/v1/objects/" + std::string(kTokenPlaceholder);
  req.authorize = false;
  Transfer t;
  t.sink = &sink;
  t.maxBytes = maxBytes;
  std::lock_guard lock(impl_->mu);
  if (auto r = impl_->perform(cancel, req, t); !r) return fail(r.error());
  if (t.status == 200) return {};
  const int status = static_cast<int>(t.status);
  if (auto e = decodeErrorBody(status, t.body)) {
    // The code is matched as sent; only the text shown is cleaned.
    return fail(tagError(*e, scrub(cutUtf8(e->text(), kMaxErrorTextBytes), downloadToken)));
  }
  const std::string text = scrub(cutUtf8(t.body, kMaxErrorTextBytes), downloadToken);
  return fail(Error::msg("cloud object download failed: " + std::to_string(status) + " " + text));
}

Status Client::CompleteTask(const CancelToken& cancel, const std::string& taskID, const std::string& computerID) {
  if (!validSegment(taskID)) return fail(invalidSegment("task id"));
  const json::Object request{{"computer_id", computerID}};
  std::lock_guard lock(impl_->mu);
  auto reply = impl_->doJSON(cancel, "POST", "/api/v1/tasks/" + taskID + "/complete", &request, false);
  if (!reply) return fail(reply.error());
  return {};
}

}  // namespace tw::cloudclient
