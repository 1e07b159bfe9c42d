/*
 * Runs HTTP and HTTPS transfers on one worker thread per agent, using curl's multi interface.
 * add() and cancel() queue work under the core's mutex and wake the worker; run() starts queued
 * transfers, lets curl make progress, and turns finished or idle ones into a TransferResult for
 * onComplete. The curl and OpenSSL callbacks run on that same worker, where they fill the
 * Transfer, put authentication challenges to the delegate and leave flags from which
 * describeError() later picks the error. A global registry of workers lets process exit stop them
 * before the TLS libraries are torn down.
 */
#include "TransferCurl.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "SecurityOpenSSL.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"
#include "platform/foundation/Url.h"
#include "platform/net/URLResponse.h"

namespace platform::net_detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kURLErrorUnsupportedURL = -1002;
constexpr long kURLErrorCannotFindHost = -1003;
constexpr long kURLErrorHTTPTooManyRedirects = -1007;

std::once_flag g_curlInit;

// Worker threads still running when the process exits would go on using TLS state that exit-time
// clean-up frees. Every worker is known here; at exit they are told to stop and given a moment to
// leave before the libraries are torn down. Never destroyed: it is used during exit.
struct LiveWorkers {
  std::mutex mutex;
  std::condition_variable left;
  std::set<CurlAgent::Core*> cores;
};
LiveWorkers& liveWorkers() {
  static auto* workers = new LiveWorkers();
  return *workers;
}

void stopWorkersAtExit();

void ensureCurl() {
  std::call_once(g_curlInit, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Registered after the TLS library's own exit handler, so it runs before it.
    std::atexit(stopWorkersAtExit);
  });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool startsWithIgnoringCase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == lower(prefix);
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Rounds up, so a small positive time-out such as 0.0004 s becomes 1 ms and not 0. Zero, negative,
// NaN and infinite values give 0, which start() takes as a sign to leave the curl option unset.
long toMillis(double seconds) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return 0;
  double ms = std::ceil(seconds * 1000.0);
  return ms > static_cast<double>(LONG_MAX) ? LONG_MAX : static_cast<long>(ms);
}

}  // namespace

// Everything one request needs from add() until complete(). curl keeps raw pointers into it (the
// error buffer, the body, the callback argument), so it stays at one heap address and is destroyed
// after its easy handle.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  TransferSpec spec;
  curl_slist* headerList = nullptr;
  Data body;
  std::string scheme, host;
  int port = 0;
  Data received;
  HTTPHeaderFields responseHeaders;
  // Bytes of headers and decoded body taken so far, against the cap.
  size_t answerBytes = 0, maxAnswerBytes = 0;
  // Set by the write and header callbacks, which can do no more than abort; describeError() turns
  // it into the error about the size.
  bool tooLarge = false;
  // Whether the header block of the current answer ended (its blank line arrived).
  bool headersComplete = false;
  Clock::time_point lastActivity;
  curl_off_t lastDl = 0, lastUl = 0;
  bool delegateCancelled = false;
  bool challengeTimedOut = false;
  bool idleTimedOut = false;
  std::optional<std::string> trustFailure;
  // What the last handshake did about a client certificate the server asked for.
  enum class ClientCert { NotAsked, SentNone, Sent } clientCert = ClientCert::NotAsked;
  // The identity sent, held until the transfer ends: the handshake goes on using its certificate
  // and key after the callback that chose it has returned.
  std::optional<URLCredential> sentCredential;
  // Password answers already tried; passed to the delegate as the failure count and limited in
  // handleDone().
  long basicFailures = 0;
  // Requests started on the wire for this transfer, and the redirects followed by then.
  int requestsStarted = 0;
  long redirectsAtLastRequest = 0;
  std::string origin;
  // This flag and the URL below are left by prereqCallback() when it stops a second send or a
  // redirect to another origin.
  bool retryRefused = false;
  std::optional<std::string> refusedRedirect;
  std::string userpwd;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlAgent::Core* core = nullptr;
};

// Shared by the agent and its worker thread. The mutex covers the two queues, the stop flag and
// the clearing of multi; the maps below belong to the worker and need no lock.
struct CurlAgent::Core {
  std::mutex mutex;
  std::deque<std::unique_ptr<Transfer>> pendingAdds;
  std::vector<std::uint64_t> pendingCancels;
  bool stopping = false;
  CURLM* multi = nullptr;
  std::atomic<std::uint64_t> nextId{1};

  // Worker thread only.
  std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  // Maps a connection's TLS context to the transfer id and host name it was made for, since the
  // OpenSSL callbacks receive the connection and not the transfer. Ids are stored instead of
  // pointers, so an old entry cannot lead to a destroyed Transfer.
  std::unordered_map<const SSL_CTX*, std::pair<std::uint64_t, std::string>> ctxOwners;

  void run();
  void start(std::unique_ptr<Transfer> t);
  void handleDone(Transfer* t, CURLcode code);
  void complete(std::uint64_t id, TransferResult result);
  void completeWithError(std::uint64_t id, Error error);
  void checkIdle();
  // The error of a failed transfer, with its reason for log lines.
  Error mapError(const Transfer& t, CURLcode code) const;
  Error describeError(const Transfer& t, CURLcode code) const;
  Transfer* ownerOf(const SSL* ssl, std::string* host);
  void touch(Transfer* t) { t->lastActivity = Clock::now(); }
};

// --- curl callbacks ---------------------------------------------------------------------------

namespace {

size_t writeCallback(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * count;
  // Answers are kept in memory: one larger than the cap ends the transfer instead of the process.
  if (t->answerBytes + n > t->maxAnswerBytes) {
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->answerBytes += n;
  t->received.insert(t->received.end(), data, data + n);
  t->lastActivity = Clock::now();
  return n;
}

// Collects the headers of the answer now arriving. Their bytes count toward the same cap as the
// body, and the count runs on across redirects, so a chain of large header blocks can reach the
// cap as well.
size_t headerCallback(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * count;
  if (t->answerBytes + n > t->maxAnswerBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->answerBytes += n;
  std::string line(data, n);
  t->lastActivity = Clock::now();
  if (startsWithIgnoringCase(line, "HTTP/")) {
    t->responseHeaders.clear();  // a new answer (after 100-continue or a redirect)
    t->headersComplete = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") t->headersComplete = true;
  // Splits at the first colon, so "X-Time: 10:30" keeps the second colon inside its value.
  auto colon = line.find(':');
  if (colon != std::string::npos) t->responseHeaders.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return size * count;
}

// curl calls this also while nothing moves, so activity is noted just when a counter changed. It
// covers uploads, which the write and header callbacks do not see. Returning 0 lets the transfer
// go on.
int progressCallback(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userp);
  if (dlnow != t->lastDl || ulnow != t->lastUl) {
    t->lastDl = dlnow;
    t->lastUl = ulnow;
    t->lastActivity = Clock::now();
  }
  return 0;
}

// A challenge the delegate cancelled, or left unanswered until the time-out, ends the transfer; which
// of the two decides its error.
void noteRefusal(Transfer* t, const ChallengeAnswer& answer) {
  if (answer.timedOut)
    t->challengeTimedOut = true;
  else
    t->delegateCancelled = true;
}

// Judges the server's chain (anchors and host name as in Security.h), then lets the delegate decide.
int verifyCallback(X509_STORE_CTX* storeCtx, void* arg) {
  auto* core = static_cast<CurlAgent::Core*>(arg);
  // OpenSSL passes the store context here; the connection hangs on it as extra data, and ownerOf()
  // leads from there to the transfer.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  std::string host;
  Transfer* t = ssl ? core->ownerOf(ssl, &host) : nullptr;
  // The host must be set before X509_verify_cert(), which checks the name as part of the
  // verification.
  if (!host.empty()) setVerifyHost(X509_STORE_CTX_get0_param(storeCtx), host);
  int ok = X509_verify_cert(storeCtx) == 1 ? 1 : 0;
  std::string reason = ok ? "" : verifyErrorString(X509_STORE_CTX_get_error(storeCtx));
  long savedError = X509_STORE_CTX_get_error(storeCtx);
  if (!t) return ok;
  // Recorded before the delegate is asked, so a failed chain keeps its reason whatever the answer
  // is.
  if (!ok) t->trustFailure = reason;
  if (!t->spec.onChallenge) return ok;

  std::vector<std::shared_ptr<SecCertificate>> chain;
  chain.push_back(wrapCertificate(X509_STORE_CTX_get0_cert(storeCtx)));
  if (STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(storeCtx))
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
      X509* x = sk_X509_value(untrusted, i);
      // The peer's list can contain the leaf itself, which is already at the front of the chain.
      if (X509_cmp(x, X509_STORE_CTX_get0_cert(storeCtx)) != 0) chain.push_back(wrapCertificate(x));
    }
  URLProtectionSpace space(host, t->port, t->scheme, std::nullopt, kURLAuthenticationMethodServerTrust);
  space.setServerTrust(SecTrust::create(std::move(chain), host));
  URLAuthenticationChallenge challenge(std::move(space), std::nullopt, 0, std::nullopt, nullptr);
  // The call is synchronous, so the handshake and the worker's other transfers wait for the
  // answer; touch() then keeps the waiting time from counting as idle time of this transfer.
  ChallengeAnswer answer = t->spec.onChallenge(challenge, t->spec.idleTimeout);
  core->touch(t);
  switch (answer.disposition) {
    case URLSessionAuthChallengeDisposition::UseCredential:
    case URLSessionAuthChallengeDisposition::PerformDefaultHandling:
      // A credential for the trust does not overrule the evaluation: verification stays on.
      X509_STORE_CTX_set_error(storeCtx, savedError);
      return ok;
    case URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge:
    case URLSessionAuthChallengeDisposition::RejectProtectionSpace:
      break;
  }
  noteRefusal(t, answer);
  // Gives the refused handshake an error of its own; without it a chain that verified would be
  // rejected while the context still reports success.
  X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Called by OpenSSL exactly when the server sends a certificate request.
int clientCertCallback(SSL* ssl, void* arg) {
  auto* core = static_cast<CurlAgent::Core*>(arg);
  std::string host;
  Transfer* t = core->ownerOf(ssl, &host);
  if (!t) return 1;
  // Assumes that nothing is sent until a certificate has really been set. describeError() relies
  // on this state when the server drops the connection without a clear alert.
  t->clientCert = Transfer::ClientCert::SentNone;
  if (!t->spec.onChallenge) return 1;
  std::vector<std::string> names;
  if (STACK_OF(X509_NAME)* cas = SSL_get_client_CA_list(ssl))
    for (int i = 0; i < sk_X509_NAME_num(cas); ++i) {
      char* line = X509_NAME_oneline(sk_X509_NAME_value(cas, i), nullptr, 0);
      if (line) names.emplace_back(line);
      OPENSSL_free(line);
    }
  URLProtectionSpace space(host, t->port, t->scheme, std::nullopt, kURLAuthenticationMethodClientCertificate);
  space.setDistinguishedNames(std::move(names));
  URLAuthenticationChallenge challenge(std::move(space), std::nullopt, 0, std::nullopt, nullptr);
  ChallengeAnswer answer = t->spec.onChallenge(challenge, t->spec.idleTimeout);
  core->touch(t);
  switch (answer.disposition) {
    case URLSessionAuthChallengeDisposition::UseCredential:
      if (answer.credential && answer.credential->kind() == URLCredential::Kind::Identity &&
          answer.credential->identity()) {
        const auto& identity = answer.credential->identity();
        X509* leaf = identity->certificate()->impl().x509;
        // The certificate must be set first: SSL_use_PrivateKey() compares the key with it and
        // fails when the two do not belong together.
        if (SSL_use_certificate(ssl, leaf) != 1 || SSL_use_PrivateKey(ssl, identity->key().pkey) != 1) {
          log::warning("URLSession", "the client identity cannot be used (certificate and key do not match)");
          // Takes back the half-set pair; the handshake then goes on without a certificate, and
          // clientCert stays at SentNone.
          SSL_certs_clear(ssl);
          ERR_clear_error();
          return 1;
        }
        // The leaf is skipped because it is already set; the others go along as its chain.
        // SSL_add1_chain_cert() takes a reference for the connection.
        for (const auto& c : answer.credential->certificates())
          if (c && X509_cmp(c->impl().x509, leaf) != 0) SSL_add1_chain_cert(ssl, c->impl().x509);
        t->clientCert = Transfer::ClientCert::Sent;
        t->sentCredential = answer.credential;
      }
      return 1;
    case URLSessionAuthChallengeDisposition::PerformDefaultHandling:
      return 1;  // no certificate is sent
    case URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge:
    case URLSessionAuthChallengeDisposition::RejectProtectionSpace:
      break;
  }
  noteRefusal(t, answer);
  return 0;  // aborts the handshake
}

// Before each request goes on the wire. A second request of the same transfer with no redirect in
// between is the transport's own retry after a reused connection died: harmless for GET and HEAD,
// but a POST may already have been received and acted on, so it is not sent twice.
int prereqCallback(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  long redirects = 0;
  curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_COUNT, &redirects);
  const std::string& method = t->spec.request.HTTPMethod();
  bool again = t->requestsStarted++ > 0;
  // A POST whose reused connection died comes here a second time with the redirect count still at
  // 0 and is refused. Had a redirect come in between, the count would have gone from 0 to 1 and
  // the request would pass.
  if (again && redirects == t->redirectsAtLastRequest && method != "GET" && method != "HEAD") {
    t->retryRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->redirectsAtLastRequest = redirects;
  if (redirects > 0 && t->spec.redirectsStayInOrigin) {
    char* effective = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
    auto u = Url::parse(effective ? effective : "");
    // Checked before the request is sent, so neither its headers nor its body reach the other
    // origin. A URL that cannot be parsed is refused too.
    if (!u || u->origin() != t->origin) {
      t->refusedRedirect = effective ? effective : "";
      return CURL_PREREQFUNC_ABORT;
    }
  }
  return CURL_PREREQFUNC_OK;
}

CURLcode sslCtxCallback(CURL* easy, void* sslctx, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  // Our anchors replace curl's: the system's plus the configured ones.
  if (X509_STORE* store = trustStore()) SSL_CTX_set_cert_store(ctx, store);
  // After a redirect the connection may go to another host than the one first asked for, so the
  // name to verify comes from the effective URL; the original host is the fallback.
  std::string host = t->host;
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    if (auto u = Url::parse(effective); u && !u->host().empty()) host = u->host();
  t->core->ctxOwners[ctx] = {t->id, host};
  // The callbacks get the core and not the Transfer, because a context can outlive its transfer in
  // curl's connection pool.
  SSL_CTX_set_cert_verify_callback(ctx, verifyCallback, t->core);
  SSL_CTX_set_cert_cb(ctx, clientCertCallback, t->core);
  return CURLE_OK;
}

}  // namespace

// --- the worker -------------------------------------------------------------------------------

Transfer* CurlAgent::Core::ownerOf(const SSL* ssl, std::string* host) {
  auto it = ctxOwners.find(SSL_get_SSL_CTX(ssl));
  if (it == ctxOwners.end()) return nullptr;
  if (host) *host = it->second.second;
  auto t = transfers.find(it->second.first);
  return t == transfers.end() ? nullptr : t->second.get();
}

// One turn takes over the queues, starts and cancels transfers, lets curl work, handles finished
// and idle transfers, and sleeps until there is work or a timer is due.
void CurlAgent::Core::run() {
  for (;;) {
    std::deque<std::unique_ptr<Transfer>> adds;
    std::vector<std::uint64_t> cancels;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopping) break;
      // Swapping empties the queues in a moment, so the lock is not held while transfers start or
      // callbacks run; a callback may therefore call add() or cancel().
      adds.swap(pendingAdds);
      cancels.swap(pendingCancels);
    }
    for (auto& t : adds) start(std::move(t));
    // An id that has already completed is no longer in the map, and its cancel is ignored.
    for (auto id : cancels)
      if (transfers.count(id)) completeWithError(id, Error::make(kURLErrorDomain, kURLErrorCancelled, "cancelled"));
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      // msg must not be used after handleDone(): taking the handle out of multi invalidates it.
      if (t) handleDone(t, msg->data.result);
    }
    checkIdle();
    long timeout = -1;
    curl_multi_timeout(multi, &timeout);
    // With open transfers the worker sleeps at most 100 ms, so checkIdle() notices a late one
    // soon; without any it may sleep 10 s, since add() and cancel() wake it. curl's own timer
    // shortens the wait: a timeout of 30 gives 30 ms, and 0 skips the sleep.
    int wait = transfers.empty() ? 10000 : 100;
    if (timeout >= 0 && timeout < wait) wait = static_cast<int>(timeout);
    if (wait > 0) curl_multi_poll(multi, nullptr, 0, wait, nullptr);
  }
  // A stop releases open transfers without calling onComplete. Handles leave multi before their
  // clean-up, and a header list is freed after the handle that refers to it.
  for (auto& [id, t] : transfers) {
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_cleanup(t->easy);
    curl_slist_free_all(t->headerList);
  }
  transfers.clear();
  // Other threads test multi for null and wake it under this mutex, so freeing and clearing it
  // must be one step under the same lock.
  std::lock_guard<std::mutex> lock(mutex);
  curl_multi_cleanup(multi);
  multi = nullptr;
}

// Registers the transfer first, so that each failure below can end through completeWithError(),
// which finds it by id, cleans up and calls onComplete. After such a call t is destroyed, hence
// the immediate returns.
void CurlAgent::Core::start(std::unique_ptr<Transfer> owned) {
  Transfer* t = owned.get();
  std::uint64_t id = t->id;
  transfers[id] = std::move(owned);
  touch(t);
  const URLRequest& request = t->spec.request;
  auto url = request.URL();
  if (!url || url->host().empty()) {
    completeWithError(id, Error::make(kURLErrorDomain, kURLErrorBadURL, "bad URL: " + request.URLString()));
    return;
  }
  if (url->scheme() != "https" && url->scheme() != "http") {
    completeWithError(id, Error::make(kURLErrorDomain, kURLErrorUnsupportedURL, "unsupported URL: " + request.URLString()));
    return;
  }
  t->scheme = url->scheme();
  t->host = url->host();
  t->port = url->effectivePort().value_or(0);
  t->origin = url->origin();
  // An IPv6 literal is kept without brackets: "[::1]" becomes "::1". describeError() puts them
  // back when it prints host and port.
  if (t->host.size() >= 2 && t->host.front() == '[') t->host = t->host.substr(1, t->host.size() - 2);

  CURL* e = t->easy = curl_easy_init();
  if (!e) {
    completeWithError(id, Error::make(kURLErrorDomain, kURLErrorUnknown, "no transfer handle"));
    return;
  }
  curl_easy_setopt(e, CURLOPT_URL, request.URLString().c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progressCallback);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A secure request never follows a redirect to plain HTTP: its body and headers would travel in clear.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, t->scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // Proxies from the environment apply, but never to the loopback services.
  static const std::string noProxy = [] {
    std::string list = "localhost,127.0.0.0/8,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"})
      if (const char* v = std::getenv(name); v && *v) return list + "," + v;
    return list;
  }();
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Every connection makes a full handshake, so the delegate sees every challenge.
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // Never destroyed: curl reads it without a copy, and a worker may still be in a handshake while
  // the process's static objects go at exit.
  static const std::string& anchorPEM = *new std::string(oneAnchorPEM());
  if (!anchorPEM.empty()) {
    curl_blob blob{const_cast<char*>(anchorPEM.data()), anchorPEM.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, prereqCallback);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, sslCtxCallback);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t);
  // A setting below 1, too large for a byte count or not a number gives 64 MiB instead: 64 << 20
  // is 67108864 bytes.
  double cap = Settings::shared().getNumber(settings::kMaxAnswerBytes);
  t->maxAnswerBytes = cap >= 1 && cap < 9.0e18 ? static_cast<size_t>(cap) : static_cast<size_t>(64) << 20;
  // An announced length above the cap ends the transfer before any of the body comes.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->maxAnswerBytes));
  if (long ms = toMillis(t->spec.idleTimeout)) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
  if (long ms = toMillis(t->spec.resourceTimeout)) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);

  const std::string& method = request.HTTPMethod();
  // A body on GET or HEAD is not sent. PUT with a body goes through curl's POST handling and gets
  // its verb back from CUSTOMREQUEST, DELETE without a body sets the verb alone, and POST without
  // one sends a length of 0.
  bool sendsBody = method != "GET" && method != "HEAD" && request.HTTPBody().has_value();
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST" || sendsBody) {
      // curl does not copy POSTFIELDS, so the body lives in the Transfer, where it also serves a
      // retry after a challenge.
      t->body = sendsBody ? *request.HTTPBody() : Data{};
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.empty() ? "" : reinterpret_cast<const char*>(t->body.data()));
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  auto addHeader = [&](const std::string& name, const std::string& value) {
    // curl takes "Name;" as a header with an empty value, whereas "Name:" would remove the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->headerList = curl_slist_append(t->headerList, line.c_str());
  };
  for (const auto& [name, value] : request.allHTTPHeaderFields()) addHeader(name, value);
  for (const auto& [name, value] : t->spec.additionalHeaders)
    if (!request.valueForHTTPHeaderField(name)) addHeader(name, value);
  // An Expect line without a value keeps curl from asking for 100-continue, which can hold back a
  // large body while it waits for the server.
  if (!request.valueForHTTPHeaderField("Expect")) t->headerList = curl_slist_append(t->headerList, "Expect:");
  if (!request.valueForHTTPHeaderField("User-Agent")) curl_easy_setopt(e, CURLOPT_USERAGENT, "BrivanKit-platform/1.0");
  // curl refers to the list without copying it, so complete() frees it after the handle.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headerList);
  if (!t->userpwd.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERPWD, t->userpwd.c_str());
  }
  t->core = this;
  if (curl_multi_add_handle(multi, e) != CURLM_OK)
    completeWithError(id, Error::make(kURLErrorDomain, kURLErrorUnknown, "the transfer cannot start"));
}

// Ends a finished transfer, or restarts it on the same handle after a Basic challenge. The paths
// that complete it also destroy t, so nothing may use t after them.
void CurlAgent::Core::handleDone(Transfer* t, CURLcode code) {
  // A connection that closed before the header block ended is a lost connection, whatever the
  // transfer engine made of it: the answer was never whole.
  if (code == CURLE_OK && !t->headersComplete)
    code = CURLE_PARTIAL_FILE;
  if (code != CURLE_OK) {
    completeWithError(t->id, mapError(*t, code));
    return;
  }
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
  std::string effectiveURL = effective ? effective : t->spec.request.URLString();

  auto www = headerValue(t->responseHeaders, "WWW-Authenticate");
  // Up to eight credentials are tried. With basicFailures at 8 a further 401 is not put to the
  // delegate and goes to the caller as an ordinary answer.
  if (status == 401 && www && startsWithIgnoringCase(*www, "Basic") && t->spec.onChallenge && t->basicFailures < 8) {
    std::optional<std::string> realm;
    // Takes the text between the quotes: in Basic realm="files" the 7 skips realm=" and the result
    // is files. Without a closing quote the realm stays unset.
    if (auto p = www->find("realm=\""); p != std::string::npos) {
      auto end = www->find('"', p + 7);
      if (end != std::string::npos) realm = www->substr(p + 7, end - p - 7);
    }
    std::string host = t->host;
    if (auto u = Url::parse(effectiveURL)) host = u->host();
    URLProtectionSpace space(host, t->port, t->scheme, realm, kURLAuthenticationMethodHTTPBasic);
    URLAuthenticationChallenge challenge(std::move(space), std::nullopt, t->basicFailures,
                                         HTTPURLResponse(effectiveURL, 401, t->responseHeaders), nullptr);
    ChallengeAnswer answer = t->spec.onChallenge(challenge, t->spec.idleTimeout);
    if (answer.disposition == URLSessionAuthChallengeDisposition::UseCredential && answer.credential &&
        answer.credential->kind() == URLCredential::Kind::Password) {
      // Try again with the credential; the next challenge counts this failure.
      ++t->basicFailures;
      t->requestsStarted = 0;  // the server asked for this one again
      t->userpwd = answer.credential->user() + ":" + answer.credential->password();
      // A finished handle runs again only after it was removed from multi and added once more.
      // What the refused answer brought is dropped in between, so the new answer starts with an
      // empty body and a fresh byte count.
      curl_multi_remove_handle(multi, t->easy);
      t->received.clear();
      t->responseHeaders.clear();
      t->answerBytes = 0;
      curl_easy_setopt(t->easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(t->easy, CURLOPT_USERPWD, t->userpwd.c_str());
      touch(t);
      if (curl_multi_add_handle(multi, t->easy) != CURLM_OK)
        completeWithError(t->id, Error::make(kURLErrorDomain, kURLErrorUnknown, "the transfer cannot restart"));
      return;
    }
    // Of the remaining answers just a cancel is an error; default handling, for example, falls
    // through and delivers the 401 itself as the result.
    if (answer.disposition == URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge) {
      completeWithError(t->id, Error::make(kURLErrorDomain, kURLErrorUserCancelledAuthentication,
                                           "the authentication challenge was cancelled"));
      return;
    }
  }
  TransferResult result;
  result.statusCode = static_cast<int>(status);
  result.headers = std::move(t->responseHeaders);
  result.body = std::move(t->received);
  result.effectiveURL = std::move(effectiveURL);
  complete(t->id, std::move(result));
}

// Picks the error from the most specific evidence to the least: time-outs and flags set by the
// callbacks, then the curl code, then words of the TLS alert, then what the handshake did about a
// client certificate. The order matters, because a transfer stopped by a callback also carries a
// curl code that would look like an ordinary failure.
Error CurlAgent::Core::describeError(const Transfer& t, CURLcode code) const {
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  std::string text = lower(detail);
  auto err = [&](long c, const std::string& what, std::string reason = {}) {
    Error e = Error::make(kURLErrorDomain, c, what + " (" + detail + ")");
    e.reason = std::move(reason);
    return e;
  };
  const std::string where = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" +
                            std::to_string(t.port);
  if (t.idleTimedOut || t.challengeTimedOut || code == CURLE_OPERATION_TIMEDOUT)
    return err(kURLErrorTimedOut, "The request timed out.", "no answer from " + where + " in time");
  if (t.trustFailure) {
    std::string reason = "certificate of " + where + " not trusted: " + *t.trustFailure;
    if (std::string anchors = trustAnchorsProblem(); !anchors.empty()) reason += "; " + anchors;
    return err(kURLErrorServerCertificateUntrusted,
               "The certificate for this server is invalid: " + *t.trustFailure + ".", reason);
  }
  // Tested after trustFailure: when the chain failed and the delegate refused as well, the
  // certificate error is the one reported.
  if (t.delegateCancelled) return err(kURLErrorCancelled, "cancelled");
  if (t.refusedRedirect)
    return Error::make(kURLErrorDomain, kURLErrorBadServerResponse,
                       "The server redirected the request to another origin (" + log::excerpt(*t.refusedRedirect, 200) +
                           "); it was not followed.");
  if (t.retryRefused)
    return Error::make(kURLErrorDomain, kURLErrorNetworkConnectionLost,
                       "The network connection was lost: the server closed the connection without answering, and "
                       "the request is not sent twice.");
  // The engine has limits of its own for headers: a line above its limit ends as "out of memory", a
  // header block above it as a receive error that says so.
  bool headersTooLarge = !t.headersComplete && (code == CURLE_OUT_OF_MEMORY || text.find("too large") != std::string::npos);
  if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED || headersTooLarge)
    return Error::make(kURLErrorDomain, kURLErrorDataLengthExceedsMaximum,
                       "The answer is larger than the " + std::to_string(t.maxAnswerBytes) + " bytes a request accepts.");
  switch (code) {
    case CURLE_URL_MALFORMAT: return err(kURLErrorBadURL, "bad URL");
    case CURLE_UNSUPPORTED_PROTOCOL: return err(kURLErrorUnsupportedURL, "unsupported URL");
    case CURLE_COULDNT_RESOLVE_HOST:
      return err(kURLErrorCannotFindHost, "A server with the specified hostname could not be found.",
                 "name not resolved: " + t.host);
    case CURLE_COULDNT_CONNECT: {
      // The system's error number separates a refused connection from other failures, such as an
      // unreachable network.
      long osErrno = 0;
      curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
      return err(kURLErrorCannotConnectToHost, "Could not connect to the server.",
                 osErrno == ECONNREFUSED ? "connection refused at " + where
                                         : "cannot connect to " + where +
                                               (osErrno ? std::string(" (") + std::strerror(static_cast<int>(osErrno)) + ")" : ""));
    }
    case CURLE_TOO_MANY_REDIRECTS: return err(kURLErrorHTTPTooManyRedirects, "too many HTTP redirects");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return err(kURLErrorServerCertificateUntrusted, "The certificate for this server is invalid.",
                 "certificate of " + where + " not trusted");
    default: break;
  }
  if (text.find("certificate required") != std::string::npos)
    return err(kURLErrorClientCertificateRequired, "The server requires a client certificate.",
               where + " requires a client certificate");
  if (text.find("unknown ca") != std::string::npos || text.find("bad certificate") != std::string::npos ||
      text.find("certificate unknown") != std::string::npos || text.find("unsupported certificate") != std::string::npos)
    return err(kURLErrorClientCertificateRejected, "The server did not accept the client certificate.",
               where + " did not accept the client certificate");
  // A server that refuses the client certificate (or its absence) sends an alert and closes; the
  // client may see the reset before the alert, so judge by what the handshake did.
  bool connectionDropped = code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_GOT_NOTHING ||
                           code == CURLE_SSL_CONNECT_ERROR;
  // An answer that had begun shows that the server got past the handshake, so a later drop is not
  // blamed on the certificate.
  if (connectionDropped && t.responseHeaders.empty() && t.received.empty()) {
    if (t.clientCert == Transfer::ClientCert::SentNone)
      return err(kURLErrorClientCertificateRequired, "The server requires a client certificate.",
                 where + " requires a client certificate");
    if (t.clientCert == Transfer::ClientCert::Sent)
      return err(kURLErrorClientCertificateRejected, "The server did not accept the client certificate.",
                 where + " did not accept the client certificate");
  }
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return err(kURLErrorSecureConnectionFailed, "An SSL error has occurred and a secure connection to the server cannot be made.");
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return err(kURLErrorNetworkConnectionLost, "The network connection was lost.", "connection to " + where + " lost");
    default:
      return err(kURLErrorUnknown, "unknown error");
  }
}

Error CurlAgent::Core::mapError(const Transfer& t, CURLcode code) const {
  Error e = describeError(t, code);
  // Fills in a reason where none was given: "bad URL (No host part in the URL)" is cut at " (" and
  // becomes "bad url".
  if (e.reason.empty()) e.reason = lower(e.description.substr(0, e.description.find(" (")));
  return e;
}

// The way out for every transfer that reports a result. The entry leaves the map before onComplete
// runs, and an id that is no longer known is ignored, so a transfer is reported at most once.
void CurlAgent::Core::complete(std::uint64_t id, TransferResult result) {
  auto it = transfers.find(id);
  if (it == transfers.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  transfers.erase(it);
  for (auto o = ctxOwners.begin(); o != ctxOwners.end();)
    o = o->second.first == id ? ctxOwners.erase(o) : std::next(o);
  if (t->easy) {
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_cleanup(t->easy);
  }
  curl_slist_free_all(t->headerList);
  // The callback is moved out and the Transfer destroyed before the call, because the callback may
  // release the last owner of the agent.
  auto done = std::move(t->spec.onComplete);
  t.reset();
  if (done) done(std::move(result));
}

void CurlAgent::Core::completeWithError(std::uint64_t id, Error error) {
  TransferResult r;
  r.error = std::move(error);
  complete(id, std::move(r));
}

void CurlAgent::Core::checkIdle() {
  auto now = Clock::now();
  // Late ids are collected first, as completeWithError() erases from the map that the loop walks
  // through.
  std::vector<std::uint64_t> late;
  for (auto& [id, t] : transfers) {
    double idle = std::chrono::duration<double>(now - t->lastActivity).count();
    if (t->spec.idleTimeout > 0 && idle > t->spec.idleTimeout) {
      t->idleTimedOut = true;
      late.push_back(id);
    }
  }
  for (auto id : late) completeWithError(id, mapError(*transfers[id], CURLE_OPERATION_TIMEDOUT));
}

// --- the agent --------------------------------------------------------------------------------

namespace {

void stopWorkersAtExit() {
  auto& workers = liveWorkers();
  // Locks the registry and then a core. A worker takes these two one after the other and not
  // nested, so the order cannot deadlock. The wait below releases the registry lock, which lets
  // workers take themselves out.
  std::unique_lock<std::mutex> lock(workers.mutex);
  for (CurlAgent::Core* core : workers.cores) {
    std::lock_guard<std::mutex> coreLock(core->mutex);
    core->stopping = true;
    if (core->multi) curl_multi_wakeup(core->multi);
  }
  // A worker waiting for a challenge answer from the main thread (which is exiting) leaves when
  // that wait times out; exit does not wait longer than this for it.
  workers.left.wait_for(lock, std::chrono::seconds(2), [&] { return workers.cores.empty(); });
}

}  // namespace

CurlAgent::CurlAgent() : m_core(std::make_shared<Core>()) {}

std::shared_ptr<CurlAgent> CurlAgent::create() {
  ensureCurl();
  std::shared_ptr<CurlAgent> agent(new CurlAgent());
  agent->m_core->multi = curl_multi_init();
  {
    // Registered before the thread exists; otherwise a quick worker could remove itself before it
    // was entered and then stay listed.
    std::lock_guard<std::mutex> lock(liveWorkers().mutex);
    liveWorkers().cores.insert(agent->m_core.get());
  }
  agent->m_thread = std::thread([core = agent->m_core] {
    core->run();
    // run() has released the core's mutex by now. Leaving the registry wakes an exit that waits
    // for the last worker.
    auto& workers = liveWorkers();
    std::lock_guard<std::mutex> lock(workers.mutex);
    workers.cores.erase(core.get());
    workers.left.notify_all();
  });
  return agent;
}

// Sets the flag under the mutex and wakes the worker, which may be asleep for up to 10 s, then
// waits for it to finish unless it is the calling thread.
CurlAgent::~CurlAgent() {
  {
    std::lock_guard<std::mutex> lock(m_core->mutex);
    m_core->stopping = true;
    if (m_core->multi) curl_multi_wakeup(m_core->multi);
  }
  if (!m_thread.joinable()) return;
  // The worker holds the core itself, so letting it finish alone is safe when the last owner
  // lets go from the worker thread.
  if (m_thread.get_id() == std::this_thread::get_id())
    m_thread.detach();
  else
    m_thread.join();
}

// Returns before the transfer starts. Even a bad URL is reported through onComplete, which runs on
// the worker and may have been called by the time the caller sees the id.
std::uint64_t CurlAgent::add(TransferSpec spec) {
  auto t = std::make_unique<Transfer>();
  t->id = m_core->nextId++;
  t->spec = std::move(spec);
  t->core = m_core.get();
  std::uint64_t id = t->id;
  std::lock_guard<std::mutex> lock(m_core->mutex);
  m_core->pendingAdds.push_back(std::move(t));
  if (m_core->multi) curl_multi_wakeup(m_core->multi);
  return id;
}

void CurlAgent::cancel(std::uint64_t transferId) {
  // A transfer not started yet is started and then completed as cancelled in the same turn.
  std::lock_guard<std::mutex> lock(m_core->mutex);
  // The worker acts on this in a later turn, so onComplete can still deliver an ordinary result if
  // the transfer finishes first.
  m_core->pendingCancels.push_back(transferId);
  if (m_core->multi) curl_multi_wakeup(m_core->multi);
}

}  // namespace platform::net_detail
