// A small plain-HTTP server on a free loopback port, run on its own thread, for browser tests that
// need real origins but not TLS. Requests are recorded for the test to look at.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webtest {

class LoopbackServer {
 public:
  struct Seen {
    std::string path;
    std::string referer;
  };

  explicit LoopbackServer(const std::string& host = "127.0.0.1") : m_host(host) {
    // One request per connection: the browser's idle connections must not hold up stop().
    m_server.set_keep_alive_max_count(1);
    // Connections opened ahead of a navigation that is then refused carry no request.
    m_server.set_keep_alive_timeout(1);
    m_server.set_read_timeout(1, 0);
    m_server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_seen.push_back({req.path, req.get_header_value("Referer")});
    });
  }
  ~LoopbackServer() { stop(); }

  httplib::Server& server() { return m_server; }

  // Starts listening; returns the origin ("http://127.0.0.1:port").
  std::string start() {
    m_port = m_server.bind_to_any_port(m_host);
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::yield();
    return origin();
  }
  void stop() {
    if (m_thread.joinable()) {
      m_server.stop();
      m_thread.join();
    }
  }
  std::string origin() const { return "http://" + m_host + ":" + std::to_string(m_port); }
  int port() const { return m_port; }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }

  void page(const std::string& path, const std::string& html) {
    m_server.Get(path, [html](const httplib::Request&, httplib::Response& res) {
      res.set_content(html, "text/html; charset=utf-8");
    });
  }

 private:
  std::string m_host;
  httplib::Server m_server;
  std::thread m_thread;
  int m_port = 0;
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
};

}  // namespace webtest
