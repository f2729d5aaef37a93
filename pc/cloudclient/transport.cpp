// The HTTP transport of the client, on libcurl: one request sent and run to
// its end, its failure or its cancellation, with the reply's body bounded
// as it arrives; and the client's construction.
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pc/cloudclient/client_impl.hpp"
#include "pc/cloudclient/transporterrors.hpp"

namespace tw::cloudclient {

namespace {

// Failures that mean the relay could not be reached get the texts the
// desktop app recognises; any other failure keeps libcurl's own text.
std::optional<TransportFailure> transportFailureOf(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return TransportFailure::Refused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::Unresolved;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::TimedOut;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return TransportFailure::ConnectionLost;
    default:
      return std::nullopt;
  }
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

struct SList {
  curl_slist* List = nullptr;
  ~SList() { curl_slist_free_all(List); }
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(List, line.c_str());
    if (next == nullptr) return false;
    List = next;
    return true;
  }
};

std::once_flag globalInit;

}  // namespace

std::size_t Transfer::OnData(const char* data, std::size_t n) {
  LastProgress = std::chrono::steady_clock::now();
  if (Cancel->Cancelled()) {
    Stop = Stop::Cancelled;
    return 0;
  }
  if (!Started) {
    Started = true;
    curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &Status);
    if (Sink != nullptr && Status == 200) {
      curl_off_t announced = -1;
      curl_easy_getinfo(Easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced >= 0 && static_cast<std::uint64_t>(announced) > MaxBytes) {
        Stop = Stop::TooLarge;
        return 0;
      }
    }
  }
  if (Status == 200) {
    if (Sink != nullptr) {
      Received += n;
      if (Received > MaxBytes) {
        Stop = Stop::TooLarge;
        return 0;
      }
      if (auto r = (*Sink)(std::span<const char>(data, n)); !r) {
        Stop = Stop::SinkFailed;
        SinkError = r.error();
        return 0;
      }
      return n;
    }
    Received += n;
    if (Received > kMaxReplyBytes) {
      Stop = Stop::ReplyTooLarge;
      return 0;
    }
    if (Streamed) {
      Stream.append(data, n);
    } else if (KeepBody) {
      Body.append(data, n);
    }
    return n;
  }
  // A failure reply: keep its start; a hostile length ends the transfer.
  const std::size_t room = kMaxErrorBodyBytes - Body.size();
  Body.append(data, std::min(n, room));
  if (n > room) {
    Stop = Stop::ErrorBodyCut;
    return 0;
  }
  return n;
}

namespace {

// Progress of either direction; the no-progress limit and the stall notice
// are judged by the step loop from the time it last changed.
int onProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(self);
  const curl_off_t moved = dlnow + ulnow;
  if (moved != t->Moved) {
    t->Moved = moved;
    t->LastProgress = std::chrono::steady_clock::now();
  }
  return t->Cancel->Cancelled() ? 1 : 0;
}

// Every connection's address is checked against the rule of the base URL
// before a socket exists for it.
curl_socket_t openSocket(void* self, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(self);
  const auto* sa = &address->addr;
  if (!t->Rule->Allows(sa)) {
    t->RefusedAddress = AddressRule::Text(sa);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

Status Client::Impl::Start(const CancelToken& cancel, const Request& req, Transfer& t) {
  t.Where = std::string(req.Method) + " " + req.ShownPath;
  const std::string& where = t.Where;
  if (cancel.Cancelled()) return Fail(ErrCancelled);
  if (Multi == nullptr) Multi = curl_multi_init();
  if (Easy == nullptr) Easy = curl_easy_init();
  if (Multi == nullptr || Easy == nullptr) return Fail(Error::Msg(where + ": cannot create an HTTP client"));
  // A reset keeps the open connections, which the multi handle caches.
  curl_easy_reset(Easy);

  SList headers;
  bool ok = headers.Add("Expect:");
  if (req.Body) ok = ok && headers.Add("Content-Type: application/json");
  if (req.Authorize && !Token.empty()) ok = ok && headers.Add("Authorization: Bearer " + Token);
  if (!ok) return Fail(Error::Msg(where + ": out of memory"));

  const std::string url = BaseURL + req.Path;
  t.Cancel = &cancel;
  t.Easy = Easy;
  t.Rule = &Rule;
  t.LastProgress = std::chrono::steady_clock::now();
  curl_easy_setopt(Easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(Easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(Easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // No redirect is followed: a 3xx reply is a failure like any other status.
  curl_easy_setopt(Easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(Easy, CURLOPT_REDIR_PROTOCOLS_STR, "");
  curl_easy_setopt(Easy, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(Easy, CURLOPT_OPENSOCKETDATA, &t);
  if (Resolve != nullptr) curl_easy_setopt(Easy, CURLOPT_RESOLVE, Resolve);
  // A download may take as long as it keeps moving; the rest also end in time.
  if (t.Sink == nullptr) curl_easy_setopt(Easy, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(Easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(Easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(Easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(Easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, headers.List);
  curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, &Transfer::Write);
  curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &t);
  if (req.Body) {
    curl_easy_setopt(Easy, CURLOPT_POST, 1L);
    curl_easy_setopt(Easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
    curl_easy_setopt(Easy, CURLOPT_POSTFIELDS, req.Body->data());
  } else {
    curl_easy_setopt(Easy, CURLOPT_HTTPGET, 1L);
  }
  if (std::string_view(req.Method) != "GET" && std::string_view(req.Method) != "POST") {
    curl_easy_setopt(Easy, CURLOPT_CUSTOMREQUEST, req.Method);
  }

  if (const CURLMcode mc = curl_multi_add_handle(Multi, Easy); mc != CURLM_OK) {
    curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, nullptr);
    return Fail(Error::Msg(where + ": " + lowerFirst(curl_multi_strerror(mc))));
  }
  t.Headers = std::exchange(headers.List, nullptr);
  return {};
}

bool Client::Impl::Step(Transfer& t) {
  if (t.Finished) return true;
  int running = 0;
  if (const CURLMcode mc = curl_multi_perform(Multi, &running); mc != CURLM_OK) {
    t.MultiFailed = mc;
    return t.Finished = true;
  }
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(Multi, &queued)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == Easy) t.Done = m->data.result;
  }
  if (t.Done || running == 0) return t.Finished = true;
  // A streamed reply's reader takes what arrived before waiting for more.
  if (!t.Stream.empty()) return false;
  if (t.Cancel->Cancelled()) {
    t.Cancelled = true;
    return t.Finished = true;
  }
  const auto still = std::chrono::steady_clock::now() - t.LastProgress;
  if (still >= Opts.NoProgressLimit) {
    t.NoProgress = true;
    return t.Finished = true;
  }
  const bool waiting = still >= Opts.StallNotice;
  if (waiting != t.Waiting && OnStall) {
    t.Waiting = waiting;
    try {
      OnStall(waiting, t.Where);
    } catch (...) {
      // An observer's failure is not the call's.
    }
  }
  if (const CURLMcode mc = curl_multi_poll(Multi, nullptr, 0, kPollMillis, nullptr); mc != CURLM_OK) {
    t.MultiFailed = mc;
    return t.Finished = true;
  }
  return false;
}

Status Client::Impl::Finish(Transfer& t) {
  const std::string& where = t.Where;
  curl_multi_remove_handle(Multi, Easy);
  curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(std::exchange(t.Headers, nullptr));
  if (t.Waiting && OnStall) {
    t.Waiting = false;
    try {
      OnStall(false, where);
    } catch (...) {
    }
  }

  if (t.Cancelled) return Fail(ErrCancelled);
  if (t.NoProgress) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Opts.NoProgressLimit).count();
    return Fail(Error::Msg(where + ": " + std::string(transportFailureText(TransportFailure::TimedOut)) +
                           ": no data for " + std::to_string(seconds) + " s"));
  }
  if (t.MultiFailed) return Fail(Error::Msg(where + ": " + lowerFirst(curl_multi_strerror(*t.MultiFailed))));
  if (!t.Finished) return {};  // cut short by its reader, who knows why
  const CURLcode rc = t.Done.value_or(CURLE_RECV_ERROR);
  if (rc != CURLE_OK) {
    if (t.RefusedAddress) {
      return Fail(Error::Msg(where + ": connection refused: the relay's address " + *t.RefusedAddress +
                             " is loopback, link-local or private and the base URL does not name it"));
    }
    switch (t.Stop) {
      case Transfer::Stop::Cancelled:
        return Fail(ErrCancelled);
      case Transfer::Stop::TooLarge:
        return Fail(ErrObjectTooLarge);
      case Transfer::Stop::SinkFailed:
        return Fail(*t.SinkError);
      case Transfer::Stop::ReplyTooLarge:
        return Fail(Error::Msg(where + ": reply larger than " + std::to_string(kMaxReplyBytes) + " bytes"));
      case Transfer::Stop::ErrorBodyCut:
        return {};  // a failure reply, read as far as it is kept
      case Transfer::Stop::None:
        break;
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.Cancel->Cancelled()) return Fail(ErrCancelled);
    // curl's own error buffer names the URL; only the code's text is used.
    if (const auto failure = transportFailureOf(rc)) {
      return Fail(Error::Msg(where + ": " + std::string(transportFailureText(*failure))));
    }
    return Fail(Error::Msg(where + ": " + lowerFirst(curl_easy_strerror(rc))));
  }
  if (!t.Started) curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &t.Status);
  return {};
}

Status Client::Impl::Perform(const CancelToken& cancel, const Request& req, Transfer& t) {
  TW_RETURN_IF_ERROR(Start(cancel, req, t));
  while (!Step(t)) {
  }
  return Finish(t);
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const std::string& Client::BaseURL() const { return impl_->BaseURL; }

void Client::SetStallObserver(StallObserver observer) {
  std::lock_guard lock(impl_->Mu);
  impl_->OnStall = std::move(observer);
}

namespace {

// The host the base URL names, as the URL carries it; empty when it does not parse.
std::string hostOf(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string host;
  char* part = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(u);
  return host;
}

}  // namespace

Client New(std::string_view baseURL, std::string_view token, const Options& options) {
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  auto impl = std::make_unique<Client::Impl>();
  impl->BaseURL = std::string(baseURL);
  impl->Token = std::string(token);
  impl->Opts = options;
  impl->Rule = AddressRule::ForHost(hostOf(impl->BaseURL));
  for (const std::string& pin : options.Resolve) {
    if (curl_slist* next = curl_slist_append(impl->Resolve, pin.c_str())) impl->Resolve = next;
  }
  return Client(std::move(impl));
}

}  // namespace tw::cloudclient
