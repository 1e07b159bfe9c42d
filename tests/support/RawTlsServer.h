// A TLS server on loopback that answers every request with exactly the bytes it is given, however
// broken: a header block cut short, a body larger than announced, an endless stream. For the tests of
// what a client does with a server that misbehaves.
//
//   nettest::RawTlsServer server("HTTP/1.1 200 OK\r\nContent-Type: app");   // then it closes
//   ASSERT_TRUE(server.start());
//   ... request server.url("/x") ...
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace nettest {

class RawTlsServer {
 public:
  // `answer` is written after the request's header block; then `fillerBytes` bytes of `fill`, repeated,
  // follow (as fast as the client reads) and the connection closes.
  RawTlsServer(std::string answer, size_t fillerBytes = 0, std::string fill = " ")
      : m_answer(std::move(answer)), m_filler(fillerBytes), m_fill(std::move(fill)) {}
  ~RawTlsServer() { stop(); }

  bool start() {
    m_ctx = SSL_CTX_new(TLS_server_method());
    std::string dir = BRIVAN_PKI_DIR;
    if (!m_ctx || SSL_CTX_use_certificate_chain_file(m_ctx, (dir + "/server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
      return false;
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m_listen, 16) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
    return true;
  }

  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) ::close(m_listen);
    m_listen = -1;
    if (m_ctx) SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(m_port) + path; }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(m_port); }
  int connections() const { return m_connections; }
  // Filler bytes the client took before it closed.
  size_t fillerSent() const { return m_fillerSent; }

 private:
  static bool waitFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) > 0;
  }

  void run() {
    while (!m_stop) {
      if (!waitFor(m_listen, POLLIN, 50)) continue;
      int fd = ::accept(m_listen, nullptr, nullptr);
      if (fd < 0) continue;
      ++m_connections;
      serve(fd);
      ::close(fd);
    }
  }

  // One connection, every step with a deadline so that a client that goes away never hangs the test.
  void serve(int fd) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(m_ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && !m_stop) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      bool ok = SSL_write(ssl, m_answer.data(), static_cast<int>(m_answer.size())) > 0;
      std::string chunk;
      while (chunk.size() < 16384) chunk += m_fill;
      for (size_t sent = 0; ok && sent < m_filler && !m_stop;) {
        int n = static_cast<int>(std::min(chunk.size(), m_filler - sent));
        ok = SSL_write(ssl, chunk.data(), n) > 0;
        if (ok) sent += static_cast<size_t>(n), m_fillerSent = sent;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  std::string m_answer;
  size_t m_filler;
  std::string m_fill;
  SSL_CTX* m_ctx = nullptr;
  int m_listen = -1;
  int m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_connections{0};
  std::atomic<size_t> m_fillerSent{0};
};

}  // namespace nettest
