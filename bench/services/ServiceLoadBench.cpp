// Throughput and latency of the two reference services under load, alone and while slow clients
// attack them: 1, 8 and 64 clients each make one request after another on a fresh TLS connection
// (as the kit does): an order query on the card-opening service (client certificate), a session
// start (INIT_V3) on the verification service. Attackers come from an address of their own
// (127.0.0.66) and reconnect whenever they are cut off:
//   hello   send a TLS record header, then its body one byte every 100 ms
//   silent  connect and send nothing
//   body    complete the handshake and the request's headers, then drip the body (the card
//           service's attackers hold the kit's client identity: the worst case)
//
//   build/release/bin/bench_service_load [--seconds 3] [--attack hello|silent|body] [--attackers 300]
//                                        [--service card|verification|both] [--sessions N]
// --sessions keeps the verification service's state in a database file (in a temporary folder,
// removed at the end) that holds N live sessions from the start.
// Prints one line per service and client count: requests per second, median, 99th percentile and
// longest latency, requests slower than 2 s, and failed requests.
#include <arpa/inet.h>
#include <sqlite3.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "VerificationService.h"
#include "VerificationStore.h"
#include "card_opening/BrivanKit.h"
#include "card_opening/Models/BVKEncryptItem.h"
#include "card_opening/Tools/PMCrypt/PMCrypt.h"
#include "platform/foundation/Json.h"
#include "services/card_opening/CardService.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kPki = BRIVAN_PKI_DIR;
const char* const kAttackerAddress = "127.0.0.66";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Target {
  std::string name;
  std::string host;
  int port = 0;
  std::string path;
  std::string body;
  bool clientCertificate = false;
  std::string expect;  // a text every good answer holds
};

std::unique_ptr<httplib::SSLClient> client(const Target& t) {
  auto c = t.clientCertificate ? std::make_unique<httplib::SSLClient>(t.host, t.port, kPki + "/client.pem", kPki + "/client.key")
                               : std::make_unique<httplib::SSLClient>(t.host, t.port);
  c->set_ca_cert_path((kPki + "/ca.pem").c_str());
  c->enable_server_certificate_verification(true);
  c->set_keep_alive(false);
  c->set_connection_timeout(std::chrono::seconds(10));
  c->set_read_timeout(std::chrono::seconds(10));
  c->set_write_timeout(std::chrono::seconds(10));
  return c;
}

// ---- attackers ----

int connectFrom(const char* source, const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool peerClosed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

class Attack {
 public:
  Attack(std::string kind, int count, Target target) : m_kind(std::move(kind)), m_count(count), m_target(std::move(target)) {
    m_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(m_ctx, (kPki + "/ca.pem").c_str(), nullptr);
    SSL_CTX_use_certificate_chain_file(m_ctx, (kPki + "/client.pem").c_str());
    SSL_CTX_use_PrivateKey_file(m_ctx, (kPki + "/client.key").c_str(), SSL_FILETYPE_PEM);
    m_slots.resize(static_cast<size_t>(count));
    m_thread = std::thread([this] { run(); });
  }
  ~Attack() {
    m_running = false;
    m_thread.join();
    for (auto& s : m_slots) drop(s);
    SSL_CTX_free(m_ctx);
  }
  long reconnects() const { return m_reconnects; }

 private:
  struct Slot {
    int fd = -1;
    SSL* ssl = nullptr;
    size_t sent = 0;
  };
  void drop(Slot& s) {
    if (s.ssl) SSL_free(s.ssl);
    if (s.fd >= 0) ::close(s.fd);
    s = Slot{};
  }
  void open(Slot& s) {
    s.fd = connectFrom(kAttackerAddress, m_target.host, m_target.port);
    if (s.fd < 0) return;
    ++m_reconnects;
    if (m_kind != "body") return;
    s.ssl = SSL_new(m_ctx);
    SSL_set_fd(s.ssl, s.fd);
    std::string head = "POST " + m_target.path + " HTTP/1.1\r\nHost: " + m_target.host +
                       "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
    if (SSL_connect(s.ssl) != 1 || SSL_write(s.ssl, head.data(), static_cast<int>(head.size())) <= 0) drop(s);
  }
  bool drip(Slot& s) {
    static const std::string hello = std::string("\x16\x03\x01\x02\x00", 5) + std::string(512, '\x01');
    if (m_kind == "silent") return !peerClosed(s.fd);
    if (m_kind == "hello") {
      if (s.sent >= hello.size() || peerClosed(s.fd)) return false;
      return ::send(s.fd, &hello[s.sent++], 1, MSG_NOSIGNAL) == 1;
    }
    if (peerClosed(s.fd)) return false;
    return SSL_write(s.ssl, " ", 1) == 1;
  }
  void run() {
    while (m_running) {
      auto round = Clock::now();
      for (auto& s : m_slots) {
        if (!m_running) break;
        if (s.fd < 0) open(s);
        else if (!drip(s)) drop(s);
      }
      std::this_thread::sleep_until(round + std::chrono::milliseconds(100));
    }
  }
  std::string m_kind;
  int m_count;
  Target m_target;
  SSL_CTX* m_ctx = nullptr;
  std::vector<Slot> m_slots;
  std::atomic<bool> m_running{true};
  std::atomic<long> m_reconnects{0};
  std::thread m_thread;
};

// ---- load ----

struct Figures {
  long done = 0, failed = 0, slow = 0;
  std::vector<double> latencies;
  std::string why;  // of the first failure
};

Figures load(const Target& t, int clients, double seconds) {
  Figures total;
  std::mutex mutex;
  std::vector<std::thread> threads;
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      Figures mine;
      auto c = client(t);
      while (Clock::now() < until) {
        auto start = Clock::now();
        auto res = c->Post(t.path.c_str(), t.body, "application/json");
        double took = since(start);
        bool good = res && res->status == 200 && res->body.find(t.expect) != std::string::npos;
        if (good) ++mine.done;
        else ++mine.failed;
        if (!good && mine.why.empty())
          mine.why = res ? "HTTP " + std::to_string(res->status) + " " + res->body.substr(0, 80) : httplib::to_string(res.error());
        if (took > 2.0) ++mine.slow;
        mine.latencies.push_back(took);
      }
      std::lock_guard lock(mutex);
      total.done += mine.done;
      total.failed += mine.failed;
      total.slow += mine.slow;
      if (total.why.empty()) total.why = mine.why;
      total.latencies.insert(total.latencies.end(), mine.latencies.begin(), mine.latencies.end());
    });
  }
  for (auto& th : threads) th.join();
  return total;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::string attack, which = "both";
  int attackers = 300;
  long sessions = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--seconds") seconds = std::atof(value.c_str());
    else if (name == "--attack") attack = value;
    else if (name == "--attackers") attackers = std::atoi(value.c_str());
    else if (name == "--service") which = value;
    else if (name == "--sessions") sessions = std::atol(value.c_str());
  }

  brivan::service::CardServiceOptions cardOptions;
  cardOptions.host = "127.0.0.18";
  cardOptions.keptRequestBytes = 0;
  auto card = brivan::service::CardService::start(cardOptions);
  brivan::services::VerificationServiceOptions vo;
  vo.address = "127.0.0.19";
  vo.port = 0;
  vo.certificateFile = kPki + "/server.pem";
  vo.privateKeyFile = kPki + "/server.key";
  vo.appId = "bench-app";
  vo.appSecret = "bench-secret";
  vo.keptCallBytes = 0;
  std::string folder;
  if (sessions > 0) {
    char pattern[] = "/tmp/brivan-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    folder = pattern;
    vo.databaseFile = folder + "/state.sqlite";
    // The schema as the service makes it, then the sessions in one transaction.
    std::string ignored;
    brivan::services::VerificationStore::open(vo.databaseFile, &ignored);
    sqlite3* db = nullptr;
    sqlite3_open(vo.databaseFile.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO sessions (id, app_id, uid, mobile_no, expires) VALUES (?1, 'bench-app', 'u', '', ?2)",
                       -1, &insert, nullptr);
    const double end = static_cast<double>(std::time(nullptr)) + 86400;
    for (long i = 0; i < sessions; ++i) {
      std::string id = "live-" + std::to_string(i);
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 2, end);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  std::string error;
  auto verification = brivan::services::VerificationService::start(vo, &error);
  if (!card || !verification) {
    std::fprintf(stderr, "the services did not start: %s\n", error.c_str());
    if (!folder.empty()) std::filesystem::remove_all(folder);
    return 1;
  }
  card->registerApp("bench-app", "bench-key");
  card->addOrder("bench-app", "B1", {{"phone", "13800000000"}, {"reached", 2}});
  brivan::BrivanKit::registerApp_appKey("bench-app", "bench-key");
  auto item = brivan::BVKEncryptItem::create();
  platform::Json order{{"sysOrderId", "B1"}, {"searchType", "CARD_PANEL"}, {"appId", "bench-app"}, {"appKey", "bench-key"},
                       {"token", brivan::PMCrypt::encryptStringWithSourceString_key(item->tokenValue(), item->key())},
                       {"timestamp", item->timestamp()}};
  platform::Json init{{"type", "INIT_V3"}, {"uid", "bench-user"}, {"appId", "bench-app"}, {"appSecret", "bench-secret"},
                      {"sdkversion", "35"}, {"sessionId", ""}, {"body", {{"mobileNo", ""}, {"device", platform::Json::object()}}}};

  std::vector<Target> targets;
  if (which != "verification")
    targets.push_back({"card-opening", cardOptions.host, card->port(), "/eas/c/sdk/orderDetail", order.dump(2), true, "\"code\":\"0\""});
  if (which != "card")
    targets.push_back({"verification", vo.address, verification->port(), "/yvsdk/call", init.dump(2), false, "\"sessionId\""});

  std::printf("%-13s %7s %9s %9s %9s %9s %6s %6s   attack: %s\n", "service", "clients", "req/s", "median ms", "p99 ms",
              "max ms", ">2 s", "failed", attack.empty() ? "none" : (attack + " x" + std::to_string(attackers)).c_str());
  for (const auto& t : targets) {
    std::unique_ptr<Attack> a;
    if (!attack.empty()) {
      a = std::make_unique<Attack>(attack, attackers, t);
      std::this_thread::sleep_for(std::chrono::seconds(2));  // the attackers in place
    }
    for (int clients : {1, 8, 64}) {
      Figures f = load(t, clients, seconds);
      std::printf("%-13s %7d %9.0f %9.1f %9.1f %9.1f %6ld %6ld  %s\n", t.name.c_str(), clients,
                  static_cast<double>(f.done) / seconds, percentile(f.latencies, 0.5) * 1000,
                  percentile(f.latencies, 0.99) * 1000, percentile(f.latencies, 1.0) * 1000, f.slow, f.failed,
                  f.why.c_str());
      std::fflush(stdout);
    }
    if (a) std::printf("%-13s attackers reconnected %ld times\n", t.name.c_str(), a->reconnects());
  }
  verification.reset();
  card.reset();
  if (!folder.empty()) std::filesystem::remove_all(folder);
  return 0;
}
