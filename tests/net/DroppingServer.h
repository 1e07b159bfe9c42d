// An HTTP(S) server that keeps connections alive and closes a reused connection after reading its
// request, without answering: what a server does when its idle connection times out just as the
// client reuses it. Every request it reads is counted, so a test sees whether a client sent one twice.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

class DroppingServer {
 public:
  // With a certificate and key (PEM files) the server speaks TLS.
  DroppingServer(std::string certFile = "", std::string keyFile = "") {
    // Writing to a connection the client has closed must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    if (!certFile.empty()) {
      m_ctx = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_chain_file(m_ctx, certFile.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(m_ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
        m_broken = true;
      }
    }
  }
  ~DroppingServer() {
    stop();
    if (m_ctx) SSL_CTX_free(m_ctx);
  }

  // Listens on address:port (port 0: any free port). False when the address is taken.
  bool start(const std::string& address, int port = 0) {
    if (m_broken) return false;
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(m_fd, 16) != 0) {
      close(m_fd);
      m_fd = -1;
      return false;
    }
    socklen_t len = sizeof sa;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(sa.sin_port);
    m_thread = std::thread([this] { acceptLoop(); });
    return true;
  }
  void stop() {
    m_stopping = true;
    if (m_thread.joinable()) m_thread.join();
    for (auto& t : m_connections)
      if (t.joinable()) t.join();
    m_connections.clear();
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

  int port() const { return m_port; }
  // Requests read so far (a dropped one counts: it reached the server).
  int requests() const { return m_requests.load(); }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bodies;
  }
  // The body of every answer.
  void setAnswer(std::string body) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answer = std::move(body);
  }

 private:
  struct Stream {
    int fd = -1;
    SSL* ssl = nullptr;
    int read(char* buf, int n) {
      if (ssl) return SSL_read(ssl, buf, n);
      return static_cast<int>(::recv(fd, buf, static_cast<size_t>(n), 0));
    }
    bool write(const std::string& s) {
      if (ssl) return SSL_write(ssl, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
      return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    void close() {
      if (ssl) {
        SSL_free(ssl);
        ssl = nullptr;
      }
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };

  void acceptLoop() {
    while (!m_stopping) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept(m_fd, nullptr, nullptr);
      if (fd < 0) continue;
      m_connections.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads what comes next (waiting at most 5 s); false when the stream ends.
  bool readMore(Stream& s, std::string& buffer) {
    char chunk[4096];
    bool ready = false;
    for (int waited = 0; waited < 5000 && !m_stopping && !ready; waited += 50) {
      pollfd p{s.fd, POLLIN, 0};
      ready = (s.ssl && SSL_pending(s.ssl) > 0) || poll(&p, 1, 50) > 0;
    }
    if (!ready) return false;
    int n = s.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  void serve(int fd) {
    Stream s;
    s.fd = fd;
    if (m_ctx) {
      s.ssl = SSL_new(m_ctx);
      SSL_set_fd(s.ssl, fd);
      if (SSL_accept(s.ssl) != 1) {
        ERR_clear_error();
        s.close();
        return;
      }
    }
    std::string buffer;
    for (int onThisConnection = 0; !m_stopping; ++onThisConnection) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!readMore(s, buffer)) return s.close();
      std::string head = buffer.substr(0, end);
      size_t length = 0;
      for (const char* name : {"content-length:", "Content-Length:"}) {
        auto p = head.find(name);
        if (p != std::string::npos) length = std::stoul(head.substr(p + std::strlen(name)));
      }
      while (buffer.size() < end + 4 + length)
        if (!readMore(s, buffer)) return s.close();
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bodies.push_back(buffer.substr(end + 4, length));
      }
      buffer.erase(0, end + 4 + length);
      ++m_requests;
      if (onThisConnection > 0) return s.close();  // the reused connection dies unanswered
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        answer = m_answer;
      }
      s.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: keep-alive\r\nContent-Length: " +
              std::to_string(answer.size()) + "\r\n\r\n" + answer);
    }
    s.close();
  }

  SSL_CTX* m_ctx = nullptr;
  bool m_broken = false;
  int m_fd = -1;
  int m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_requests{0};
  std::thread m_thread;
  std::vector<std::thread> m_connections;  // accept thread only, joined after it
  std::mutex m_mutex;
  std::vector<std::string> m_bodies;
  std::string m_answer = "{\"code\":\"0\"}";
};

}  // namespace nettest
