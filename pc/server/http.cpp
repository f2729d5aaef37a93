// The HTTP server itself: the accept loop, handing each admitted socket to
// a Connection on its own thread, and the shutdown under a deadline. Serve
// runs on the caller's thread; Shutdown may be called from any other.
#include "pc/server/http.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "pc/server/connection.hpp"

namespace tw::server {

namespace {

// A connection's thread runs a handler: JSON, SQLite, hashing and the file
// writes of an upload, none deeply recursive (the JSON decoder keeps its own
// stack). Hundreds of connections each touch only the top of their stack,
// but a small reservation keeps freed and cached stacks small too.
// Sanitizers need several times the stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kConnectionStack = 4u << 20;
#else
constexpr std::size_t kConnectionStack = 512u << 10;
#endif

// Starts fn on a detached thread with the connection stack; false when no
// thread could be made.
bool startDetached(std::function<void()> fn) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, kConnectionStack);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::function<void()>(std::move(fn));
  pthread_t t;
  const int rc = ::pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        const std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      arg);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) delete arg;
  return rc == 0;
}

}  // namespace

HttpServer::HttpServer(int listenFd, Handler handler, HttpOptions options)
    : listenFd_(listenFd),
      wakeFd_(::eventfd(0, EFD_CLOEXEC)),
      handler_(std::move(handler)),
      options_(options),
      limits_(options_) {}

HttpServer::~HttpServer() {
  // Nothing is left to report a request cut off to.
  if (!closing_) std::ignore = Shutdown(std::chrono::steady_clock::now());
  {
    // The connection threads use this server: it outlives them. (An owner
    // that cannot wait ends the process instead, see Shutdown.)
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return conns_.empty(); });
  }
  ::close(wakeFd_);
  ::close(listenFd_);
}

void HttpServer::connectionDone(Connection* c) {
  std::lock_guard lock(mu_);
  limits_.Release(c->IP(), c->Admitted());
  std::erase_if(conns_, [c](const auto& p) { return p.get() == c; });
  cv_.notify_all();
}

void HttpServer::rememberClient(const std::string& ip) {
  std::lock_guard lock(mu_);
  limits_.Remember(ip, std::chrono::steady_clock::now());
}

void HttpServer::startConnection(int fd, const sockaddr_storage& sa) {
  std::shared_ptr<Connection> conn;
  try {
    conn = std::make_shared<Connection>(*this, fd, sa);
  } catch (...) {
    detail::refuseNow(fd);
    ::close(fd);
    return;
  }
  // From here the connection owns the socket and closes it when it goes.
  bool admitted = false;
  try {
    std::lock_guard lock(mu_);
    if (closing_) return;
    conn->SetAdmitted(limits_.Classify(conn->IP(), std::chrono::steady_clock::now()));
    admitted = limits_.Admit(conn->IP(), conn->Admitted());
    if (admitted) conns_.push_back(conn);
  } catch (...) {
    if (admitted) {
      std::lock_guard lock(mu_);
      limits_.Release(conn->IP(), conn->Admitted());
    }
    admitted = false;
  }
  if (!admitted) {
    conn->Refuse();
    return;
  }
  bool started = false;
  try {
    started = startDetached([this, conn] {
      conn->Run();
      connectionDone(conn.get());
    });
  } catch (...) {
  }
  if (!started) {
    // No thread for it (the system's limit on threads or memory): the client
    // is told to come back later, and the server goes on.
    connectionDone(conn.get());
    conn->Refuse();
  }
}

Status HttpServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (closing_) return Fail(ErrServerClosed);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("poll", "listener", errno));
    }
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents & (POLLERR | POLLNVAL)) return Fail(Error::Msg("accept: listener failed"));
      continue;
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors for now: wait a little, as a busy server must.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return Fail(Error::Sys("accept", "tcp", errno));
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    startConnection(fd, sa);
  }
}

Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  closing_ = true;
  // Handlers waiting for something (an upload slot) give up now.
  shutdown_.Cancel();
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(wakeFd_, &one, sizeof one);
  // Stop listening at once: new connections are refused from here on. The
  // descriptor itself is closed with the server.
  ::shutdown(listenFd_, SHUT_RDWR);
  std::unique_lock lock(mu_);
  for (const auto& c : conns_) c->CloseIfIdle();
  const bool finished = cv_.wait_until(lock, deadline, [this] { return conns_.empty(); });
  if (finished) return {};
  for (const auto& c : conns_) c->ForceClose();
  // Shut sockets make every blocked read and write return at once, and
  // waiting handlers have been cancelled; a handler stuck elsewhere (a disk
  // that does not answer) is not waited for beyond the grace.
  if (!cv_.wait_for(lock, options_.StopGrace, [this] { return conns_.empty(); })) return Fail(ErrHandlersStuck);
  return Fail(Error::Msg("context deadline exceeded"));
}

}  // namespace tw::server
