// The HTTP transport of the client, on libcurl: one request sent and run to
// its end, its failure or its cancellation, with the reply's body bounded
// as it arrives; and the client's construction.
#include <curl/curl.h>

#include <algorithm>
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
    if (KeepBody) Body.append(data, n);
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

Status Client::Impl::Perform(const CancelToken& cancel, const Request& req, Transfer& t) {
  const std::string where = std::string(req.Method) + " " + req.ShownPath;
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
  curl_easy_setopt(Easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(Easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(Easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(Easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(Easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(Easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(Easy, CURLOPT_TIMEOUT, kTimeoutSeconds);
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
    return Fail(Error::Msg(where + ": " + lowerFirst(curl_multi_strerror(mc))));
  }
  std::optional<CURLcode> done;
  std::optional<CURLMcode> multiFailed;
  bool cancelled = false;
  for (;;) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(Multi, &running); mc != CURLM_OK) {
      multiFailed = mc;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(Multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == Easy) done = m->data.result;
    }
    if (done || running == 0) break;
    if (cancel.Cancelled()) {
      cancelled = true;
      break;
    }
    if (const CURLMcode mc = curl_multi_poll(Multi, nullptr, 0, kPollMillis, nullptr); mc != CURLM_OK) {
      multiFailed = mc;
      break;
    }
  }
  curl_multi_remove_handle(Multi, Easy);
  curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, nullptr);

  if (cancelled) return Fail(ErrCancelled);
  if (multiFailed) return Fail(Error::Msg(where + ": " + lowerFirst(curl_multi_strerror(*multiFailed))));
  const CURLcode rc = done.value_or(CURLE_RECV_ERROR);
  if (rc != CURLE_OK) {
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
    // curl's own error buffer names the URL; only the code's text is used.
    if (const auto failure = transportFailureOf(rc)) {
      return Fail(Error::Msg(where + ": " + std::string(transportFailureText(*failure))));
    }
    return Fail(Error::Msg(where + ": " + lowerFirst(curl_easy_strerror(rc))));
  }
  if (!t.Started) curl_easy_getinfo(Easy, CURLINFO_RESPONSE_CODE, &t.Status);
  return {};
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

const std::string& Client::BaseURL() const { return impl_->BaseURL; }

Client New(std::string_view baseURL, std::string_view token) {
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  auto impl = std::make_unique<Client::Impl>();
  impl->BaseURL = std::string(baseURL);
  impl->Token = std::string(token);
  return Client(std::move(impl));
}

}  // namespace tw::cloudclient
