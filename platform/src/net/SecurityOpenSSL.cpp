/*
 * Wraps OpenSSL certificates, keys, trust evaluation and PKCS#12 archives in shared objects, and
 * keeps one common set of trust anchors. The anchor store is built from the system paths plus a
 * configured PEM file, cached behind a mutex and rebuilt when that file's path, time or size
 * changes. Trust evaluation borrows that store, judges the first certificate with the others as
 * helpers, and checks a host name if it was given one. A PKCS#12 import uses the same wrappers, so
 * its identity, chain and trust share one leaf object.
 */
#include "SecurityOpenSSL.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <mutex>

#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"

namespace platform {

namespace net_detail {

std::shared_ptr<SecCertificate> wrapCertificate(X509* x509) {
  if (!x509) return nullptr;
  X509_up_ref(x509);
  auto impl = std::make_unique<SecCertificate::Impl>();
  impl->x509 = x509;
  return std::make_shared<SecCertificate>(std::move(impl));
}

namespace {

// Guards the three values below, which change together: the store, the key it was built for and
// the problem found while building it.
std::mutex g_storeMutex;
X509_STORE* g_store = nullptr;
std::string g_storeKey;
std::string g_storeProblem;  // what was wrong with the anchors file of g_store

// Fingerprints the anchors file as path, modification time and size, so that editing the file
// makes trustStore() rebuild. When the size cannot be read both numbers become 0: a missing
// /etc/a.pem gives "/etc/a.pem|0|0", and the key changes once the file appears.
std::string anchorsKey(const std::string& path) {
  if (path.empty()) return "";
  std::error_code ec;
  auto time = std::filesystem::last_write_time(path, ec);
  auto size = std::filesystem::file_size(path, ec);
  return path + "|" + std::to_string(ec ? 0 : time.time_since_epoch().count()) + "|" + std::to_string(ec ? 0 : size);
}

// The extra anchors are optional: a file that is missing, unreadable or without certificates is
// reported through problem and logged, while the store with the system anchors is still returned.
X509_STORE* buildStore(const std::string& anchorsPath, std::string* problem) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  X509_STORE_set_default_paths(store);
  if (!anchorsPath.empty()) {
    BIO* bio = BIO_new_file(anchorsPath.c_str(), "r");
    if (!bio) {
      std::error_code ec;
      *problem = (std::filesystem::exists(anchorsPath, ec) ? "trust-anchor file cannot be read: "
                                                           : "trust-anchor file missing: ") + anchorsPath;
      log::warning("Security", *problem);
    } else {
      int added = 0;
      // Reads until the end of the file or the first block that cannot be decoded. The store takes
      // its own reference, so the one read here is released in every round.
      while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, x) == 1) ++added;
        X509_free(x);
      }
      BIO_free(bio);
      if (added == 0) {
        *problem = "no certificate in trust-anchor file " + anchorsPath;
        log::warning("Security", *problem);
      }
    }
  }
  // The read loop ends by failing, which leaves an error in this thread's OpenSSL queue; a later
  // TLS call could take it for its own.
  ERR_clear_error();
  return store;
}

}  // namespace

X509_STORE* trustStore() {
  std::string path = Settings::shared().get(settings::kExtraTrustAnchors);
  std::string key = anchorsKey(path);
  std::lock_guard<std::mutex> lock(g_storeMutex);
  // An unchanged key reuses the store without parsing the file again. On a rebuild the cache gives
  // up just its own reference, so a connection still using the old store keeps it alive.
  if (!g_store || key != g_storeKey) {
    if (g_store) X509_STORE_free(g_store);
    g_storeProblem.clear();
    g_store = buildStore(path, &g_storeProblem);
    g_storeKey = key;
  }
  if (g_store) X509_STORE_up_ref(g_store);
  return g_store;
}

// Reports what the last build left behind and builds nothing itself, so the text is empty until
// trustStore() has run.
std::string trustAnchorsProblem() {
  std::lock_guard<std::mutex> lock(g_storeMutex);
  return g_storeProblem;
}

std::string oneAnchorPEM() {
  static std::mutex mutex;
  static std::string cached;
  static bool done = false;
  std::lock_guard<std::mutex> lock(mutex);
  // done is set after a full search, even one that found nothing, so the search is not repeated; a
  // missing store returns before that and is tried again on the next call.
  if (done) return cached;
  X509_STORE* store = trustStore();
  if (!store) return "";
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; objects && i < sk_X509_OBJECT_num(objects) && cached.empty(); ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (!x) continue;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && PEM_write_bio_X509(bio, x) == 1) {
      char* p = nullptr;
      long n = BIO_get_mem_data(bio, &p);
      if (n > 0) cached.assign(p, static_cast<size_t>(n));
    }
    BIO_free(bio);
  }
  X509_STORE_free(store);
  done = true;
  return cached;
}

// Chooses between an address check and a DNS name check, because certificates list the two in
// different fields. "[::1]" loses its brackets, parses as IPv6 and is matched as an address;
// "example.com" parses as neither and is matched as a name.
void setVerifyHost(X509_VERIFY_PARAM* param, const std::string& hostIn) {
  std::string host = hostIn;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // A wildcard must fill its whole label: "*.example.com" can match, "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
}

std::string verifyErrorString(long code) {
  const char* s = X509_verify_cert_error_string(code);
  return s ? s : "certificate verification failed";
}

}  // namespace net_detail

// --- SecCertificate -------------------------------------------------------------------------

SecCertificate::SecCertificate(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SecCertificate::~SecCertificate() = default;

std::shared_ptr<SecCertificate> SecCertificate::createWithData(const Data& der) {
  const unsigned char* p = der.data();
  // The decoder moves p forward, so it works on a copy of the data pointer. The certificate it
  // returns already carries one reference, which Impl takes over without another X509_up_ref.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) {
    ERR_clear_error();
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->x509 = x;
  return std::make_shared<SecCertificate>(std::move(impl));
}

std::vector<std::shared_ptr<SecCertificate>> SecCertificate::createFromPEM(const std::string& pem) {
  std::vector<std::shared_ptr<SecCertificate>> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    auto impl = std::make_unique<Impl>();
    impl->x509 = x;
    out.push_back(std::make_shared<SecCertificate>(std::move(impl)));
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

Data SecCertificate::data() const {
  unsigned char* buf = nullptr;
  int n = i2d_X509(m_impl->x509, &buf);
  if (n <= 0) return {};
  Data d(buf, buf + n);
  OPENSSL_free(buf);
  return d;
}

namespace {
// Prefers the common name and falls back to the whole name on one line, such as "/C=DE/O=Example".
// A common name above 255 bytes is cut to fit the buffer.
std::string nameSummary(const X509_NAME* name) {
  if (!name) return "";
  char cn[256];
  if (X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), NID_commonName, cn, sizeof cn) > 0) return cn;
  char* line = X509_NAME_oneline(name, nullptr, 0);
  std::string s = line ? line : "";
  OPENSSL_free(line);
  return s;
}
}  // namespace

std::string SecCertificate::subjectSummary() const { return nameSummary(X509_get_subject_name(m_impl->x509)); }
std::string SecCertificate::issuerSummary() const { return nameSummary(X509_get_issuer_name(m_impl->x509)); }

bool SecCertificate::operator==(const SecCertificate& other) const {
  return X509_cmp(m_impl->x509, other.m_impl->x509) == 0;
}

// --- SecIdentity ----------------------------------------------------------------------------

SecIdentity::SecIdentity(std::shared_ptr<SecCertificate> certificate, std::unique_ptr<Key> key)
    : m_certificate(std::move(certificate)), m_key(std::move(key)) {}
SecIdentity::~SecIdentity() = default;

// --- SecTrust -------------------------------------------------------------------------------

SecTrust::SecTrust(std::vector<std::shared_ptr<SecCertificate>> certificates, std::optional<std::string> host)
    : m_certificates(std::move(certificates)), m_host(std::move(host)) {}

std::shared_ptr<SecTrust> SecTrust::create(std::vector<std::shared_ptr<SecCertificate>> certificates,
                                           std::optional<std::string> host) {
  return std::make_shared<SecTrust>(std::move(certificates), std::move(host));
}

// Treats the first certificate as the one to judge and the rest as untrusted helpers for building
// the chain up to an anchor in trustStore(). A missing or null first certificate fails at once;
// later null entries are skipped.
Status SecTrust::evaluateWithError() const {
  auto fail = [](std::string reason) {
    return Status(Error::make(kURLErrorDomain, kURLErrorServerCertificateUntrusted, std::move(reason)));
  };
  if (m_certificates.empty() || !m_certificates.front()) return fail("no certificate to evaluate");
  X509_STORE* store = net_detail::trustStore();
  if (!store) return fail("no trust store");
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < m_certificates.size(); ++i)
    if (m_certificates[i]) sk_X509_push(untrusted, m_certificates[i]->impl().x509);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  Status result = Ok{};
  if (!ctx || X509_STORE_CTX_init(ctx, store, m_certificates.front()->impl().x509, untrusted) != 1) {
    result = fail("trust evaluation could not start");
  } else {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    // With a host the chain must serve TLS servers and name the host; without one only the chain
    // is judged (the trust of an imported client identity, for example).
    if (m_host && !m_host->empty()) {
      X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
      net_detail::setVerifyHost(param, *m_host);
    }
    if (X509_verify_cert(ctx) != 1) result = fail(net_detail::verifyErrorString(X509_STORE_CTX_get_error(ctx)));
  }
  // The context refers to the stack and the store, so it is freed before them.
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);  // the certificates stay owned by their objects
  X509_STORE_free(store);
  ERR_clear_error();
  return result;
}

// --- PKCS#12 --------------------------------------------------------------------------------

Result<std::vector<PKCS12ImportItem>> SecPKCS12Import(const Data& archive, const std::string& passphrase) {
  const unsigned char* p = archive.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(archive.size()));
  if (!p12) {
    ERR_clear_error();
    return Error::make(kOSStatusErrorDomain, kSecDecodeFailed, "the data is not a PKCS#12 archive");
  }
  EVP_PKEY* pkey = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* cas = nullptr;
  // An empty passphrase may have been written as no password or as the empty string: try both.
  bool parsed = PKCS12_parse(p12, passphrase.c_str(), &pkey, &cert, &cas) == 1;
  if (!parsed && passphrase.empty()) {
    ERR_clear_error();
    parsed = PKCS12_parse(p12, nullptr, &pkey, &cert, &cas) == 1;
  }
  PKCS12_free(p12);
  if (!parsed) {
    ERR_clear_error();
    return Error::make(kOSStatusErrorDomain, kSecAuthFailed,
                       "the archive cannot be opened with this passphrase");
  }
  std::vector<PKCS12ImportItem> items;
  // An item needs both a certificate and its key; an archive that opens but lacks either gives an
  // empty list, not an error.
  if (cert && pkey) {
    PKCS12ImportItem item;
    // The wrapper takes its own reference, so cert stays valid for the alias lookup below and is
    // still freed at the end.
    auto leaf = net_detail::wrapCertificate(cert);
    auto key = std::make_unique<SecIdentity::Key>();
    key->pkey = pkey;
    // Key owns the private key from here; clearing the pointer turns the common clean-up below
    // into a no-op for it.
    pkey = nullptr;
    item.identity = std::make_shared<SecIdentity>(leaf, std::move(key));
    // The leaf comes first because SecTrust judges the front of the list.
    item.chain.push_back(leaf);
    for (int i = 0; cas && i < sk_X509_num(cas); ++i) item.chain.push_back(net_detail::wrapCertificate(sk_X509_value(cas, i)));
    item.trust = SecTrust::create(item.chain, std::nullopt);
    int len = 0;
    if (unsigned char* alias = X509_alias_get0(cert, &len); alias && len > 0)
      item.label = std::string(reinterpret_cast<char*>(alias), static_cast<size_t>(len));
    else
      item.label = leaf->subjectSummary();
    items.push_back(std::move(item));
  }
  X509_free(cert);
  EVP_PKEY_free(pkey);
  sk_X509_pop_free(cas, X509_free);
  ERR_clear_error();
  return items;
}

}  // namespace platform
