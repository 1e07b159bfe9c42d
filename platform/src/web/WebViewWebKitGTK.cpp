// The web view's engine on WebKitGTK 6.0 (GTK 4). Each view sits in its own top-level window,
// which is shown only when a snapshot is asked for, unless a desktop window has taken the view's
// widget to show it at its frame; all views of the process share one ephemeral
// network session.
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit/webkit.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "../net/SecurityOpenSSL.h"
#include "WebEngine.h"
#include "platform/core/RunLoop.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"
#include "platform/foundation/Url.h"
#include "platform/net/Security.h"

namespace platform {

namespace {

// Turns the calls of the WebEngine interface into WebKitGTK calls, and the signals of one web view
// into the events of its owner. The process state is set up on first use, and WebKitEngine takes
// its network session from there. A load passes through startLoad, the policy decision, and then a
// commit or a failure; a few remembered addresses and flags tie these separate signals together,
// so that a retry is not asked about twice and a failure is not reported twice. Evaluation and
// snapshots are asynchronous in the engine and are made blocking by running the main context until
// their callback has come. Script messages and authentication requests are handed out as reply
// objects that answer for themselves when dropped unused.
constexpr const char* kTag = "web";
constexpr const char* kDomain = "PlatformWebErrorDomain";

// ---- process-wide engine state ----

struct EngineProcess {
  // Set before the first attempt, so GTK is initialised once per process and a missing display
  // stays the answer for later calls too.
  bool initialised = false;
  std::optional<Error> failure;
  // Remains null when failure is set. makeWebEngine tests failure before it builds an engine,
  // which is what lets the constructor use this pointer unchecked.
  WebKitNetworkSession* session = nullptr;
};

EngineProcess& engineProcess() {
  static EngineProcess* p = new EngineProcess();  // lives for the process: web processes hang off it
  if (!p->initialised) {
    p->initialised = true;
    // The accessibility bus is of no use here and only produces warnings.
    setenv("GTK_A11Y", "none", 0);
    // gtk_init_check returns false without a display, where gtk_init would end the process; that
    // turns the condition into an error the caller can handle.
    if (!gtk_init_check()) {
      p->failure = Error::make(kDomain, 3, "no display: the web engine needs an X11 or Wayland display");
    } else {
      p->session = webkit_network_session_new_ephemeral();
    }
  }
  return *p;
}

// The server's chain as the engine received it, leaf first.
std::vector<std::shared_ptr<SecCertificate>> chainOf(GTlsCertificate* cert) {
  std::vector<std::shared_ptr<SecCertificate>> chain;
  // The limit of 16 bounds the work for a long or circular chain of issuers.
  for (GTlsCertificate* c = cert; c && chain.size() < 16; c = g_tls_certificate_get_issuer(c)) {
    GByteArray* der = nullptr;
    // g_object_get hands over a reference of its own to the byte array, hence the unref below once
    // the bytes have been copied into Data.
    g_object_get(c, "certificate", &der, nullptr);
    if (!der) break;
    auto sc = SecCertificate::createWithData(Data(der->data, der->data + der->len));
    g_byte_array_unref(der);
    if (!sc) break;
    chain.push_back(std::move(sc));
  }
  return chain;
}

// The same standard evaluation as the kit's own requests: system anchors plus "TrustAnchorsFile".
Status evaluateServerTrust(GTlsCertificate* cert, const std::string& host) {
  auto chain = chainOf(cert);
  if (chain.empty()) return Error::make(kURLErrorDomain, kURLErrorServerCertificateUntrusted, "no certificate");
  return SecTrust::create(std::move(chain), host)->evaluateWithError();
}

// Returns the part before the first colon in lower case, or an empty string without a colon.
// Schemes are case-insensitive, so "JavaScript:x" has to give "javascript" for the comparisons in
// isRefusedNavigation and isWebAddress to match.
std::string schemeOf(const std::string& uri) {
  auto colon = uri.find(':');
  if (colon == std::string::npos) return "";
  std::string scheme = uri.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// Decides which new-window targets may replace the page in this view; see onDecidePolicy.
bool isWebAddress(const std::string& uri) {
  std::string scheme = schemeOf(uri);
  return scheme == "http" || scheme == "https";
}

// Script, inline, local and internal documents are never loaded on a page's request: they would run
// or show with the origin of whoever navigated. An empty document for a frame is harmless (and
// common).
bool isRefusedNavigation(const std::string& uri) {
  std::string scheme = schemeOf(uri);
  if (scheme == "javascript" || scheme == "data" || scheme == "blob" || scheme == "file") return true;
  // The two permitted addresses are compared whole, so "about:blank#top" is refused like the
  // engine's internal about pages.
  if (scheme == "about") return uri != "about:blank" && uri != "about:srcdoc";
  return false;
}

WebNavigationType navigationType(WebKitNavigationType t) {
  switch (t) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return WebNavigationType::LinkClicked;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return WebNavigationType::FormSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return WebNavigationType::BackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return WebNavigationType::Reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return WebNavigationType::FormResubmitted;
    default: return WebNavigationType::Other;
  }
}

// Copies the engine's request into the kit's type for the delegate to judge. A missing address
// becomes an empty string, and a missing method leaves the default of URLRequest in place.
URLRequest requestFrom(WebKitURIRequest* r) {
  URLRequest out(webkit_uri_request_get_uri(r) ? webkit_uri_request_get_uri(r) : "");
  if (const char* method = webkit_uri_request_get_http_method(r)) out.setHTTPMethod(method);
  if (SoupMessageHeaders* h = webkit_uri_request_get_http_headers(r)) {
    // The callback runs once for each header value, in the order they were added, so a repeated
    // name arrives several times. That is why the values are added and not set.
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer ud) {
          static_cast<URLRequest*>(ud)->addValue_forHTTPHeaderField(value, name);
        },
        &out);
  }
  return out;
}

// Header fields go with the load; a body cannot (the engine loads top-level pages with GET).
WebKitURIRequest* requestTo(const URLRequest& r) {
  WebKitURIRequest* out = webkit_uri_request_new(r.URLString().c_str());
  if (SoupMessageHeaders* h = webkit_uri_request_get_http_headers(out)) {
    for (const auto& [name, value] : r.allHTTPHeaderFields())
      soup_message_headers_replace(h, name.c_str(), value.c_str());
    // Comes after the caller's own fields, so the cache policy wins over a Cache-Control field
    // given in the request.
    if (r.cachePolicy() == URLRequestCachePolicy::ReloadIgnoringLocalCacheData)
      soup_message_headers_replace(h, "Cache-Control", "no-cache");
  }
  return out;
}

// Maps engine errors to the kit's URL error domain where a counterpart exists: cancellation,
// certificate trouble, and "unknown" for the other network errors. Errors of further domains keep
// their GLib domain name and code. A null error still yields a failure, with code 0 and the
// address in its text.
Error errorFrom(const GError* e, const std::string& uri) {
  if (!e) return Error::make(kDomain, 0, "load failed: " + uri);
  // Must be tested before the general network branch below, which would turn a cancellation into
  // kURLErrorUnknown.
  if (e->domain == WEBKIT_NETWORK_ERROR && e->code == WEBKIT_NETWORK_ERROR_CANCELLED)
    return Error::make(kURLErrorDomain, kURLErrorCancelled, e->message);
  if (e->domain == G_TLS_ERROR || e->domain == WEBKIT_NETWORK_ERROR) {
    std::string m = e->message ? e->message : "";
    if (e->domain == G_TLS_ERROR) return Error::make(kURLErrorDomain, kURLErrorServerCertificateUntrusted, m);
    return Error::make(kURLErrorDomain, kURLErrorUnknown, m);
  }
  return Error::make(g_quark_to_string(e->domain), e->code, e->message ? e->message : "");
}

// ---- authentication ----

std::string pemOf(X509* x509) {
  // The memory BIO owns the bytes that BIO_get_mem_data points to, so they are copied into the
  // string before the BIO is freed.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x509);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// Writes the private key as PEM without a cipher or passphrase, since the text goes straight into
// GLib's PEM parser. The returned string therefore holds the bare key, and the caller has to wipe
// it, as tlsCertificateFor does.
std::string pemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  // Wipes the BIO's own buffer while it is still allocated; after BIO_free the pointer would
  // dangle.
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

// The identity's key, its certificate and the chain as one GTlsCertificate.
GTlsCertificate* tlsCertificateFor(const URLCredential& credential) {
  const auto& identity = credential.identity();
  if (!identity || !identity->certificate()) return nullptr;
  // The leaf has to come first: GLib takes the first certificate of the text as the one to present
  // and those after it as its issuers.
  std::string pem = pemOf(identity->certificate()->impl().x509);
  // The credential's list may contain the leaf again; it is skipped, because a second copy would
  // stand in the place of the leaf's issuer.
  for (const auto& c : credential.certificates())
    if (c && !(*c == *identity->certificate())) pem += pemOf(c->impl().x509);
  std::string key = pemOf(identity->key().pkey);
  pem += key;
  OPENSSL_cleanse(key.data(), key.size());
  GError* err = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &err);
  // Runs before the result is looked at, so the text with the key is wiped on the failure path as
  // well.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!cert) {
    log::warning(kTag, std::string("client identity not usable: ") + (err ? err->message : ""));
    if (err) g_error_free(err);
  }
  return cert;
}

WebKitCredentialPersistence persistenceOf(URLCredentialPersistence p) {
  switch (p) {
    case URLCredentialPersistence::None: return WEBKIT_CREDENTIAL_PERSISTENCE_NONE;
    case URLCredentialPersistence::ForSession: return WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION;
    default: return WEBKIT_CREDENTIAL_PERSISTENCE_PERMANENT;
  }
}

// Answers the engine's authentication request; the first answer counts, and a request nobody
// answered is cancelled when the last copy of the challenge goes.
class WebKitChallengeSender final : public URLAuthenticationChallengeSender {
 public:
  // Takes its own reference to the request, because the delegate may keep the challenge and answer
  // long after the "authenticate" signal has returned.
  explicit WebKitChallengeSender(WebKitAuthenticationRequest* r)
      : m_request(WEBKIT_AUTHENTICATION_REQUEST(g_object_ref(r))) {}
  ~WebKitChallengeSender() override {
    if (!m_answered) webkit_authentication_request_cancel(m_request);
    g_object_unref(m_request);
  }

  void useCredential_forAuthenticationChallenge(const URLCredential& credential,
                                                const URLAuthenticationChallenge& challenge) override {
    // Each answering method starts with this test or passes on to one that does, so a delegate
    // that answers twice has no second effect on the engine's request.
    if (m_answered) return;
    WebKitCredential* cred = nullptr;
    if (credential.kind() == URLCredential::Kind::Identity) {
      GTlsCertificate* cert = tlsCertificateFor(credential);
      if (!cert) {
        // Cancelling happens while m_answered is still false. Were the flag set at the top of this
        // method, cancelAuthenticationChallenge would return at once and the request would stay
        // open.
        cancelAuthenticationChallenge(challenge);
        return;
      }
      cred = webkit_credential_new_for_certificate(cert, persistenceOf(credential.persistence()));
      // The credential holds its own reference to the certificate, so the one from
      // tlsCertificateFor is given back here.
      g_object_unref(cert);
    } else if (credential.kind() == URLCredential::Kind::Password) {
      cred = webkit_credential_new(credential.user().c_str(), credential.password().c_str(),
                                   persistenceOf(credential.persistence()));
    } else {
      // Server trust is judged by the view itself and never comes as a challenge.
      performDefaultHandlingForAuthenticationChallenge(challenge);
      return;
    }
    m_answered = true;
    webkit_authentication_request_authenticate(m_request, cred);
    // The request does not take ownership of the credential, so it is freed here after the answer.
    webkit_credential_free(cred);
  }
  void continueWithoutCredentialForAuthenticationChallenge(const URLAuthenticationChallenge&) override {
    if (m_answered) return;
    m_answered = true;
    // A null credential tells the engine to go on without one, unlike cancel, which ends the
    // authentication.
    webkit_authentication_request_authenticate(m_request, nullptr);
  }
  void cancelAuthenticationChallenge(const URLAuthenticationChallenge&) override {
    if (m_answered) return;
    m_answered = true;
    webkit_authentication_request_cancel(m_request);
  }
  void performDefaultHandlingForAuthenticationChallenge(const URLAuthenticationChallenge& challenge) override {
    // With no user to ask: a certificate request goes on without one, HTTP authentication ends.
    if (webkit_authentication_request_get_scheme(m_request) == WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED) {
      continueWithoutCredentialForAuthenticationChallenge(challenge);
    } else {
      cancelAuthenticationChallenge(challenge);
    }
  }
  void rejectProtectionSpaceAndContinueWithChallenge(const URLAuthenticationChallenge& challenge) override {
    performDefaultHandlingForAuthenticationChallenge(challenge);
  }

 private:
  WebKitAuthenticationRequest* m_request;
  bool m_answered = false;
};

// Describes the engine's request in the kit's terms and attaches a sender that holds it. Schemes
// other than client certificate, Basic and Digest are passed on as the default method. The engine
// tells whether this is a retry but not how many came before, so a third attempt is still reported
// with a count of 1.
URLAuthenticationChallenge challengeFor(WebKitAuthenticationRequest* request) {
  const char* method = kURLAuthenticationMethodDefault;
  switch (webkit_authentication_request_get_scheme(request)) {
    case WEBKIT_AUTHENTICATION_SCHEME_CLIENT_CERTIFICATE_REQUESTED: method = kURLAuthenticationMethodClientCertificate; break;
    case WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC: method = kURLAuthenticationMethodHTTPBasic; break;
    case WEBKIT_AUTHENTICATION_SCHEME_HTTP_DIGEST: method = kURLAuthenticationMethodHTTPDigest; break;
    default: break;
  }
  const char* host = webkit_authentication_request_get_host(request);
  const char* realm = webkit_authentication_request_get_realm(request);
  // An absent realm and an empty one are both passed on as no realm.
  URLProtectionSpace space(host ? host : "", static_cast<int>(webkit_authentication_request_get_port(request)),
                           "https", realm && *realm ? std::optional<std::string>(realm) : std::nullopt, method);
  return URLAuthenticationChallenge(std::move(space), std::nullopt,
                                    webkit_authentication_request_is_retry(request) ? 1 : 0, std::nullopt,
                                    std::make_shared<WebKitChallengeSender>(request));
}

// ---- script replies ----

class WebKitReply final : public WebScriptReply {
 public:
  // Keeps the reply and the script context alive beyond the signal, so a native handler can answer
  // later from another turn of the main loop. The context is needed to create the answer's value.
  WebKitReply(WebKitScriptMessageReply* r, JSCValue* v)
      : m_reply(webkit_script_message_reply_ref(r)), m_context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(v)))) {}
  ~WebKitReply() override {
    // A reply dropped without an answer settles the page's promise with undefined. The bridge's
    // relay script ignores that value, so a page callback does not run with made-up data.
    if (!m_sent) {
      JSCValue* nothing = jsc_value_new_undefined(m_context);
      webkit_script_message_reply_return_value(m_reply, nothing);
      g_object_unref(nothing);
    }
    webkit_script_message_reply_unref(m_reply);
    g_object_unref(m_context);
  }
  // The first answer counts; later ones are ignored. Strings are handed over directly, other
  // values by way of their JSON text.
  void send(const nlohmann::json& value) override {
    if (m_sent) return;
    m_sent = true;
    JSCValue* v = nullptr;
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      // The length travels with the bytes, so a text containing a NUL character arrives whole,
      // where a C string would end at it.
      GBytes* bytes = g_bytes_new_static(text.data(), text.size());  // copied by the call
      v = jsc_value_new_string_from_bytes(m_context, bytes);
      g_bytes_unref(bytes);
    } else {
      v = jsc_value_new_from_json(m_context, json::write(value).c_str());
    }
    // When no value could be made, the page still gets null and its promise is settled.
    if (!v) v = jsc_value_new_null(m_context);
    webkit_script_message_reply_return_value(m_reply, v);
    g_object_unref(v);
  }
  bool isSent() const override { return m_sent; }

 private:
  WebKitScriptMessageReply* m_reply;
  JSCContext* m_context;
  bool m_sent = false;
};

// Reads the string with its length and not as a C string, for the same reason as
// WebKitReply::send: characters after an embedded NUL must survive.
std::string textOf(JSCValue* v) {
  std::string out;
  if (GBytes* bytes = jsc_value_to_string_as_bytes(v)) {
    gsize n = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    out.assign(data ? data : "", n);
    g_bytes_unref(bytes);
  }
  return out;
}

// Strings, and arrays made up of strings alone, are copied item by item without a round trip
// through JSON text; the bridge's six-string calls take this path. Everything else is serialised
// by the engine and parsed again, and a value that cannot be parsed becomes null. An empty array
// counts as all strings and gives an empty array.
Json toJson(JSCValue* v) {
  if (jsc_value_is_string(v)) return textOf(v);
  if (jsc_value_is_array(v)) {
    JSCValue* lengthValue = jsc_value_object_get_property(v, "length");
    int length = jsc_value_to_int32(lengthValue);
    g_object_unref(lengthValue);
    Json items = Json::array();
    bool allStrings = true;
    // The first item that is not a string ends the loop, and the items gathered so far are
    // discarded: ["a", 1] is converted as a whole through its JSON text below.
    for (int i = 0; i < length && allStrings; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(v, static_cast<guint>(i));
      if (jsc_value_is_string(item)) {
        items.push_back(textOf(item));
      } else {
        allStrings = false;
      }
      g_object_unref(item);
    }
    if (allStrings) return items;
  }
  char* text = jsc_value_to_json(v, 0);
  auto parsed = json::parse(text ? text : "null", true);
  g_free(text);
  return parsed.ok() ? parsed.value() : Json();
}

// Waits on the main context for `done`, at most `timeout` of real time.
bool waitFor(const bool& done, Duration timeout) {
  gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout.count() * 1e6);
  while (!done) {
    gint64 left = deadline - g_get_monotonic_time();
    if (left <= 0) return false;
    // Rounds up by one so that a remainder below a millisecond does not become a timer of 0: 400
    // microseconds left give 0 + 1 = 1 ms.
    guint ms = static_cast<guint>(left / 1000 + 1);
    // The blocking iteration below returns when some source fires. This one-shot timer guarantees
    // that within about 50 ms, so the deadline is looked at even when nothing else happens; with
    // 120 ms left it is set to 50, with 20 ms left to 21.
    GSource* wake = g_timeout_source_new(ms < 50 ? ms : 50);
    g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(wake, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    // An iteration ended by another source leaves the timer attached; destroying it here keeps
    // timers from piling up over a long wait.
    g_source_destroy(wake);
    g_source_unref(wake);
  }
  return true;
}

// ---- the engine ----

class WebKitEngine final : public WebEngine {
 public:
  // Keeps a reference to the events, so their owner must outlive the engine. The signal handlers
  // get the raw `this` pointer, which the destructor has to disconnect.
  explicit WebKitEngine(WebView::EngineEvents& events) : m_events(events) {
    EngineProcess& p = engineProcess();
    m_ucm = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The session and the content manager can be given only when the view is constructed, so both
    // must exist by this point.
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", p.session, "user-content-manager",
                                          m_ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    // A new widget carries a floating reference. Sinking it gives the engine a reference of its
    // own, so the view survives being moved between windows and is released in the destructor.
    g_object_ref_sink(m_view);
    m_window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(m_window), m_width, m_height);
    gtk_window_set_child(GTK_WINDOW(m_window), GTK_WIDGET(m_view));

    g_signal_connect(m_view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(m_view, "load-failed-with-tls-errors", G_CALLBACK(onTLSErrors), this);
    g_signal_connect(m_view, "authenticate", G_CALLBACK(onAuthenticate), this);
    g_signal_connect(m_view, "create", G_CALLBACK(onCreate), this);
    if (log::enabled(log::Level::Debug))
      g_signal_connect(m_view, "resource-load-started", G_CALLBACK(onResourceStarted), this);
  }

  ~WebKitEngine() override {
    // The timer and the signal connections carry `this`. They go first, because stopping the load
    // further down can emit signals that would otherwise reach a half-destroyed engine.
    cancelTimeout();
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_signal_handlers_disconnect_by_data(m_ucm, this);
    for (const auto& [key, handler] : m_handlers) {
      (void)handler;
      webkit_user_content_manager_unregister_script_message_handler(
          m_ucm, key.second.c_str(), key.first.empty() ? nullptr : key.first.c_str());
    }
    webkit_web_view_stop_loading(m_view);
    // A desktop window may hold the widget; it notices the empty place at its next frame.
    GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(m_view));
    // gtk_window_destroy takes along just the engine's own window, so a view held by another
    // parent is detached by hand before the last reference is dropped.
    if (parent && parent != m_window) gtk_widget_unparent(GTK_WIDGET(m_view));
    gtk_window_destroy(GTK_WINDOW(m_window));
    g_object_unref(m_view);
    g_object_unref(m_ucm);
  }

  void load(const URLRequest& request) override {
    // Kept so that a retry after a certificate was accepted can repeat the whole request with its
    // header fields, and not merely its address.
    m_lastRequest = request;
    // Each load started by the application begins with a fresh count of certificate retries and
    // without the failure reasons of earlier loads.
    m_tlsRetries.clear();
    m_tlsFailures.clear();
    startLoad(request);
  }

  void loadHTML(const std::string& html, const std::string& baseURL) override {
    m_lastRequest.reset();
    // This is the address under which the engine will ask for a policy decision: the base address,
    // or about:blank when none is given. It marks that navigation as the application's own.
    m_ownLoadURL = baseURL.empty() ? "about:blank" : baseURL;
    webkit_web_view_load_html(m_view, html.c_str(), baseURL.empty() ? nullptr : baseURL.c_str());
  }

  void reload() override { webkit_web_view_reload(m_view); }
  void stop() override { webkit_web_view_stop_loading(m_view); }
  void goBack() override { webkit_web_view_go_back(m_view); }
  void goForward() override { webkit_web_view_go_forward(m_view); }
  bool canGoBack() const override { return webkit_web_view_can_go_back(m_view); }
  bool canGoForward() const override { return webkit_web_view_can_go_forward(m_view); }
  bool isLoading() const override { return webkit_web_view_is_loading(m_view); }
  std::string uri() const override {
    const char* u = webkit_web_view_get_uri(m_view);
    return u ? u : "";
  }

  // Runs the script in the page's main world and returns its result as text: 1 + 1 gives "2",
  // while undefined and null give an empty string. A script that throws yields error 7, a timeout
  // error 6. Other main-loop work runs during the wait, so callers must expect events before this
  // returns.
  Result<std::string> evaluate(const std::string& script, Duration timeout) override {
    struct Call {
      bool done = false;
      std::optional<std::string> value;
      std::string error;
    };
    // Shared with the callback, which may come after a timed-out wait has returned.
    auto call = std::make_shared<Call>();
    // The C callback can carry just a plain pointer, so a copy of the shared pointer is put on the
    // heap. The callback takes it over and deletes it, also when it runs after the timeout.
    auto* holder = new std::shared_ptr<Call>(call);
    webkit_web_view_evaluate_javascript(
        m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, "platform://evaluate", nullptr,
        [](GObject* source, GAsyncResult* result, gpointer ud) {
          std::unique_ptr<std::shared_ptr<Call>> h(static_cast<std::shared_ptr<Call>*>(ud));
          Call& c = **h;
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
          if (v) {
            if (jsc_value_is_undefined(v) || jsc_value_is_null(v)) {
              c.value = std::string();
            } else {
              char* s = jsc_value_to_string(v);
              c.value = s ? s : "";
              g_free(s);
            }
            g_object_unref(v);
          } else {
            c.error = err ? err->message : "script failed";
          }
          if (err) g_error_free(err);
          c.done = true;
        },
        holder);
    if (!waitFor(call->done, timeout)) return Error::make(kDomain, 6, "script evaluation timed out");
    if (call->value) return *call->value;
    return Error::make(kDomain, 7, call->error);
  }

  // Injects the script at document start, before the page's own scripts, into every document
  // loaded from then on. An empty world name means the page's own world. Scripts are kept in the
  // order they were added, which lets a later assignment to the same variable win.
  void addUserScript(const std::string& source, UserScriptFrames frames, const std::string& world) override {
    WebKitUserContentInjectedFrames f =
        frames == UserScriptFrames::AllFrames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    WebKitUserScript* s =
        world.empty() ? webkit_user_script_new(source.c_str(), f, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)
                      : webkit_user_script_new_for_world(source.c_str(), f, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                         world.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(m_ucm, s);
    webkit_user_script_unref(s);
  }

  void addScriptMessageHandler(const std::string& name, const std::string& world,
                               WebView::ScriptMessageHandler handler) override {
    auto key = std::make_pair(world, name);
    // Registering a name again in the same world merely replaces the stored handler. A second
    // signal connection would run onScriptMessage twice for one message.
    bool fresh = m_handlers.find(key) == m_handlers.end();
    m_handlers[key] = std::move(handler);
    if (!fresh) return;
    webkit_user_content_manager_register_script_message_handler_with_reply(m_ucm, name.c_str(),
                                                                          world.empty() ? nullptr : world.c_str());
    // The part after "::" is the signal's detail, which limits this connection to messages for
    // that name; onScriptMessage reads it back.
    std::string signal = "script-message-with-reply-received::" + name;
    g_signal_connect(m_ucm, signal.c_str(), G_CALLBACK(onScriptMessage), this);
  }

  void setViewportSize(int width, int height) override {
    // Zero and negative sizes become 1, since a negative size has a meaning of its own in GTK:
    // "not set".
    m_width = width > 0 ? width : 1;
    m_height = height > 0 ? height : 1;
    gtk_window_set_default_size(GTK_WINDOW(m_window), m_width, m_height);
    // The default size affects just the engine's own window; the request on the view itself also
    // holds when the view sits in another parent.
    gtk_widget_set_size_request(GTK_WIDGET(m_view), m_width, m_height);
  }

  void* nativeWidget() const override { return GTK_WIDGET(m_view); }

  // Shows the engine's window if needed, then captures the visible part of the page. The time to
  // map and first draw, up to about 2.3 seconds, comes on top of `timeout`, which covers the
  // capture alone. The main context runs meanwhile, so other events may arrive.
  Result<WebSnapshot> snapshot(Duration timeout) override {
    // A widget that a desktop window let go returns to the engine's own window.
    if (!gtk_widget_get_parent(GTK_WIDGET(m_view))) gtk_window_set_child(GTK_WINDOW(m_window), GTK_WIDGET(m_view));
    bool inOwnWindow = gtk_widget_get_parent(GTK_WIDGET(m_view)) == m_window;
    // A view placed in another window is captured where it is; whether that window is shown is not
    // for the engine to change, so a hidden one is an error.
    if (!inOwnWindow && !gtk_widget_get_mapped(GTK_WIDGET(m_view)))
      return Error::make(kDomain, 8, "web view is not shown");
    if (inOwnWindow && !gtk_widget_get_mapped(m_window)) {
      gtk_window_present(GTK_WINDOW(m_window));
      bool mapped = false;
      // Give the window a moment to map and the page to draw into it.
      gint64 until = g_get_monotonic_time() + 2'000'000;
      while (!gtk_widget_get_mapped(GTK_WIDGET(m_view)) && g_get_monotonic_time() < until)
        g_main_context_iteration(nullptr, FALSE);
      mapped = gtk_widget_get_mapped(GTK_WIDGET(m_view));
      if (!mapped) return Error::make(kDomain, 8, "web view could not be shown for a snapshot");
      bool never = false;
      // Nothing sets this flag, so the call runs the main loop for the full 0.3 seconds; its false
      // result is expected and ignored.
      waitFor(never, seconds(0.3));  // let the page draw a frame or two
    }
    struct Shot {
      bool done = false;
      GdkTexture* texture = nullptr;
      std::string error;
    };
    auto shot = std::make_shared<Shot>();
    auto* holder = new std::shared_ptr<Shot>(shot);
    webkit_web_view_get_snapshot(
        m_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer ud) {
          std::unique_ptr<std::shared_ptr<Shot>> h(static_cast<std::shared_ptr<Shot>*>(ud));
          GError* err = nullptr;
          (*h)->texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
          if (err) {
            (*h)->error = err->message;
            g_error_free(err);
          }
          (*h)->done = true;
        },
        holder);
    if (!waitFor(shot->done, timeout)) return Error::make(kDomain, 9, "snapshot timed out");
    if (!shot->texture) return Error::make(kDomain, 10, "snapshot failed: " + shot->error);
    WebSnapshot out;
    out.width = gdk_texture_get_width(shot->texture);
    out.height = gdk_texture_get_height(shot->texture);
    // gdk_texture_download writes four bytes a pixel with rows spaced by the given stride. At 375
    // by 667 pixels that is 1500 bytes a row and 1,000,500 in all; the size is multiplied as
    // size_t so that large pictures do not overflow an int.
    out.stride = out.width * 4;
    out.pixels.resize(static_cast<size_t>(out.stride) * static_cast<size_t>(out.height));
    gdk_texture_download(shot->texture, out.pixels.data(), static_cast<gsize>(out.stride));
    g_object_unref(shot->texture);
    return out;
  }

 private:
  // Shared by load and by the certificate retry. The flags are reset before the engine is called,
  // so nothing left from the previous load affects how the signals of this one are read.
  void startLoad(const URLRequest& request) {
    cancelTimeout();
    m_ownLoadURL = request.URLString();
    m_committed = false;
    m_timedOut = false;
    WebKitURIRequest* r = requestTo(request);
    webkit_web_view_load_request(m_view, r);
    g_object_unref(r);
    double secs = request.timeoutInterval();
    if (secs > 0) {
      // The limit runs until the first commit, not until the page is complete: onLoadChanged stops
      // the timer at the commit. An interval of 2.5 becomes 2500 ms; zero or less sets no timer.
      m_timeoutSource = g_timeout_add(static_cast<guint>(secs * 1000), onTimeout, this);
    }
  }

  void cancelTimeout() {
    if (m_timeoutSource) g_source_remove(m_timeoutSource);
    // Zero means that no timer is running. Clearing it keeps a second call from removing a source
    // that no longer exists.
    m_timeoutSource = 0;
  }

  static gboolean onTimeout(gpointer ud) {
    auto* self = static_cast<WebKitEngine*>(ud);
    // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first; otherwise
    // cancelTimeout, reached through stop_loading, would remove it a second time.
    self->m_timeoutSource = 0;
    if (!self->m_committed) {
      // Set before the load is stopped, because stopping makes the engine report a cancellation.
      // onLoadFailed recognises it by this flag and stays silent, leaving the time-out as the one
      // failure reported.
      self->m_timedOut = true;
      webkit_web_view_stop_loading(self->m_view);
      self->m_events.didFail(Error::make(kURLErrorDomain, kURLErrorTimedOut, "The request timed out."));
    }
    return G_SOURCE_REMOVE;
  }

  // Judges a navigation in this order: an address let through in advance, the application's own
  // load, the refused schemes, and at last the delegate. Returning TRUE tells the engine that the
  // decision has been made here; responses and other kinds get FALSE and the engine's default.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer ud) {
    auto* self = static_cast<WebKitEngine*>(ud);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* uriRequest = webkit_navigation_action_get_request(action);
    URLRequest request = requestFrom(uriRequest);
    // A retry after a trusted certificate was accepted is the same navigation: do not ask again.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !self->m_bypassURL.empty() &&
        request.URLString() == self->m_bypassURL) {
      // The pass is good for one navigation. A later one to the same address goes to the delegate
      // again.
      self->m_bypassURL.clear();
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    bool ownLoad = !newWindow && !self->m_ownLoadURL.empty() && request.URLString() == self->m_ownLoadURL;
    // Used up by the first match, so a page that later navigates to the same address is treated
    // like any other and has its scheme checked.
    if (ownLoad) self->m_ownLoadURL.clear();
    if (!ownLoad && isRefusedNavigation(request.URLString())) {
      log::warning(kTag, "refused a navigation to " + log::excerpt(request.URLString(), 120));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebNavigationType navType = navigationType(webkit_navigation_action_get_navigation_type(action));
    bool allow = self->m_events.decidePolicy(request, navType);
    if (newWindow) {
      // There are no other windows: an allowed new-window link opens in this view. Only a web
      // address may: anything else would run or show in the main frame as the page shown there,
      // whichever frame asked for it.
      webkit_policy_decision_ignore(decision);
      if (allow && isWebAddress(request.URLString())) {
        // The delegate has just allowed this address. Without the pass, the load started below
        // would come back as an ordinary navigation and be asked about again.
        self->m_bypassURL = request.URLString();
        webkit_web_view_load_request(self->m_view, uriRequest);
      }
      return TRUE;
    }
    if (allow) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // Translates the engine's load stages into start and finish events. The commit is the dividing
  // line: up to it a load can time out, and a finish without one is not reported as a success.
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer ud) {
    auto* self = static_cast<WebKitEngine*>(ud);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        self->m_committed = false;
        self->m_events.didStart();
        break;
      case WEBKIT_LOAD_COMMITTED:
        self->m_committed = true;
        self->cancelTimeout();
        break;
      case WEBKIT_LOAD_FINISHED:
        // A failed load also finishes, without a commit: it was reported as a failure.
        if (self->m_committed) self->m_events.didFinish();
        self->m_committed = false;
        break;
      default:
        break;
    }
  }

  // Filters out failures that are already reported or are the result of a policy decision, and
  // passes on the rest. Returning TRUE keeps the engine from showing its own error page.
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer ud) {
    auto* self = static_cast<WebKitEngine*>(ud);
    self->cancelTimeout();
    if (self->m_timedOut && error && error->domain == WEBKIT_NETWORK_ERROR &&
        error->code == WEBKIT_NETWORK_ERROR_CANCELLED) {
      return TRUE;  // already reported as a time-out
    }
    if (error && error->domain == WEBKIT_POLICY_ERROR && error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) {
      return TRUE;  // the navigation was refused or replaced by a policy decision
    }
    log::debug(kTag, "load failed: " + log::excerpt(uri ? uri : "") + ": " + log::excerpt(error ? error->message : ""));
    Error failure = errorFrom(error, uri ? uri : "");
    // The engine's error says little about the cause. When onTLSErrors has left a reason for this
    // address, it replaces the engine's code and reason, and is removed so that it serves one
    // failure.
    if (auto it = self->m_tlsFailures.find(uri ? uri : ""); it != self->m_tlsFailures.end()) {
      failure.domain = kURLErrorDomain;
      failure.code = kURLErrorServerCertificateUntrusted;
      failure.reason = it->second;
      self->m_tlsFailures.erase(it);
    }
    self->m_events.didFail(failure);
    // No error page: the view keeps showing what it showed, and only real documents commit.
    return TRUE;
  }

  // Gives a certificate the engine rejected a second evaluation by the kit. If that accepts it,
  // the certificate is allowed for the host and the load repeated, and TRUE suppresses the
  // failure. Otherwise the reason is stored and FALSE lets "load-failed" follow, where
  // onLoadFailed picks it up.
  static gboolean onTLSErrors(WebKitWebView*, const char* failingURI, GTlsCertificate* cert, GTlsCertificateFlags flags,
                              gpointer ud) {
    auto* self = static_cast<WebKitEngine*>(ud);
    std::string uri = failingURI ? failingURI : "";
    auto url = Url::parse(uri);
    if (!url || url->host().empty()) return FALSE;
    // Starts at 0 for an address not seen before. At most two retries are made for each address
    // until the next load(), so a certificate that the engine keeps rejecting does not cause an
    // endless loop.
    int& retries = self->m_tlsRetries[uri];
    Status trust = evaluateServerTrust(cert, url->host());
    if (retries < 2 && trust.ok()) {
      ++retries;
      // The engine checks only the system's anchors; this chain passed the kit's evaluation, so
      // accept exactly this certificate for this host and load again.
      webkit_network_session_allow_tls_certificate_for_host(engineProcess().session, cert, url->host().c_str());
      // Set before the load is repeated, so that its policy decision passes without asking the
      // delegate again.
      self->m_bypassURL = uri;
      // An address other than the application's last request, such as a link followed from the
      // page, has no stored request and is repeated by address alone.
      if (self->m_lastRequest && self->m_lastRequest->URLString() == uri) {
        // startLoad is given a copy, so it does not depend on m_lastRequest staying unchanged
        // while the engine is being called.
        URLRequest again = *self->m_lastRequest;
        self->startLoad(again);
      } else {
        webkit_web_view_load_uri(self->m_view, uri.c_str());
      }
      return TRUE;
    }
    // The failure that follows carries the cause to the delegate, which tells it.
    std::string reason = "certificate of " + log::excerpt(url->host(), 100) +
                         (url->port() ? ":" + std::to_string(*url->port()) : std::string()) + " not trusted: " +
                         (trust.ok() ? std::string("refused again") : trust.error().description);
    if (std::string anchors = net_detail::trustAnchorsProblem(); !anchors.empty()) reason += "; " + anchors;
    log::debug(kTag, reason + " (flags " + std::to_string(static_cast<int>(flags)) + ")");
    self->m_tlsFailures[uri] = reason;
    return FALSE;  // load-failed follows
  }

  static gboolean onAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer ud) {
    auto* self = static_cast<WebKitEngine*>(ud);
    const char* host = webkit_authentication_request_get_host(request);
    log::debug(kTag, "authentication request from " + log::excerpt(host ? host : "", 100) + " (scheme " +
                         std::to_string(static_cast<int>(webkit_authentication_request_get_scheme(request))) +
                         (webkit_authentication_request_is_retry(request) ? ", retry)" : ")"));
    // TRUE below promises the engine an answer, which may come later through the challenge's
    // sender. If the delegate lets the challenge go unanswered, the sender's destructor cancels
    // the request.
    self->m_events.authenticationChallenge(challengeFor(request));
    return TRUE;
  }

  // Debug builds of a page's trouble: subresources that fail say why.
  static void onResourceStarted(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
    g_signal_connect(resource, "failed", G_CALLBACK(+[](WebKitWebResource* r, GError* error, gpointer) {
                       log::debug(kTag, "resource failed: " + log::excerpt(webkit_web_resource_get_uri(r)) + ": " +
                                            log::excerpt(error ? error->message : ""));
                     }),
                     nullptr);
    g_signal_connect(resource, "failed-with-tls-errors",
                     G_CALLBACK(+[](WebKitWebResource* r, GTlsCertificate*, GTlsCertificateFlags flags, gpointer) {
                       log::debug(kTag, "resource failed TLS: " + log::excerpt(webkit_web_resource_get_uri(r)) +
                                            " flags " + std::to_string(static_cast<int>(flags)));
                     }),
                     nullptr);
  }

  // Null tells the engine that no new view is made, so script that asks for a window gets none.
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer ud) {
    auto* self = static_cast<WebKitEngine*>(ud);
    // The signal's detail is not handed to the callback: find the handler by trying the names
    // registered for this manager. Each handler has its own detailed connection, so use the
    // emission's detail.
    GSignalInvocationHint* hint = g_signal_get_invocation_hint(self->m_ucm);
    // The detail is the text after "::" in the connected signal name, so for a handler registered
    // as "brivanBridge" this gives "brivanBridge".
    std::string name = hint && hint->detail ? g_quark_to_string(hint->detail) : "";
    Json body = toJson(value);
    // Shared with the handler, which may keep it to answer later. When the last copy goes without
    // an answer, the WebKitReply destructor settles the page's promise.
    auto answer = std::make_shared<WebKitReply>(reply, value);
    for (auto& [key, handler] : self->m_handlers) {
      if (key.second == name && handler) {
        auto h = handler;  // the handler may replace itself
        h(body, answer);
        return TRUE;
      }
    }
    return TRUE;  // unknown handler: the reply answers null when released
  }

  WebView::EngineEvents& m_events;
  WebKitUserContentManager* m_ucm = nullptr;
  WebKitWebView* m_view = nullptr;
  GtkWidget* m_window = nullptr;
  int m_width = 375;
  int m_height = 667;
  bool m_committed = false;
  bool m_timedOut = false;
  guint m_timeoutSource = 0;
  std::optional<URLRequest> m_lastRequest;
  // An address whose next navigation passes without asking the delegate, because it was already
  // allowed: a certificate retry or a new-window link opened in this view. Empty when there is
  // none.
  std::string m_bypassURL;
  // The address of the load the application itself started: it may be of any scheme.
  std::string m_ownLoadURL;
  // Counts the retries by address after an accepted certificate; cleared by load().
  std::map<std::string, int> m_tlsRetries;
  std::map<std::string, std::string> m_tlsFailures;  // why a load's certificate was refused, by address
  std::map<std::pair<std::string, std::string>, WebView::ScriptMessageHandler> m_handlers;  // (world, name)
};

}  // namespace

// The first call here or in webEngineStatus initialises GTK for the process, so both belong on the
// main thread.
std::unique_ptr<WebEngine> makeWebEngine(WebView::EngineEvents& events) {
  if (engineProcess().failure) return nullptr;
  return std::make_unique<WebKitEngine>(events);
}

// Can be called before any engine exists: it triggers the same one-time set-up and reports its
// stored outcome.
Status webEngineStatus() {
  EngineProcess& p = engineProcess();
  if (p.failure) return *p.failure;
  return Ok{};
}

}  // namespace platform
