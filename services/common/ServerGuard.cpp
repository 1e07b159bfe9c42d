#include "services/common/ServerGuard.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace brivan::service {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Set on a worker while it runs a connection that is over the cap: its handshake is cut at once.
thread_local bool t_overCap = false;

void freeConnection(void* parent, void* ptr, CRYPTO_EX_DATA*, int, long, void*);

int sslIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeConnection);
  return index;
}

int contextIndex() {
  static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

struct ServerGuard::Impl {
  ServerLimits limits;
  httplib::SSLServer* server = nullptr;
  int listenSocket = -1;

  // Connections by their TLS object, from the handshake's start until the object is freed (which
  // comes before its socket is closed, so a socket shut down here is still that connection's).
  struct Connection {
    int fd = -1;
    Clock::time_point deadline;
    bool timed = true;
    bool headersDone = false;
    size_t bytesIn = 0;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::map<const SSL*, Connection> connections;
  bool stopping = false;
  std::thread watchdog;
  std::atomic<size_t> open{0};

  // Ends a connection whose socket belongs to the server: the socket is shut down (which wakes a
  // worker waiting on it) and its descriptor made to stand for /dev/null, so the worker reads an end
  // at once and the socket itself goes (a shut-down socket would go on taking data), while the
  // descriptor stays the server's to close.
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  void cut(int fd) {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    if (devNull >= 0) ::dup3(devNull, fd, O_CLOEXEC);
  }

  void arm(const SSL* ssl, double seconds, bool headersDone) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = connections.find(ssl);
    if (it == connections.end()) return;
    it->second.deadline = after(seconds);
    it->second.timed = true;
    it->second.headersDone = headersDone;
    if (!headersDone) it->second.bytesIn = 0;
    changed.notify_all();
  }

  void started(SSL* ssl) {
    int fd = SSL_get_fd(ssl);
    if (t_overCap) {
      cut(fd);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (connections.count(ssl)) return;  // a later handshake message of the same connection
    SSL_set_ex_data(ssl, sslIndex(), this);
    connections[ssl] = Connection{fd, after(limits.handshakeAndHeadersSeconds), true, false, 0};
    changed.notify_all();
  }

  void received(const SSL* ssl, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = connections.find(ssl);
    if (it == connections.end() || it->second.headersDone) return;
    it->second.bytesIn += bytes;
    if (it->second.bytesIn > limits.maxBytesBeforeHeaders) cut(it->second.fd);
  }

  void forget(const SSL* ssl) {
    std::lock_guard<std::mutex> lock(mutex);
    connections.erase(ssl);
  }

  void watch() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      auto next = Clock::now() + std::chrono::seconds(1);
      auto now = Clock::now();
      for (auto& [ssl, c] : connections) {
        if (!c.timed) continue;
        if (c.deadline <= now) {
          cut(c.fd);
          c.timed = false;
        } else if (c.deadline < next) {
          next = c.deadline;
        }
      }
      changed.wait_until(lock, next);
    }
  }

  // The server's workers; a connection over the cap is still handed to a worker (only the server
  // can close its socket), which cuts its handshake at once.
  class Pool : public httplib::TaskQueue {
   public:
    explicit Pool(Impl& guard) : m_guard(guard) {
      for (size_t i = 0; i < guard.limits.workers; ++i) m_threads.emplace_back([this] { work(); });
    }
    ~Pool() override { shutdown(); }
    void enqueue(std::function<void()> fn) override {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool overCap = m_guard.open.load() >= m_guard.limits.maxConnections;
        if (!overCap) ++m_guard.open;
        m_jobs.push_back({std::move(fn), overCap});
      }
      m_ready.notify_one();
    }
    void shutdown() override {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_shutdown) return;
        m_shutdown = true;
      }
      m_ready.notify_all();
      for (auto& t : m_threads) t.join();
    }

   private:
    struct Job {
      std::function<void()> fn;
      bool overCap;
    };
    void work() {
      for (;;) {
        Job job;
        {
          std::unique_lock<std::mutex> lock(m_mutex);
          m_ready.wait(lock, [this] { return m_shutdown || !m_jobs.empty(); });
          if (m_jobs.empty()) return;  // shut down with nothing left to close
          job = std::move(m_jobs.front());
          m_jobs.pop_front();
        }
        t_overCap = job.overCap;
        job.fn();
        t_overCap = false;
        if (!job.overCap) --m_guard.open;
      }
    }
    Impl& m_guard;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Job> m_jobs;
    std::vector<std::thread> m_threads;
    bool m_shutdown = false;
  };
};

namespace {

void freeConnection(void* parent, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  if (ptr) static_cast<ServerGuard::Impl*>(ptr)->forget(static_cast<const SSL*>(parent));
}

ServerGuard::Impl* guardOf(const SSL* ssl) {
  return static_cast<ServerGuard::Impl*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
}

void onInfo(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_START)) return;
  if (auto* guard = guardOf(ssl)) guard->started(const_cast<SSL*>(ssl));
}

void onMessage(int writing, int, int contentType, const void* buf, size_t len, SSL* ssl, void*) {
  // Every record read passes here with its 5-byte header, which carries the record's length.
  if (writing || contentType != SSL3_RT_HEADER || len < 5) return;
  const auto* header = static_cast<const unsigned char*>(buf);
  if (auto* guard = guardOf(ssl)) guard->received(ssl, 5 + ((size_t(header[3]) << 8) | header[4]));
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

}  // namespace

std::unique_ptr<ServerGuard> ServerGuard::install(httplib::SSLServer& server, ServerLimits limits) {
  std::unique_ptr<ServerGuard> guard(new ServerGuard());
  guard->m_impl = std::make_unique<Impl>();
  Impl* d = guard->m_impl.get();  // the server's threads end before the guard goes
  d->limits = limits;
  d->server = &server;
  SSL_CTX* ctx = server.ssl_context();
  SSL_CTX_set_ex_data(ctx, contextIndex(), d);
  SSL_CTX_set_info_callback(ctx, onInfo);
  SSL_CTX_set_msg_callback(ctx, onMessage);
  server.new_task_queue = [d] { return new Impl::Pool(*d); };
  server.set_socket_options([d](socket_t sock) {
    int yes = 1;
    // NOTE: not SO_REUSEPORT (the library's default): a second server could then bind the same address.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    d->listenSocket = sock;
  });
  server.set_pre_routing_handler([d](const httplib::Request& req, httplib::Response& res) {
    d->arm(req.ssl, d->limits.bodySeconds, true);
    if (!plainPath(req.path)) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (headerBytes(req) > d->limits.maxHeaderBytes) {
      res.status = 431;
      res.set_header("Connection", "close");
      res.set_content("request header fields too large", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_post_routing_handler([d](const httplib::Request& req, httplib::Response&) {
    d->arm(req.ssl, d->limits.answerSeconds, false);
  });
  d->watchdog = std::thread([d] { d->watch(); });
  return guard;
}

void ServerGuard::listening() {
  if (m_impl->listenSocket >= 0) ::listen(m_impl->listenSocket, m_impl->limits.listenBacklog);
}

ServerGuard::~ServerGuard() {
  {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->stopping = true;
  }
  m_impl->changed.notify_all();
  if (m_impl->watchdog.joinable()) m_impl->watchdog.join();
  if (m_impl->devNull >= 0) ::close(m_impl->devNull);
  SSL_CTX_set_ex_data(m_impl->server->ssl_context(), contextIndex(), nullptr);
}

}  // namespace brivan::service
