// The HTTP server's limits and time-outs.
#pragma once

#include <chrono>
#include <cstddef>

namespace tw::server {

struct HttpOptions {
  std::size_t MaxHeaderBytes = 64 * 1024;
  // Header lines in one head; more is answered 431. A phone sends about
  // ten, a browser about twenty; each line costs the parser an allocation.
  std::size_t MaxHeaderFields = 100;
  // From the first byte of a request, its whole head, and its body until
  // the handler vouches for the caller (MarkAuthenticated), must arrive in
  // this time. A pairing body is a few hundred bytes; a phone on a slow
  // network sends it in well under a second.
  std::chrono::milliseconds RequestTimeout{std::chrono::seconds(10)};
  // A connection with no request begun (new, or kept alive after a reply)
  // is closed after this time.
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(30)};
  // A body read fails when no byte of the body arrives for this long; a
  // slow sender that keeps sending is never cut off.
  std::chrono::milliseconds BodyTimeout{std::chrono::seconds(60)};
  // A reply must be taken by the client within this time.
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(30)};
  // Connections open at once: in all, from one client address, the part of
  // the total that only the owner at 127.0.0.1 (the desktop app, the admin
  // page) may take, and the part that only known clients or the owner may
  // take.
  std::size_t MaxConnections = 512;
  std::size_t MaxConnectionsPerClient = 32;
  std::size_t LoopbackReserve = 64;
  std::size_t KnownClientReserve = 32;
  // Shutdown: after its deadline every socket is shut and the handlers
  // still running get this long to return; then Shutdown returns anyway.
  std::chrono::milliseconds StopGrace{std::chrono::seconds(2)};
};

}  // namespace tw::server
