// Limits for a reference service's HTTPS server, so that no client can stall it or make it hold
// unbounded memory: an overall deadline for the TLS handshake and the request's headers (the server's
// own time-outs apply per read, so a client sending a byte now and then would hold a worker for ever),
// a cap on header bytes (431), a cap on open connections, more workers than the server's default and
// a listen backlog that does not drop connects under load. Paths with a NUL byte or a segment that
// starts with a dot are answered 404 (no service has one; a file server would cut the name short or
// serve hidden files).
//
//   auto guard = ServerGuard::install(*server, limits);   // before bind
//   server->bind_to_port(host, port);
//   guard->listening();                                    // after bind
//   ... server->listen_after_bind() on its thread ...
//   server->stop(); thread.join(); guard.reset();          // the guard goes after the server stopped
//
// The guard takes the server's pre- and post-routing handlers, its task queue, its socket options
// and the TLS context's info and message callbacks.
// Threading: install and listening before the server runs; the rest runs on the server's threads.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <memory>

namespace brivan::service {

struct ServerLimits {
  // From the first byte of the handshake to the end of the request's header block.
  double handshakeAndHeadersSeconds = 10;
  // For the request body, once the headers are in.
  double bodySeconds = 120;
  // For writing the answer and, on a kept-alive connection, for the next request's headers.
  double answerSeconds = 30;
  // Request line and headers above this many bytes are answered 431.
  size_t maxHeaderBytes = 32 * 1024;
  // A client that sends this much before its headers end is cut off (no answer can be read then).
  size_t maxBytesBeforeHeaders = 1024 * 1024;
  // Connections beyond this many (served and waiting) are closed at once.
  size_t maxConnections = 256;
  size_t workers = 64;
  int listenBacklog = 512;
};

class ServerGuard {
 public:
  static std::unique_ptr<ServerGuard> install(httplib::SSLServer& server, ServerLimits limits);
  ~ServerGuard();
  ServerGuard(const ServerGuard&) = delete;
  ServerGuard& operator=(const ServerGuard&) = delete;

  // Raises the listen backlog of the bound socket.
  void listening();

  struct Impl;

 private:
  ServerGuard() = default;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace brivan::service
