// The HTTPS server of the reference services: cpp-httplib's routing and answers, with connections
// run so that no client can stall the service or make it hold unbounded memory.
//
// A connection is refused at accept when the service already has `maxConnections`, or
// `maxConnectionsPerAddress` from the same address. Until a request has arrived whole (handshake,
// headers and body), its connection waits in a few I/O threads and holds no worker; the workers
// only run requests that are there in full, so slow clients cannot take them all. Each request's
// time (handshake, headers and body) is bounded: `requestSeconds`, plus the time its bytes take at
// `minBytesPerSecond`, and never more than `requestMaxSeconds`. Request lines and headers above
// `maxHeaderBytes` are answered 431; paths with a NUL byte or a segment that starts with a dot 404
// (no service has one; a file server would cut the name short or serve hidden files); bodies above
// the payload limit 413 without being read. After a large request the allocator gives its free
// memory back to the system.
//
//   auto server = GuardedServer::create(cert, key, clientCA, limits);  // clientCA "": none asked for
//   server->Post(...);
//   server->bind_to_port(host, port);
//   server->listening();                                     // after bind
//   ... server->listen_after_bind() on its thread ...
//   server->stop(); thread.join();
//
// The server takes its task queue, its socket options and its pre-routing handler.
// Threading: set up before it runs; requests run on its worker threads.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <memory>
#include <string>

namespace brivan::service {

struct ServerLimits {
  // What a request (its handshake, headers and body) may take at the least…
  double requestSeconds = 10;
  // …plus the time its bytes take at this rate…
  double minBytesPerSecond = 16 * 1024;
  // …and never more than this.
  double requestMaxSeconds = 120;
  // For writing the answer.
  double answerSeconds = 30;
  // Request line and headers above this many bytes are answered 431.
  size_t maxHeaderBytes = 32 * 1024;
  // A client that sends this much before its headers end is cut off (no answer can be read then).
  size_t maxBytesBeforeHeaders = 1024 * 1024;
  // Connections beyond these are closed as they are accepted.
  size_t maxConnections = 1024;
  size_t maxConnectionsPerAddress = 128;
  // Threads that run whole requests, and threads that wait for requests to arrive.
  size_t workers = 64;
  size_t ioThreads = 4;
  int listenBacklog = 512;
  // After a request with at least this many bytes the allocator's free memory goes back.
  size_t trimAfterBytes = 1024 * 1024;
};

class GuardedServer final : public httplib::SSLServer {
 public:
  // `clientCAFile` empty: no client certificate is asked for. Check is_valid() before use.
  static std::unique_ptr<GuardedServer> create(const std::string& certificateFile, const std::string& privateKeyFile,
                                               const std::string& clientCAFile, ServerLimits limits);
  ~GuardedServer() override;

  // Raises the listen backlog of the bound socket.
  void listening();

  struct Engine;
  struct Connection;

 private:
  GuardedServer(const std::string& certificateFile, const std::string& privateKeyFile, const std::string& clientCAFile,
                ServerLimits limits);
  // Called by the accept loop with each accepted socket: the connection is handed to the engine.
  bool process_and_close_socket(socket_t sock) override;
  // Runs one whole request of the connection (on a worker); false when the connection is to close.
  bool serve(Connection& connection);

  ServerLimits m_limits;
  int m_listenSocket = -1;
  std::unique_ptr<Engine> m_engine;
};

}  // namespace brivan::service
