// Clients for the service tests: a well-behaved HTTPS client (test CA, the kit's client identity) and
// raw connections that misbehave on purpose (dripping bytes, endless headers).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <httplib.h>

namespace servicetest {

inline std::string pki(const std::string& name) { return std::string(BRIVAN_PKI_DIR) + "/" + name; }

inline std::unique_ptr<httplib::SSLClient> client(const std::string& host, int port, double timeoutSeconds = 10) {
  auto c = std::make_unique<httplib::SSLClient>(host, port, pki("client.pem"), pki("client.key"));
  c->set_ca_cert_path(pki("ca.pem").c_str());
  c->enable_server_certificate_verification(true);
  auto t = std::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
  c->set_connection_timeout(t);
  c->set_read_timeout(t);
  c->set_write_timeout(t);
  return c;
}

// A TCP connection to host:port (IPv4), from the loopback address `source` when one is given, or -1.
inline int connectTo(const std::string& host, int port, const std::string& source = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (fd >= 0 && !source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the peer closed the connection within `seconds` (data it sends first is skipped).
inline bool closedByPeer(int fd, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

// A TLS connection made by hand (the test CA checks the server; the kit's identity is offered), for
// writing a request at the pace a test wants.
class RawTls {
 public:
  RawTls(const std::string& host, int port, const std::string& source = "") {
    m_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(m_ctx, pki("ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_use_certificate_chain_file(m_ctx, pki("client.pem").c_str());
    SSL_CTX_use_PrivateKey_file(m_ctx, pki("client.key").c_str(), SSL_FILETYPE_PEM);
    m_fd = connectTo(host, port, source);
    if (m_fd < 0) return;
    timeval tv{10, 0};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    m_ssl = SSL_new(m_ctx);
    SSL_set_fd(m_ssl, m_fd);
    SSL_set_tlsext_host_name(m_ssl, host.c_str());
    m_connected = SSL_connect(m_ssl) == 1;
  }
  ~RawTls() {
    if (m_ssl) SSL_free(m_ssl);
    if (m_fd >= 0) ::close(m_fd);
    SSL_CTX_free(m_ctx);
  }
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;

  bool connected() const { return m_connected; }
  int fd() const { return m_fd; }
  bool write(const std::string& text) { return SSL_write(m_ssl, text.data(), static_cast<int>(text.size())) > 0; }
  // The head of the server's answer (up to its blank line), or what came before it closed.
  std::string readHead() {
    std::string out;
    char buf[4096];
    for (int n; out.find("\r\n\r\n") == std::string::npos && (n = SSL_read(m_ssl, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  SSL_CTX* m_ctx = nullptr;
  SSL* m_ssl = nullptr;
  int m_fd = -1;
  bool m_connected = false;
};

}  // namespace servicetest
