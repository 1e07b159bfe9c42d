#include "services/common/GuardedServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brivan::service {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// No service has a path with a NUL byte (a file name would end there) or a segment that starts
// with a dot (hidden files, and "." and ".." themselves).
bool plainPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (slash + 1 < path.size() && path[slash + 1] == '.') return false;
  return !path.empty() && path[0] != '.';
}

size_t headerBytes(const httplib::Request& req) {
  size_t n = req.method.size() + req.target.size() + req.version.size() + 4;
  for (const auto& [name, value] : req.headers) n += name.size() + value.size() + 4;
  return n;
}

bool startsWithName(const char* line, size_t length, const char* name) {
  size_t n = std::strlen(name);
  return length > n && line[n] == ':' && strncasecmp(line, name, n) == 0;
}

std::string trimmed(const char* p, size_t n) {
  while (n && (*p == ' ' || *p == '\t')) ++p, --n;
  while (n && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
  return std::string(p, n);
}

const char kPayloadTooLarge[] =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
    "payload too large";
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// The address and port of a socket's peer (getpeername) or its own end (getsockname); empty and 0 when
// neither an IPv4 nor an IPv6 socket.
template <typename Get>
void socketAddress(int fd, Get get, std::string& address, int& port) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  char text[INET6_ADDRSTRLEN] = {};
  port = 0;
  if (get(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    if (storage.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (storage.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
  }
  address = text;
}

}  // namespace

struct GuardedServer::Connection {
  enum class State { Handshake, Reading, Draining };
  int fd = -1;
  SSL* ssl = nullptr;
  std::string address;
  int port = 0;
  State state = State::Handshake;
  uint32_t interest = EPOLLIN;
  // Plain bytes received; the current request starts at `begin`.
  std::string in;
  size_t begin = 0;
  // Where the scan for the end of the headers goes on; where they end (0: not yet).
  size_t scanFrom = 0;
  size_t headersEnd = 0;
  // Where the request ends once that is known (0: not yet); where its chunked body's scan is.
  size_t end = 0;
  bool chunked = false;
  size_t chunkAt = 0;
  size_t chunkBytes = 0;
  size_t contentLength = 0;
  // Waiting for the next request on a kept connection (no byte of it yet).
  bool idle = false;
  Clock::time_point start;
  Clock::time_point deadline;
  size_t requestBytes = 0;
  size_t served = 0;
  // Where the worker's reads of the request are.
  size_t readAt = 0;

  // A new request starts with the bytes from `begin` on.
  void nextRequest(size_t at) {
    begin = at;
    scanFrom = at;
    headersEnd = 0;
    end = 0;
    chunked = false;
    chunkAt = 0;
    chunkBytes = 0;
    contentLength = 0;
  }
};

struct GuardedServer::Engine {
  GuardedServer& server;
  ServerLimits limits;
  std::atomic<bool> stopping{false};

  // Connections open, in all and per address.
  std::mutex countMutex;
  size_t open = 0;
  std::unordered_map<std::string, size_t> perAddress;

  struct Reactor {
    int epoll = -1;
    int wake = -1;
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> inbox;
    std::unordered_map<Connection*, std::unique_ptr<Connection>> connections;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Reactor>> reactors;
  size_t nextReactor = 0;

  std::mutex workMutex;
  std::condition_variable workReady;
  std::deque<std::pair<std::unique_ptr<Connection>, Reactor*>> work;
  std::vector<std::thread> workers;

  Engine(GuardedServer& s, ServerLimits l) : server(s), limits(l) {
    size_t io = std::max<size_t>(1, limits.ioThreads);
    for (size_t i = 0; i < io; ++i) {
      auto r = std::make_unique<Reactor>();
      r->epoll = ::epoll_create1(EPOLL_CLOEXEC);
      r->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;
      ::epoll_ctl(r->epoll, EPOLL_CTL_ADD, r->wake, &ev);
      reactors.push_back(std::move(r));
    }
    for (auto& r : reactors) r->thread = std::thread([this, reactor = r.get()] { run(*reactor); });
    for (size_t i = 0; i < std::max<size_t>(1, limits.workers); ++i) workers.emplace_back([this] { workLoop(); });
  }

  ~Engine() { stop(); }

  void stop() {
    if (stopping.exchange(true)) return;
    for (auto& r : reactors) wakeUp(*r);
    for (auto& r : reactors)
      if (r->thread.joinable()) r->thread.join();
    workReady.notify_all();
    for (auto& t : workers)
      if (t.joinable()) t.join();
    for (auto& [c, reactor] : work) close(std::move(c));
    work.clear();
    for (auto& r : reactors) {
      for (auto& c : r->inbox) close(std::move(c));
      r->inbox.clear();
      ::close(r->epoll);
      ::close(r->wake);
    }
  }

  static void wakeUp(Reactor& r) {
    uint64_t one = 1;
    (void)!::write(r.wake, &one, sizeof one);
  }

  // ---- accept --------------------------------------------------------------------------------

  void adopt(int fd) {
    std::string address;
    int port = 0;
    socketAddress(fd, ::getpeername, address, port);
    {
      std::lock_guard lock(countMutex);
      size_t& mine = perAddress[address];
      if (stopping || open >= limits.maxConnections || mine >= limits.maxConnectionsPerAddress) {
        if (mine == 0) perAddress.erase(address);
        ::close(fd);
        return;
      }
      ++open;
      ++mine;
    }
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int yes = 1;
    // Small answers go out at once (no 40 ms delayed-ACK stall).
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->address = std::move(address);
    c->port = port;
    c->ssl = SSL_new(server.ssl_context());
    c->start = Clock::now();
    c->deadline = c->start + seconds(limits.requestSeconds);
    if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1) {
      close(std::move(c));
      return;
    }
    SSL_set_accept_state(c->ssl);
    SSL_set_mode(c->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    Reactor& r = *reactors[nextReactor++ % reactors.size()];
    hand(r, std::move(c));
  }

  void hand(Reactor& r, std::unique_ptr<Connection> c) {
    {
      std::lock_guard lock(r.mutex);
      r.inbox.push_back(std::move(c));
    }
    wakeUp(r);
  }

  void close(std::unique_ptr<Connection> c) {
    if (!c) return;
    if (c->ssl) {
      if (SSL_is_init_finished(c->ssl)) {
        ERR_clear_error();
        SSL_shutdown(c->ssl);  // one try at a close_notify; the socket is non-blocking
      }
      SSL_free(c->ssl);
    }
    if (c->fd >= 0) ::close(c->fd);
    std::lock_guard lock(countMutex);
    --open;
    auto it = perAddress.find(c->address);
    if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
  }

  // ---- waiting for requests ------------------------------------------------------------------

  void run(Reactor& r) {
    epoll_event events[64];
    auto lastScan = Clock::now();
    while (!stopping) {
      int n = ::epoll_wait(r.epoll, events, 64, 50);
      std::vector<std::unique_ptr<Connection>> arrived;
      {
        std::lock_guard lock(r.mutex);
        arrived.swap(r.inbox);
      }
      for (auto& c : arrived) {
        Connection* raw = c.get();
        epoll_event ev{};
        ev.events = raw->interest;
        ev.data.ptr = raw;
        if (::epoll_ctl(r.epoll, EPOLL_CTL_ADD, raw->fd, &ev) != 0) {
          close(std::move(c));
          continue;
        }
        r.connections.emplace(raw, std::move(c));
        // Bytes of a next request may be here already (a client that sends ahead).
        if (raw->state == Connection::State::Reading && raw->in.size() > raw->begin) examine(r, *raw);
      }
      for (int i = 0; i < n; ++i) {
        if (!events[i].data.ptr) {
          uint64_t count;
          (void)!::read(r.wake, &count, sizeof count);
          continue;
        }
        auto* c = static_cast<Connection*>(events[i].data.ptr);
        if (r.connections.count(c)) progress(r, *c);
      }
      auto now = Clock::now();
      if (now - lastScan >= std::chrono::milliseconds(50)) {
        lastScan = now;
        std::vector<Connection*> late;
        for (auto& [raw, c] : r.connections)
          if (c->deadline <= now) late.push_back(raw);
        for (Connection* c : late) drop(r, *c);
      }
    }
    for (auto& [raw, c] : r.connections) close(std::move(c));
    r.connections.clear();
  }

  void drop(Reactor& r, Connection& c) {
    auto it = r.connections.find(&c);
    if (it == r.connections.end()) return;
    ::epoll_ctl(r.epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    auto owned = std::move(it->second);
    r.connections.erase(it);
    close(std::move(owned));
  }

  void want(Reactor& r, Connection& c, uint32_t interest) {
    if (c.interest == interest) return;
    c.interest = interest;
    epoll_event ev{};
    ev.events = interest;
    ev.data.ptr = &c;
    ::epoll_ctl(r.epoll, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // What an OpenSSL call that did not succeed asks for: true to wait (the interest set), false
  // when the connection is over.
  bool waitFor(Reactor& r, Connection& c, int result) {
    switch (SSL_get_error(c.ssl, result)) {
      case SSL_ERROR_WANT_READ: want(r, c, EPOLLIN); return true;
      case SSL_ERROR_WANT_WRITE: want(r, c, EPOLLOUT); return true;
      default: return false;
    }
  }

  void progress(Reactor& r, Connection& c) {
    ERR_clear_error();
    if (c.state == Connection::State::Handshake) {
      int done = SSL_do_handshake(c.ssl);
      if (done != 1) {
        if (!waitFor(r, c, done)) drop(r, c);
        return;
      }
      c.state = Connection::State::Reading;
      want(r, c, EPOLLIN);
    }
    char buffer[16384];
    for (int reads = 0; reads < 64; ++reads) {
      int got = SSL_read(c.ssl, buffer, sizeof buffer);
      if (got <= 0) {
        if (!waitFor(r, c, got)) return drop(r, c);
        break;
      }
      if (c.state == Connection::State::Draining) continue;
      if (c.idle) {
        c.idle = false;
        c.start = Clock::now();
        c.requestBytes = 0;
      }
      c.in.append(buffer, static_cast<size_t>(got));
      c.requestBytes += static_cast<size_t>(got);
      double allowed = limits.requestSeconds + static_cast<double>(c.requestBytes) / limits.minBytesPerSecond;
      c.deadline = c.start + seconds(std::min(allowed, limits.requestMaxSeconds));
    }
    if (c.state == Connection::State::Reading) examine(r, c);
  }

  // A request that is not whole yet is acknowledged at once: a client that holds back its next
  // small write until then (Nagle's rule) would otherwise wait for the delayed acknowledgement.
  static void acknowledge(Connection& c) {
    int yes = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
  }

  // Whether the request from c.begin is there in full; if so, it goes to a worker.
  void examine(Reactor& r, Connection& c) {
    if (!c.headersEnd) {
      size_t at = c.in.find("\r\n\r\n", c.scanFrom);
      if (at == std::string::npos) {
        if (c.in.size() - c.begin > limits.maxBytesBeforeHeaders) return drop(r, c);
        c.scanFrom = std::max(c.begin, c.in.size() >= 3 ? c.in.size() - 3 : 0);
        return acknowledge(c);
      }
      c.headersEnd = at + 4;
      if (!readHeaders(r, c)) return;
    }
    if (c.chunked && !scanChunks(c)) return acknowledge(c);
    if (!c.chunked && c.in.size() < c.headersEnd + c.contentLength) return acknowledge(c);
    if (!c.chunked) c.end = c.headersEnd + c.contentLength;
    if (c.end - c.headersEnd > server.payload_max_length_) return refuseLarge(r, c);
    auto it = r.connections.find(&c);
    ::epoll_ctl(r.epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    auto owned = std::move(it->second);
    r.connections.erase(it);
    {
      std::lock_guard lock(workMutex);
      work.emplace_back(std::move(owned), &r);
    }
    workReady.notify_one();
  }

  // The few header fields that say where the request ends. False when the connection is done with.
  bool readHeaders(Reactor& r, Connection& c) {
    size_t line = c.in.find("\r\n", c.begin) + 2;  // past the request line
    bool expectContinue = false;
    size_t expectAt = 0;
    bool lengthGiven = false;
    while (line < c.headersEnd - 2) {
      size_t next = c.in.find("\r\n", line);
      const char* p = c.in.data() + line;
      size_t n = next - line;
      auto value = [&](const char* name) { return trimmed(p + std::strlen(name) + 1, n - std::strlen(name) - 1); };
      if (startsWithName(p, n, "Content-Length") && !lengthGiven) {
        std::string v = value("Content-Length");
        if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) {
          drop(r, c);
          return false;
        }
        c.contentLength = std::stoull(v);
        lengthGiven = true;
      } else if (startsWithName(p, n, "Transfer-Encoding")) {
        c.chunked = strcasecmp(value("Transfer-Encoding").c_str(), "chunked") == 0;
      } else if (startsWithName(p, n, "Expect")) {
        expectContinue = strcasecmp(value("Expect").c_str(), "100-continue") == 0;
        expectAt = line;
      }
      line = next + 2;
    }
    if (c.chunked) {
      c.contentLength = 0;
      c.chunkAt = c.headersEnd;
    }
    if (!c.chunked && c.contentLength > server.payload_max_length_) {
      refuseLarge(r, c);
      return false;
    }
    if (expectContinue) {
      // The client waits for this before it sends the body; the worker that answers must not send
      // it again, so the field is renamed (same length) in the bytes it will read.
      c.in.replace(expectAt, 6, "Xxpect");
      if (c.in.size() < c.headersEnd + c.contentLength || c.chunked) {
        ERR_clear_error();
        if (SSL_write(c.ssl, kContinue, sizeof kContinue - 1) <= 0) {
          drop(r, c);
          return false;
        }
      }
    }
    if (c.contentLength) c.in.reserve(c.headersEnd + c.contentLength);
    return true;
  }

  // Whether the chunked body is complete (c.end set then).
  bool scanChunks(Connection& c) {
    for (;;) {
      size_t eol = c.in.find("\r\n", c.chunkAt);
      if (eol == std::string::npos) return false;
      std::string size = c.in.substr(c.chunkAt, std::min<size_t>(eol - c.chunkAt, 32));
      char* stop = nullptr;
      unsigned long long n = std::strtoull(size.c_str(), &stop, 16);
      if (stop == size.c_str()) {
        c.end = c.in.size();  // malformed: the worker answers it
        return true;
      }
      if (n == 0) {
        // Trailer fields, up to an empty line.
        size_t last = c.in.find("\r\n\r\n", eol);
        if (c.in.compare(eol, 4, "\r\n\r\n") == 0) last = eol;
        if (last == std::string::npos) return false;
        c.end = last + 4;
        return true;
      }
      c.chunkBytes += n;
      if (c.chunkBytes > server.payload_max_length_) {
        c.end = c.in.size();
        return true;  // refused as too large by the caller
      }
      if (c.in.size() < eol + 2 + n + 2) return false;
      c.chunkAt = eol + 2 + n + 2;
    }
  }

  // Too large: 413 at once, and what the client still sends is read and dropped until it goes or
  // its time is up (closing with bytes unread would reset the connection before it reads the answer).
  void refuseLarge(Reactor& r, Connection& c) {
    ERR_clear_error();
    if (SSL_write(c.ssl, kPayloadTooLarge, sizeof kPayloadTooLarge - 1) <= 0) return drop(r, c);
    c.state = Connection::State::Draining;
    c.in.clear();
    c.in.shrink_to_fit();
    c.deadline = std::min(c.deadline, Clock::now() + seconds(limits.requestSeconds));
  }

  // ---- running requests ----------------------------------------------------------------------

  void workLoop() {
    for (;;) {
      std::unique_ptr<Connection> c;
      Reactor* home = nullptr;
      {
        std::unique_lock lock(workMutex);
        workReady.wait(lock, [this] { return stopping || !work.empty(); });
        if (work.empty()) return;
        c = std::move(work.front().first);
        home = work.front().second;
        work.pop_front();
      }
      size_t bytes = c->end - c->begin;
      bool keep = server.serve(*c) && !stopping;
      if (!keep) {
        close(std::move(c));
        if (bytes >= limits.trimAfterBytes) malloc_trim(0);
        continue;
      }
      // The connection waits for its next request, with what the client sent ahead of it. After a
      // large one the buffer goes too, and the allocator gives its free memory back.
      if (bytes >= limits.trimAfterBytes || c->in.capacity() > 64 * 1024) c->in = c->in.substr(c->end);
      else c->in.erase(0, c->end);
      if (bytes >= limits.trimAfterBytes) malloc_trim(0);
      c->nextRequest(0);
      c->idle = c->in.empty();
      c->start = Clock::now();
      c->requestBytes = c->in.size();
      c->deadline = c->start + seconds(c->idle ? static_cast<double>(server.keep_alive_timeout_sec_) : limits.requestSeconds);
      c->interest = EPOLLIN;
      hand(*home, std::move(c));
    }
  }
};

namespace {

// One whole request to the library's request parser, and its answer back to the client.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(GuardedServer::Connection& c, const std::atomic<bool>& stopping, Clock::time_point deadline)
      : m_c(c), m_stopping(stopping), m_deadline(deadline) {}

  bool is_readable() const override { return m_c.readAt < m_c.end; }
  bool is_writable() const override { return !m_broken; }

  // Only the request's own bytes: it is whole, so nothing waits on the client here.
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, m_c.end - m_c.readAt);
    std::memcpy(ptr, m_c.in.data() + m_c.readAt, n);
    m_c.readAt += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (m_broken) return -1;
    if (size == 0) return 0;
    for (;;) {
      ERR_clear_error();
      int n = SSL_write(m_c.ssl, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (n > 0) return n;
      int error = SSL_get_error(m_c.ssl, n);
      short events = error == SSL_ERROR_WANT_WRITE ? POLLOUT : error == SSL_ERROR_WANT_READ ? POLLIN : 0;
      if (!events || m_stopping || Clock::now() >= m_deadline) {
        m_broken = true;
        return -1;
      }
      pollfd p{m_c.fd, events, 0};
      ::poll(&p, 1, 100);
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = m_c.address;
    port = m_c.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    socketAddress(m_c.fd, ::getsockname, ip, port);
  }
  socket_t socket() const override { return m_c.fd; }

  bool broken() const { return m_broken; }

 private:
  GuardedServer::Connection& m_c;
  const std::atomic<bool>& m_stopping;
  Clock::time_point m_deadline;
  bool m_broken = false;
};

// The accept loop's task queue: each accepted socket is handed on at once, on the accept thread,
// so that refusing one costs nothing and no connection waits in a queue for a worker.
class HandOver final : public httplib::TaskQueue {
 public:
  explicit HandOver(std::function<void()> onShutdown) : m_onShutdown(std::move(onShutdown)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {
    if (m_onShutdown) std::exchange(m_onShutdown, nullptr)();
  }

 private:
  std::function<void()> m_onShutdown;
};

}  // namespace

GuardedServer::GuardedServer(const std::string& certificateFile, const std::string& privateKeyFile,
                             const std::string& clientCAFile, ServerLimits limits)
    : httplib::SSLServer(certificateFile.c_str(), privateKeyFile.c_str(),
                         clientCAFile.empty() ? nullptr : clientCAFile.c_str()),
      m_limits(limits) {}

std::unique_ptr<GuardedServer> GuardedServer::create(const std::string& certificateFile,
                                                     const std::string& privateKeyFile,
                                                     const std::string& clientCAFile, ServerLimits limits) {
  // Request bodies of megabytes, read on one thread and parsed on another, would otherwise stay in
  // the allocator's per-thread heaps after they are freed (its threshold for giving such blocks
  // their own mapping rises with every large block freed, up to 32 MB): a fixed threshold sends
  // every block from a megabyte up back to the system when it is freed.
  static std::once_flag allocator;
  std::call_once(allocator, [] { mallopt(M_MMAP_THRESHOLD, 1024 * 1024); });
  std::unique_ptr<GuardedServer> server(new GuardedServer(certificateFile, privateKeyFile, clientCAFile, limits));
  GuardedServer* s = server.get();  // the accept loop runs within the server's life
  server->new_task_queue = [s] {
    s->m_engine = std::make_unique<Engine>(*s, s->m_limits);
    return new HandOver([s] { s->m_engine->stop(); });
  };
  server->set_socket_options([s](socket_t sock) {
    int yes = 1;
    // NOTE: not SO_REUSEPORT (the library's default): a second server could then bind the same address.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    s->m_listenSocket = sock;
  });
  server->set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
    if (!plainPath(req.path)) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (headerBytes(req) > s->m_limits.maxHeaderBytes) {
      res.status = 431;
      res.set_header("Connection", "close");
      res.set_content("request header fields too large", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  return server;
}

GuardedServer::~GuardedServer() {
  if (m_engine) m_engine->stop();
}

void GuardedServer::listening() {
  if (m_listenSocket >= 0) ::listen(m_listenSocket, m_limits.listenBacklog);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  if (m_engine) m_engine->adopt(sock);
  else ::close(sock);
  return true;
}

bool GuardedServer::serve(Connection& c) {
  RequestStream stream(c, m_engine->stopping, Clock::now() + seconds(m_limits.answerSeconds));
  c.readAt = c.begin;
  bool lastOne = c.served + 1 >= keep_alive_max_count_;
  bool closed = false;
  bool answered = process_request(stream, lastOne, closed, [&](httplib::Request& req) { req.ssl = c.ssl; });
  ++c.served;
  return answered && !closed && !lastOne && !stream.broken();
}

}  // namespace brivan::service
