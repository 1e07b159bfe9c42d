// A small HTTPS server on a loopback address and a free port, for the URL loading tests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/foundation/Data.h"
#include "platform/foundation/System.h"

namespace nettest {

inline std::string pki(const std::string& name) { return std::string(BRIVAN_PKI_DIR) + "/" + name; }

inline platform::Data readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return platform::Data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TlsTestServer {
 public:
  // `certName` names the server's certificate and key in the PKI folder ("server" → server.pem,
  // server.key); a client CA makes the server require a client certificate issued by it.
  explicit TlsTestServer(const std::string& certName = "server", const char* clientCA = "ca.pem",
                         std::string host = "127.0.0.1")
      : m_host(std::move(host)) {
    std::string ca = clientCA ? pki(clientCA) : "";
    m_server = std::make_unique<httplib::SSLServer>((pki(certName + ".pem")).c_str(),
                                                    (pki(certName + ".key")).c_str(),
                                                    clientCA ? ca.c_str() : nullptr);
    // Name the accepted issuers in the certificate request, as servers usually do.
    if (clientCA && m_server->is_valid())
      SSL_CTX_set_client_CA_list(m_server->ssl_context(), SSL_load_client_CA_file(ca.c_str()));
  }
  ~TlsTestServer() { stop(); }

  httplib::SSLServer& server() { return *m_server; }

  bool start() {
    if (!m_server->is_valid()) return false;
    m_port = m_server->bind_to_any_port(m_host);
    if (m_port <= 0) return false;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    for (int i = 0; i < 200 && !m_server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return m_server->is_running();
  }
  void stop() {
    if (m_thread.joinable()) {
      m_server->stop();
      m_thread.join();
    }
  }

  int port() const { return m_port; }
  std::string url(const std::string& path, const std::string& host = "") const {
    std::string h = host.empty() ? m_host : host;
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return "https://" + h + ":" + std::to_string(m_port) + path;
  }

 private:
  std::string m_host;
  std::unique_ptr<httplib::SSLServer> m_server;
  std::thread m_thread;
  int m_port = 0;
};

}  // namespace nettest
