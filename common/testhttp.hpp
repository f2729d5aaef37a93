// Tests only: a minimal blocking HTTP/1.1 client over loopback TCP that
// sends raw requests and reads one response at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace tw::testing {

struct HttpResponse {
  int Status = 0;  // 0: no response (connection closed or timed out)
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  std::string Header(const std::string& name) const {
    const auto it = Headers.find(name);
    return it == Headers.end() ? "" : it->second;
  }
};

class HttpClient {
 public:
  // source, when given, is the local address to connect from (another
  // address of 127.0.0.0/8 stands in for another host on the network).
  explicit HttpClient(int port, const char* host = "127.0.0.1", const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host, &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~HttpClient() { ::close(fd_); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool Connected() const { return connected_; }
  int FD() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one response (Content-Length framed, or up to close).
  HttpResponse Read(int timeoutMs = 10000) {
    HttpResponse r;
    std::size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeoutMs)) return r;
    }
    const std::string head = buf_.substr(0, headEnd);
    buf_.erase(0, headEnd + 4);
    std::size_t pos = head.find("\r\n");
    const std::string statusLine = head.substr(0, pos);
    r.Status = std::atoi(statusLine.substr(9, 3).c_str());
    while (pos != std::string::npos) {
      const std::size_t next = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.Headers[name] = std::string(TrimSpace(line.substr(colon + 1)));
      }
      pos = next;
    }
    if (r.Status == 100) return r;
    if (r.Headers.contains("content-length")) {
      const std::size_t len = std::strtoull(r.Headers["content-length"].c_str(), nullptr, 10);
      while (buf_.size() < len) {
        if (!fill(timeoutMs)) break;
      }
      r.Body = buf_.substr(0, len);
      buf_.erase(0, std::min(len, buf_.size()));
    } else {
      while (fill(timeoutMs)) {
      }
      r.Body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // True when the server closed the connection (reads EOF) within timeoutMs.
  bool ClosedByPeer(int timeoutMs) {
    while (fill(timeoutMs)) {
    }
    return eof_;
  }

  HttpResponse RoundTrip(std::string_view request, int timeoutMs = 10000) {
    if (!Send(request)) return {};
    return Read(timeoutMs);
  }

 private:
  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// "METHOD path HTTP/1.1" with Host, the given extra header lines and body.
inline std::string HTTPRequest(std::string_view method, std::string_view path, std::string_view body = "",
                               std::string_view extraHeaders = "", std::string_view host = "127.0.0.1") {
  std::string r;
  r.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  r.append(extraHeaders);
  if (!body.empty() || method == "POST") r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  r.append("\r\n").append(body);
  return r;
}

}  // namespace tw::testing
