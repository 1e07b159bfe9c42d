/*
 * Runs an HTTPS service that binds a user id to an identity card, with photos, a speech video and
 * a member record kept in a store. A POSTed JSON envelope passes depth and parse checks, is
 * recorded, may meet an injected fault, and then goes through one dispatch that checks command,
 * credentials and user id before calling a handler from a table. Handlers report failure by
 * throwing a message code, which the request handler turns into the answer. INIT_V3 must come
 * first, since its session id is needed for the uploads and the registration. Settings, faults and
 * recorded calls share one mutex between server threads and the owner's setters.
 */
#include "VerificationService.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Text.h"
#include "platform/media/Asset.h"
#include "platform/storage/FileManager.h"
#include "platform/foundation/Json.h"

namespace brivan::services {

using nlohmann::json;

namespace {

constexpr const char* kCallPath = "/yvsdk/call";
constexpr const char* kFilePrefix = "/yvsdk/file/";

// An answer that ends the command with a message code.
struct Refusal {
  std::string code;
};

// Sixteen random bytes become 32 lowercase hex digits, high half first, so byte 0xA7 gives "a7".
// The file route matches exactly this shape, so a change of length or alphabet must be made there
// too. A failed RAND_bytes throws, which a caller over HTTP sees as MSG-9999.
std::string randomId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

// The pointer refers into the object and is good only while that object lives unchanged. A member
// whose value is JSON null is still found, so callers test the type as well as the pointer.
const json* memberOf(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A required non-empty string member.
std::string requiredString(const json& object, const char* key) {
  const json* v = memberOf(object, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) throw Refusal{"MSG-0001"};
  return v->get<std::string>();
}

// A required string member that may be empty (a binding without a mobile number, as the open-card
// flow's face verification sends it).
std::string requiredStringOrEmpty(const json& object, const char* key) {
  const json* v = memberOf(object, key);
  if (!v || !v->is_string()) throw Refusal{"MSG-0001"};
  return v->get<std::string>();
}

// A member of the wrong type counts as absent: "tag": 5 gives nullopt rather than a refusal.
std::optional<std::string> optionalString(const json& object, const char* key) {
  const json* v = memberOf(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Where callers drop the result, as with "device", the call serves purely as a presence check.
const json& requiredObject(const json& object, const char* key) {
  const json* v = memberOf(object, key);
  if (!v || !v->is_object()) throw Refusal{"MSG-0001"};
  return *v;
}

// Looks at the start and end markers without decoding the picture. The size test comes first to
// keep the indices in range; at the minimum of four bytes, index 2 is also the last but one, so FF
// D8 FF D9 passes.
bool isJPEG(const std::vector<std::uint8_t>& d) {
  return d.size() >= 4 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF && d[d.size() - 2] == 0xFF &&
         d[d.size() - 1] == 0xD9;
}

// The letters "ftyp" follow the four size bytes of an MP4's first box, hence indices 4 to 7.
bool isMP4(const std::vector<std::uint8_t>& d) {
  return d.size() >= 12 && d[4] == 'f' && d[5] == 't' && d[6] == 'y' && d[7] == 'p';
}

// A missing or empty member is MSG-0001, while text that is present but does not decode is
// MSG-0002.
std::vector<std::uint8_t> decodeBase64Member(const json& body, const char* key) {
  auto text = requiredString(body, key);
  auto bytes = platform::base64::decodeStrict(text);
  if (!bytes) throw Refusal{"MSG-0002"};
  return *bytes;
}

// 8,388,608 bytes, measured after decoding; the Base64 text in the request is about a third
// longer, and options.maxBodyBytes has to leave room for it.
constexpr size_t kMaxSpeechVideoBytes = 8u << 20;

// The liveness screen's speech video in full: the four characters shown (each from the session's
// pool), their four 1.5 s windows, the format members, 120 loudness samples on the 0…120 scale, and a
// movie that really holds a few seconds of picture and sound at the width and height the body gives.
void checkSpeechVideo(const json& body, const std::vector<std::uint8_t>& video, const std::string& pool) {
  // Four characters, counted by code point as the screen draws them, each from the pool (when the
  // pool has a character to draw: else the screen drew from its own).
  const auto vcode = requiredString(body, "vcode");
  const auto characters = platform::text::drawableCharacters(vcode);
  // Joining the characters again and comparing with vcode shows whether drawableCharacters left
  // anything out; without this, four good characters with something undrawable beside them would
  // pass the count.
  std::string joined;
  for (const auto& c : characters) joined += c;
  if (characters.size() != 4 || joined != vcode) throw Refusal{"MSG-0002"};
  const auto offered = platform::text::drawableCharacters(pool);
  for (const auto& c : characters)
    if (!offered.empty() && std::find(offered.begin(), offered.end(), c) == offered.end()) throw Refusal{"MSG-0002"};
  const json* intervals = memberOf(body, "vcodeTimeInterval");
  if (!intervals || !intervals->is_array() || intervals->size() != 4) throw Refusal{"MSG-0002"};
  // The windows are compared as text, so the string "1.5" passes while the number 1.5 or "1.50" is
  // refused.
  for (const auto& interval : *intervals)
    if (!interval.is_string() || interval.get<std::string>() != "1.5") throw Refusal{"MSG-0002"};
  if (optionalString(body, "encoder").value_or("") != "H264") throw Refusal{"MSG-0002"};
  // Checked here so that width and height can be read as numbers further down without another
  // test. The declared duration only has to be a number; the length that counts is the movie's
  // own.
  for (const char* key : {"width", "height", "durationSecond"}) {
    const json* v = memberOf(body, key);
    if (!v || !v->is_number()) throw Refusal{"MSG-0002"};
  }
  // Dereferenced without a test because keepSpeechVideo calls this function only when db2List is
  // present. A new caller must keep to that.
  const json& samples = *memberOf(body, "db2List");
  if (!samples.is_array() || samples.size() != 120) throw Refusal{"MSG-0002"};
  // Samples must be whole numbers from -30 to 120; a value written as 0.0 parses as a
  // floating-point number and is refused.
  for (const auto& sample : samples)
    if (!sample.is_number_integer() || sample.get<long long>() < -30 || sample.get<long long>() > 120)
      throw Refusal{"MSG-0002"};
  // The movie is examined as a player would: from a file of its own.
  const auto folder = platform::files::temporaryDirectory();
  if (!folder.ok()) throw std::runtime_error("no temporary folder to examine the video in");
  // A random name keeps uploads examined at the same moment on different workers from writing over
  // each other's file.
  const auto file = folder.value() / ("speech-" + randomId() + ".mp4");
  if (!platform::files::writeFileAtomically(file, platform::Data(video.begin(), video.end())).ok())
    throw std::runtime_error("cannot write the video to examine it");
  auto asset = platform::Asset::assetWithFile(file);
  // The file goes before any of the refusals below can throw, so a rejected video leaves nothing
  // behind. The error_code overload keeps a failed removal from turning into an exception.
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  if (!asset->isReadable() || asset->tracksWithMediaType(platform::kMediaTypeVideo).empty() ||
      asset->tracksWithMediaType(platform::kMediaTypeAudio).empty())
    throw Refusal{"MSG-0002"};
  const double seconds = asset->duration().seconds();
  // Written as a negated range so that a duration that is not a number is refused too; the plain
  // form, seconds < 4 || seconds > 10, would let it through.
  if (!(seconds >= 4.0 && seconds <= 10.0)) throw Refusal{"MSG-0002"};
  // The width and height describe the picture as it is shown (the frames turned by the track's matrix).
  const auto& track = *asset->tracksWithMediaType(platform::kMediaTypeVideo).front();
  const platform::Size n = track.naturalSize();
  const platform::AffineTransform t = track.preferredTransform();
  // Applies the matrix without its translation. For a 640 by 480 track turned a quarter (a = 0, b
  // = 1, c = -1, d = 0) the width is |-480| = 480 and the height 640; the absolute values remove
  // the sign that a turn brings in.
  const double shownWidth = std::abs(t.a * n.width + t.c * n.height);
  const double shownHeight = std::abs(t.b * n.width + t.d * n.height);
  // Half a pixel of tolerance absorbs rounding in the matrix arithmetic, while a difference of one
  // whole pixel is still refused.
  if (std::abs((*memberOf(body, "width")).get<double>() - shownWidth) > 0.5 ||
      std::abs((*memberOf(body, "height")).get<double>() - shownHeight) > 0.5)
    throw Refusal{"MSG-0002"};
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. It needs equal lengths, so the size
// test has to stay in front of it.
bool secretsEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Weighted sum of the first seventeen digits, modulo 11, picks the last character. Seventeen ones
// give the sum of the weights, 100; 100 % 11 is 1, so the number must end in '0'. Only an
// upper-case X is accepted, and the date inside is not checked. Callers rely on a true result
// meaning 18 characters with digits at 0 to 16 before they cut the number up.
bool isValidResidentIdentityNumber(const std::string& n) {
  if (n.size() != 18) return false;
  static const int weights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static const char checks[11] = {'1', '0', 'X', '9', '8', '7', '6', '5', '4', '3', '2'};
  int sum = 0;
  for (int i = 0; i < 17; ++i) {
    if (n[static_cast<size_t>(i)] < '0' || n[static_cast<size_t>(i)] > '9') return false;
    sum += (n[static_cast<size_t>(i)] - '0') * weights[i];
  }
  return n[17] == checks[sum % 11];
}

// The state behind the public class and the handlers that run on the server's threads. The mutex
// guards stopping, configMap, checkReads, faults, calls and callBytes. The options are filled in
// before the server thread starts and are then read without a lock, so they must not change
// afterwards.
struct VerificationService::Impl {
  VerificationServiceOptions options;
  std::unique_ptr<VerificationStore> store;
  std::unique_ptr<brivan::service::GuardedServer> server;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;
  json configMap;
  // How many MEMBER_DETAIL_V3 reads a member needs before its pending checks pass.
  int checkReads = 1;
  // Keyed by command and user id; an empty user id stands for any user.
  std::map<std::pair<std::string, std::string>, Fault> faults;
  std::deque<ReceivedCall> calls;
  size_t callBytes = 0;

  // What one kept call costs against the budget (its body, and a little for the record).
  static size_t cost(const ReceivedCall& call) { return call.rawBody.size() + 256; }
  // The caller holds the mutex. The oldest calls go first when the budget is passed: with 1000
  // bytes, two bodies of 300 cost 556 each, 1112 together, so the first is dropped and 556 remain.
  // A call costing more than the whole budget is skipped at the start, since adding it would push
  // out everything, itself included.
  void keep(ReceivedCall call) {
    if (cost(call) > options.keptCallBytes) return;
    callBytes += cost(call);
    calls.push_back(std::move(call));
    while (callBytes > options.keptCallBytes) {
      callBytes -= cost(calls.front());
      calls.pop_front();
    }
  }

  // An empty id gives an empty address, so a part that was not submitted does not show up as a
  // link to the bare prefix.
  std::string fileURL(const std::string& id) const {
    if (id.empty()) return std::string();
    return "https://" + options.address + ":" + std::to_string(options.port) + kFilePrefix + id;
  }

  std::optional<Fault> takeFault(const std::string& command, const std::string& uid) {
    std::lock_guard lock(mutex);
    // The exact user's fault wins over the one for any user.
    for (const auto& key : {std::make_pair(command, uid), std::make_pair(command, std::string())}) {
      auto it = faults.find(key);
      if (it == faults.end()) continue;
      Fault fault = it->second;
      // A count of 2 fires twice and is then erased; zero or less is not counted down and stays
      // until cleared or replaced. The fault is copied before this line because the erase destroys
      // the original.
      if (it->second.times > 0 && --it->second.times == 0) faults.erase(it);
      return fault;
    }
    return std::nullopt;
  }

  // Waits, but gives up when the service stops.
  void stall(int milliseconds) {
    // The wait releases the mutex, so other calls go on while this one stalls. The predicate
    // covers spurious wake-ups and a stop that came before the wait began.
    // options.maxStallMilliseconds must be at least 0, since std::clamp requires ordered bounds.
    std::unique_lock lock(mutex);
    milliseconds = std::clamp(milliseconds, 0, options.maxStallMilliseconds);
    stopped.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping; });
  }

  void handleCall(const httplib::Request& request, httplib::Response& response);
  void handleFile(const httplib::Request& request, httplib::Response& response);
  json dispatch(const std::string& command, const std::string& uid, const json& envelope);

  // One call past dispatch's shared checks: the body is the envelope's, or an empty object.
  struct Call {
    // References to dispatch's locals and to the parsed envelope: a handler must not keep a Call
    // beyond its own return.
    const std::string& appId;
    const std::string& uid;
    const json& envelope;
    const json& body;
  };
  struct Command {
    const char* name;
    json (Impl::*handle)(const Call&);
  };
  static const Command kCommands[];
  // Code "0" marks success; the overload below adds the command's result as "body".
  static json done() { return json{{"code", "0"}}; }
  static json done(json body) {
    json ok = done();
    ok["body"] = std::move(body);
    return ok;
  }
  json init(const Call& call);
  std::string imageType(const Call& call);
  json uploadImage(const Call& call);
  json updateImage(const Call& call);
  void checkSpeechFields(const Call& call);
  json uploadVideo(const Call& call);
  json updateVideo(const Call& call);
  json keepSpeechVideo(const Call& call, std::optional<StoredMember> m);
  json registerMember(const Call& call);
  json unbindUid(const Call& call);
  json memberDetail(const Call& call);
  json idcardVerification(const Call& call);
  json updateMobileNo(const Call& call);
  json updateProperty(const Call& call);
  json uploadLog(const Call& call);
  json memberRecord(const StoredMember& m);
  StoredMember requireMember(const std::string& appId, const std::string& uid);
  void requireSession(const json& envelope, const std::string& appId, const std::string& uid);
  std::string storeImage(const std::string& appId, const std::string& uid, const std::string& type,
                         const json& body);
};

// Builds everything in an Impl and wraps it in the service object once the server is seen running,
// so a caller gets either a working service or null with a reason.
std::unique_ptr<VerificationService> VerificationService::start(const VerificationServiceOptions& options,
                                                                std::string* error) {
  if (options.appId.empty() || options.appSecret.empty()) {
    if (error) *error = "an application id and secret are needed";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->configMap = options.configMap;
  impl->checkReads = options.checkReadsUntilPassed;
  std::string storeError;
  impl->store = VerificationStore::open(options.databaseFile, &storeError);
  if (!impl->store) {
    if (error) *error = "database: " + storeError;
    return nullptr;
  }
  impl->store->putApp({options.appId, options.appSecret, AppState::Active});
  impl->server = brivan::service::GuardedServer::create(options.certificateFile.string(), options.privateKeyFile.string(),
                                                        "", options.limits);
  // The certificate and key are loaded while the server is constructed, and a failure there shows
  // only through is_valid.
  if (!impl->server->is_valid()) {
    if (error) *error = "the server certificate or key cannot be used";
    return nullptr;
  }
  impl->server->set_payload_max_length(options.maxBodyBytes);
  // One request per connection: a connection kept open would hold stop() for the keep-alive time.
  impl->server->set_keep_alive_max_count(1);
  Impl* raw = impl.get();  // the server stops before Impl goes (stop() joins its thread)
  impl->server->Post(kCallPath, [raw](const httplib::Request& q, httplib::Response& r) { raw->handleCall(q, r); });
  // Group 1 is the id that handleFile looks up; any other shape gets the server's own 404.
  impl->server->Get(R"(/yvsdk/file/([0-9a-f]{32}))",
                    [raw](const httplib::Request& q, httplib::Response& r) { raw->handleFile(q, r); });
  // Port 0 asks the system for a free port. A failure of either kind leaves -1, so one test below
  // covers both. The real port is written to Impl's copy, from which fileURL and baseURL build
  // addresses, while the error text shows the port asked for.
  if (impl->options.port == 0) impl->options.port = impl->server->bind_to_any_port(options.address);
  else if (!impl->server->bind_to_port(options.address, options.port)) impl->options.port = -1;
  if (impl->options.port <= 0) {
    if (error) *error = "cannot listen on " + options.address + ":" + std::to_string(options.port);
    return nullptr;
  }
  impl->server->listening();
  impl->thread = std::thread([raw] { raw->server->listen_after_bind(); });
  // A stop() before the loop runs would be lost and the join would hang: wait until it runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl->server->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl->server->is_running()) {
    if (error) *error = "the server did not start";
    // Destroying a joinable std::thread ends the process, hence the detach; the release keeps Impl
    // alive because the detached thread still uses it through raw.
    impl->server->stop();
    impl->thread.detach();  // NOTE: leaks the server object rather than hang on it
    impl.release();
    return nullptr;
  }
  return std::unique_ptr<VerificationService>(new VerificationService(std::move(impl)));
}

VerificationService::VerificationService(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

VerificationService::~VerificationService() { stop(); }

// The flag is set under the mutex so that a handler about to stall cannot miss it between its test
// and its wait. Stalled handlers must be woken before the join, or the join would last as long as
// their stalls. A second call, such as the destructor's after an explicit stop, finds no joinable
// thread and returns.
void VerificationService::stop() {
  {
    std::lock_guard lock(m_impl->mutex);
    m_impl->stopping = true;
  }
  m_impl->stopped.notify_all();
  if (m_impl->server) m_impl->server->stop();
  if (m_impl->thread.joinable()) m_impl->thread.join();
}

const std::string& VerificationService::address() const { return m_impl->options.address; }
int VerificationService::port() const { return m_impl->options.port; }
std::string VerificationService::baseURL() const {
  return "https://" + m_impl->options.address + ":" + std::to_string(m_impl->options.port);
}

void VerificationService::addApp(const std::string& appId, const std::string& appSecret, AppState state) {
  m_impl->store->putApp({appId, appSecret, state});
}

// Takes effect from the next INIT_V3 answer, and also changes the character pool that speech
// videos are checked against. A null value leaves "configMap" out of the answer.
void VerificationService::setConfigMap(json configMap) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->configMap = std::move(configMap);
}

// With 1 or less, the first MEMBER_DETAIL_V3 passes the pending checks; members already registered
// are measured against the new number too.
void VerificationService::setCheckReadsUntilPassed(int reads) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->checkReads = reads;
}

// Replaces a fault already set for the same pair, together with its remaining count.
void VerificationService::setFault(const std::string& command, const std::string& uid, Fault fault) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->faults[{command, uid}] = std::move(fault);
}

void VerificationService::clearFaults() {
  std::lock_guard lock(m_impl->mutex);
  m_impl->faults.clear();
}

std::optional<StoredMember> VerificationService::member(const std::string& appId, const std::string& uid) {
  return m_impl->store->member(appId, uid);
}

// False when there is no such member. An index other than 0 also keeps IDCARD_VERIFICATION_V3 from
// raising it to 3.
bool VerificationService::setReviewState(const std::string& appId, const std::string& uid, int index,
                                         const std::string& remark, const std::string& statusBit, bool automatic) {
  auto m = m_impl->store->member(appId, uid);
  if (!m) return false;
  m->recommendIndex = index;
  m->recommendRemark = remark;
  m->recommendStatusBit = statusBit;
  m->recommendAutomatic = automatic;
  m_impl->store->putMember(*m);
  return true;
}

// 0 is pending, 1 is passed, and other values stay as set. The read count is not reset here, so a
// 0 given to a member already read often enough turns to 1 on its next MEMBER_DETAIL_V3.
bool VerificationService::setCheckStatus(const std::string& appId, const std::string& uid, int front, int back,
                                         int video) {
  auto m = m_impl->store->member(appId, uid);
  if (!m) return false;
  m->frontState = front;
  m->backState = back;
  m->videoState = video;
  m_impl->store->putMember(*m);
  return true;
}

// Changes what was read from the card, not what the member stated, so a difference between the two
// makes the record report a mismatch.
bool VerificationService::setRecognised(const std::string& appId, const std::string& uid, const std::string& name,
                                        const std::string& number) {
  auto m = m_impl->store->member(appId, uid);
  if (!m) return false;
  m->recognisedName = name;
  m->recognisedNumber = number;
  m_impl->store->putMember(*m);
  return true;
}

std::optional<StoredUpload> VerificationService::upload(const std::string& id) { return m_impl->store->upload(id); }

std::vector<StoredLog> VerificationService::logs(const std::string& appId) { return m_impl->store->logs(appId); }

// Returns a copy made under the lock, so the caller can look through it while new calls arrive.
std::vector<ReceivedCall> VerificationService::receivedCalls() const {
  std::lock_guard lock(m_impl->mutex);
  return {m_impl->calls.begin(), m_impl->calls.end()};
}

// Takes the same path as a call over the network, including the recording and the faults, without
// a connection.
void VerificationService::answerCall(const httplib::Request& request, httplib::Response& response) {
  m_impl->handleCall(request, response);
}

// Both must be cleared together: with a stale byte count, keep would drop new calls too early.
void VerificationService::clearReceivedCalls() {
  std::lock_guard lock(m_impl->mutex);
  m_impl->calls.clear();
  m_impl->callBytes = 0;
}

// ---------------------------------------------------------------------------------------------
// Requests

void VerificationService::Impl::handleFile(const httplib::Request& request, httplib::Response& response) {
  // An image given by address has no bytes here; memberRecord hands out its own address instead of
  // one on this service.
  auto stored = store->upload(request.matches[1].str());
  if (!stored || stored->kind == "url") {
    response.status = 404;
    response.set_content("not found", "text/plain");
    return;
  }
  response.set_content(std::string(stored->data.begin(), stored->data.end()), stored->mime.c_str());
}

void VerificationService::Impl::handleCall(const httplib::Request& request, httplib::Response& response) {
  auto reply = [&](const json& answer) { response.set_content(answer.dump(2), "application/json; charset=utf-8"); };
  // Copying or comparing a value recurses once per level: refuse depths no real envelope has.
  bool tooDeep = platform::json::nestedDeeperThan(request.body, platform::json::kMaxNestingDepth);
  // The last argument turns parse exceptions off, so bad text yields a discarded value. Text
  // nested too deeply is not parsed at all and stands as null, leaving command and uid empty.
  json envelope = tooDeep ? json(nullptr) : json::parse(request.body, nullptr, false);
  std::string command, uid;
  if (envelope.is_object()) {
    command = optionalString(envelope, "type").value_or("");
    uid = optionalString(envelope, "uid").value_or("");
  }
  {
    // Recording comes before any refusal, so malformed calls are kept as well. A budget of 0 turns
    // recording off.
    std::lock_guard lock(mutex);
    if (options.keptCallBytes > 0) keep({command, uid, request.get_header_value("Content-Type"), request.body});
  }
  // Depth is refused with status 400, while text that is merely not a JSON object gets the same
  // code with the normal status.
  if (tooDeep) {
    response.status = 400;
    return reply(json{{"code", "MSG-0012"}});
  }
  if (envelope.is_discarded() || !envelope.is_object()) return reply(json{{"code", "MSG-0012"}});

  // Taken after the envelope checks, so a malformed call does not use up a counted fault.
  auto fault = takeFault(command, uid);
  if (fault && fault->kind == FaultKind::Stall) {
    stall(fault->stallMilliseconds);
    // A stall only delays: with the fault cleared, the call goes on to its normal answer.
    fault.reset();
  }
  if (fault) {
    // These faults answer without running the command, so the store is unchanged. Truncated leaves
    // the switch because its command really runs and only the answer is cut.
    switch (fault->kind) {
      case FaultKind::MessageCode: return reply(json{{"code", fault->code}});
      case FaultKind::Http500:
        response.status = 500;
        response.set_content("internal server error", "text/plain");
        return;
      case FaultKind::NonJson: response.set_content("<html>不是JSON</html>", "text/html"); return;
      case FaultKind::CodeZeroWithoutBody: return reply(json{{"code", "0"}});
      case FaultKind::RawBody: response.set_content(fault->body, "application/json; charset=utf-8"); return;
      case FaultKind::Truncated:
      case FaultKind::Stall: break;
    }
  }
  json answer;
  try {
    // A Refusal carries the code for the client. Standard exceptions, such as a missing temporary
    // folder, become MSG-9999 without their text.
    answer = dispatch(command, uid, envelope);
  } catch (const Refusal& refusal) {
    answer = json{{"code", refusal.code}};
  } catch (const std::exception&) {
    answer = json{{"code", "MSG-9999"}};
  }
  if (fault && fault->kind == FaultKind::Truncated) {
    std::string text = answer.dump(2);
    // Half of a JSON object lacks its closing brace and so cannot parse: the 17 bytes of a bare
    // success answer are cut to 8, ending inside "code".
    response.set_content(text.substr(0, text.size() / 2), "application/json; charset=utf-8");
    return;
  }
  reply(answer);
}

StoredMember VerificationService::Impl::requireMember(const std::string& appId, const std::string& uid) {
  // Hands back a copy: changes to it count only after putMember.
  auto m = store->member(appId, uid);
  if (!m) throw Refusal{"MSG-0008"};
  return *m;
}

void VerificationService::Impl::requireSession(const json& envelope, const std::string& appId,
                                               const std::string& uid) {
  // A missing session, an unknown one and one of another application get the same MSG-0003; only
  // the right application learns that the user id is the wrong one.
  auto sessionId = optionalString(envelope, "sessionId").value_or("");
  if (sessionId.empty()) throw Refusal{"MSG-0003"};
  auto session = store->session(sessionId);
  if (!session || session->first != appId) throw Refusal{"MSG-0003"};
  // A session opened for one user id does not carry another's uploads.
  if (session->second != uid) throw Refusal{"MSG-0020"};
}

std::string VerificationService::Impl::storeImage(const std::string& appId, const std::string& uid,
                                                  const std::string& type, const json& body) {
  // Each refusal below throws before putUpload, so a bad image leaves no upload behind. When both
  // "img" and "imgUrl" are present, "img" is used.
  StoredUpload upload;
  upload.id = randomId();
  upload.appId = appId;
  upload.uid = uid;
  upload.type = type;
  if (memberOf(body, "img")) {
    upload.kind = "image";
    upload.mime = "image/jpeg";
    upload.data = decodeBase64Member(body, "img");
    if (!isJPEG(upload.data)) throw Refusal{"MSG-0002"};
  } else if ((type == "IF" || type == "IB") && memberOf(body, "imgUrl")) {
    // The address is kept as given; the service does not fetch what a client points it at.
    upload.kind = "url";
    upload.url = requiredString(body, "imgUrl");
    if (upload.url.rfind("https://", 0) != 0 && upload.url.rfind("http://", 0) != 0) throw Refusal{"MSG-0002"};
  } else {
    throw Refusal{"MSG-0001"};
  }
  store->putUpload(upload);
  return upload.id;
}

// Builds the full answer from a member; the stored check states and texts decide the results, and
// no image is examined here.
json VerificationService::Impl::memberRecord(const StoredMember& m) {
  auto urlOf = [&](const std::string& id) -> std::string {
    if (id.empty()) return std::string();
    auto u = store->upload(id);
    if (u && u->kind == "url") return u->url;
    return fileURL(id);
  };
  json front{{"imgId", m.frontImgId}, {"imgUrl", urlOf(m.frontImgId)}};
  if (!m.cardFaceImgId.empty()) {
    front["faceImgId"] = m.cardFaceImgId;
    front["imgOfficialFaceUrl"] = urlOf(m.cardFaceImgId);
  }
  if (!m.faceImgId.empty()) front["imgFaceUrl"] = urlOf(m.faceImgId);
  json info{{"name", m.recognisedName}, {"number", m.recognisedNumber}};
  // The validity test guards the cuts, since substr would throw on a number that is too short.
  // With 19900307 at positions 6 to 13, the year is 1990, the month 03 and the day 07; the digit
  // at 16 is odd for a man and even for a woman.
  if (isValidResidentIdentityNumber(m.recognisedNumber)) {
    info["year"] = m.recognisedNumber.substr(6, 4);
    info["month"] = m.recognisedNumber.substr(10, 2);
    info["day"] = m.recognisedNumber.substr(12, 2);
    info["sex"] = ((m.recognisedNumber[16] - '0') % 2) ? "男" : "女";
    info["oriAdministrativeArea"] = m.recognisedNumber.substr(0, 6);
  }
  front["info"] = info;
  // Birthday and sex are read out of the number, so they are valid exactly when it is.
  bool numberValid = isValidResidentIdentityNumber(m.recognisedNumber);
  front["validity"] = json{{"address", true}, {"birthday", numberValid}, {"name", !m.recognisedName.empty()},
                           {"number", numberValid}, {"sex", numberValid}};
  json back{{"imgId", m.backImgId},
            {"imgUrl", urlOf(m.backImgId)},
            {"authorityConfidence", 0.93},
            {"idcardWithinPeriod", "true"},
            {"info", json{{"authority", "测试市公安局"}, {"timelimit", "2016.01.01-2036.01.01"}}},
            {"validity", json{{"authority", true}, {"timelimit", true}}}};
  // In the order the result screen shows them: the face photo, then the video's poster. This
  // service makes no posters, so the list ends after the face photo (the card sides have their own
  // addresses in "idcard").
  json imgUrls = json::array();
  if (!m.faceImgId.empty()) imgUrls.push_back(urlOf(m.faceImgId));
  // Compares what was read from the card with what the member stated. Both the name and the number
  // must match, byte for byte.
  bool sameCard = m.recognisedName == m.memberName && m.recognisedNumber == m.idcard;
  json memberObject{{"uid", m.uid},
                    {"memberName", m.memberName},
                    {"mobileNo", m.mobileNo},
                    {"idcard", m.idcard},
                    {"imgUrls", imgUrls},
                    {"videoUrl", urlOf(m.videoId)},
                    {"idcardCertResult", sameCard ? "一致" : "不一致"},
                    {"idcardCertRtnmsg", sameCard ? "认证成功" : "姓名或身份证号不一致"},
                    {"idcardFaceCertResult", m.frontState == 1 ? "通过" : "处理中"},
                    {"idcardFaceCertConfidence", m.frontState == 1 ? 0.91 : 0.0},
                    {"faceCertResult", m.videoState == 1 ? "通过" : "处理中"},
                    {"faceCertConfidence", m.videoState == 1 ? 0.88 : 0.0},
                    {"hackCheckResult", "通过"},
                    {"hackCheckScore", 0.02},
                    {"videoLipCertResult", m.videoState == 1 ? "通过" : "处理中"},
                    {"videoLipCertConfidence", m.videoState == 1 ? 0.86 : 0.0}};
  // Taken from the stated number, whereas the sex under the card's front comes from the recognised
  // one, so the two can differ.
  if (isValidResidentIdentityNumber(m.idcard)) memberObject["sex"] = ((m.idcard[16] - '0') % 2) ? "男" : "女";
  return json{{"uid", m.uid},
              {"recommend", json{{"index", m.recommendIndex},
                                 {"remark", m.recommendRemark},
                                 {"statusBit", m.recommendStatusBit},
                                 {"automatic", m.recommendAutomatic}}},
              {"checkStatus", json{{"idcardFront", m.frontState}, {"idcardBack", m.backState}, {"video", m.videoState}}},
              {"idcard", json{{"front", front}, {"back", back}}},
              {"member", memberObject}};
}

// Each command's handler; dispatch has already checked the command, the credentials and the user id.
const VerificationService::Impl::Command VerificationService::Impl::kCommands[] = {
    {"INIT_V3", &Impl::init},
    {"UPLOAD_IMG_V3", &Impl::uploadImage},
    {"REGISTER_V3", &Impl::registerMember},
    {"UNBIND_UID_V3", &Impl::unbindUid},
    {"MEMBER_DETAIL_V3", &Impl::memberDetail},
    {"IDCARD_VERIFICATION_V3", &Impl::idcardVerification},
    {"MEMBER_MOBILENO_UPD", &Impl::updateMobileNo},
    {"UPDATE_PROPERTY_V3", &Impl::updateProperty},
    {"UPDATE_IMG_V3", &Impl::updateImage},
    {"UPLOAD_LOG_V3", &Impl::uploadLog},
    {"UPLOAD_VIDEO_V3", &Impl::uploadVideo},
    {"UPDATE_VIDEO_V3", &Impl::updateVideo}};

// The order of the checks decides which code a call with several mistakes gets: an unknown command
// is reported before bad credentials, and those before a missing user id.
json VerificationService::Impl::dispatch(const std::string& command, const std::string& uid, const json& envelope) {
  if (command.empty()) throw Refusal{"MSG-0001"};
  auto handler = std::find_if(std::begin(kCommands), std::end(kCommands),
                              [&](const Command& c) { return command == c.name; });
  if (handler == std::end(kCommands)) throw Refusal{"MSG-0006"};
  // Credentials.
  auto appId = optionalString(envelope, "appId").value_or("");
  if (appId.empty()) throw Refusal{"MSG-0027"};
  auto app = store->app(appId);
  if (!app) throw Refusal{"MSG-0027"};
  // The secret is checked before the state, so only a caller who knows it learns that the
  // application is disabled or out of balance.
  if (!secretsEqual(optionalString(envelope, "appSecret").value_or(""), app->appSecret)) throw Refusal{"MSG-0023"};
  if (app->state == AppState::Disabled) throw Refusal{"MSG-0024"};
  if (app->state == AppState::NoBalance) throw Refusal{"MSG-0026"};
  // The log may come before any user id is known.
  if (uid.empty() && command != "UPLOAD_LOG_V3") throw Refusal{"MSG-0028"};
  // Must outlive the handler, because Call keeps a reference to it when the envelope has no object
  // as its body. Handlers can thus look up members without checking the body first.
  const json empty = json::object();
  const json* bodyPointer = memberOf(envelope, "body");
  const json& body = bodyPointer && bodyPointer->is_object() ? *bodyPointer : empty;
  return (this->*handler->handle)(Call{appId, uid, envelope, body});
}

json VerificationService::Impl::init(const Call& call) {
  const json* mobile = memberOf(call.body, "mobileNo");
  // The number must be a string but may be empty; an empty one is then reported as not existing
  // without asking the store.
  if (!mobile || !mobile->is_string()) throw Refusal{"MSG-0001"};
  requiredObject(call.body, "device");
  // A new session is opened on each call, bound to this application and user id, which
  // requireSession compares later.
  std::string sessionId = randomId();
  store->putSession(sessionId, call.appId, call.uid, mobile->get<std::string>(), options.sessionLifetimeSeconds);
  json answer{{"uidExist", store->member(call.appId, call.uid).has_value()},
              {"mobileNoExist", !mobile->get_ref<const std::string&>().empty() &&
                                    store->mobileNoKnown(call.appId, mobile->get<std::string>())},
              {"sessionId", sessionId}};
  {
    // Copied under the lock, since setConfigMap may replace the value from another thread.
    std::lock_guard lock(mutex);
    if (!configMap.is_null()) answer["configMap"] = configMap;
  }
  return done(answer);
}

std::string VerificationService::Impl::imageType(const Call& call) {
  auto type = requiredString(call.body, "type");
  if (type != "IF" && type != "IB" && type != "FM" && type != "IFC" && type != "BC") throw Refusal{"MSG-0002"};
  // The envelope's "types" is optional and is ignored when it is not a string; a string must be
  // "full" or "face".
  if (auto types = optionalString(call.envelope, "types"); types && *types != "full" && *types != "face") {
    throw Refusal{"MSG-0002"};
  }
  return type;
}

json VerificationService::Impl::uploadImage(const Call& call) {
  auto type = imageType(call);
  // The host's own card photos need no binding session.
  if (type != "BC") requireSession(call.envelope, call.appId, call.uid);
  // The image is only stored here. It becomes part of a member when REGISTER_V3 names its id.
  auto id = storeImage(call.appId, call.uid, type, call.body);
  return done(json{{"imgId", id}, {"type", type}});
}

json VerificationService::Impl::updateImage(const Call& call) {
  auto type = imageType(call);
  if (type == "BC") throw Refusal{"MSG-0002"};
  auto m = requireMember(call.appId, call.uid);
  // storeImage alone would accept an address for the card sides; a replacement must bring the
  // picture itself.
  if (!memberOf(call.body, "img")) throw Refusal{"MSG-0001"};
  auto id = storeImage(call.appId, call.uid, type, call.body);
  // A new picture puts its check back to pending: a card side resets its own state, a face photo
  // resets the video's, and the face cut from the card (IFC) resets none. The comma keeps both
  // assignments under the one if.
  if (type == "IF") m.frontImgId = id, m.frontState = 0;
  if (type == "IB") m.backImgId = id, m.backState = 0;
  if (type == "FM") m.faceImgId = id, m.videoState = 0;
  if (type == "IFC") m.cardFaceImgId = id;
  // Starts the count again, so the new picture needs the full number of detail reads before it
  // passes.
  m.reads = 0;
  store->putMember(m);
  return done(json{{"imgId", id}, {"type", type}});
}

void VerificationService::Impl::checkSpeechFields(const Call& call) {
  if (optionalString(call.body, "type").value_or("") != "SPEECH") throw Refusal{"MSG-0002"};
  requiredString(call.body, "vcode");
}

json VerificationService::Impl::uploadVideo(const Call& call) {
  checkSpeechFields(call);
  requireSession(call.envelope, call.appId, call.uid);
  return keepSpeechVideo(call, std::nullopt);
}

json VerificationService::Impl::updateVideo(const Call& call) {
  checkSpeechFields(call);
  return keepSpeechVideo(call, requireMember(call.appId, call.uid));
}

// Shared by upload and update: without a member the video is just stored, for REGISTER_V3 to name
// later; with one it replaces the member's video and sets that check back to pending.
json VerificationService::Impl::keepSpeechVideo(const Call& call, std::optional<StoredMember> m) {
  StoredUpload upload{randomId(), call.appId, call.uid, "video", "SPEECH", "video/mp4",
                      decodeBase64Member(call.body, "video"), ""};
  if (!isMP4(upload.data) || upload.data.size() > kMaxSpeechVideoBytes) throw Refusal{"MSG-0002"};
  // The screen's upload carries its loudness samples: then everything it sends is checked.
  if (memberOf(call.body, "db2List")) {
    std::string pool;
    {
      // The pool is copied out so that the mutex is free during the check, which writes and reads
      // a file and would otherwise hold up the other calls.
      std::lock_guard lock(mutex);
      if (const json* v = memberOf(configMap, "preSetAuthCodeHZSet"); v && v->is_string()) pool = v->get<std::string>();
    }
    checkSpeechVideo(call.body, upload.data, pool);
  }
  // Stored after all checks have passed, so a refused video leaves no upload.
  store->putUpload(upload);
  if (m) {
    m->videoId = upload.id;
    m->videoState = 0;
    m->reads = 0;
    store->putMember(*m);
  }
  return done(json{{"videoId", upload.id}});
}

// Collects and checks everything in a local record and stores it at the end, so a refusal at any
// step leaves no half-made member.
json VerificationService::Impl::registerMember(const Call& call) {
  const std::string& appId = call.appId;
  const std::string& uid = call.uid;
  const json& body = call.body;
  requireSession(call.envelope, appId, uid);
  if (store->member(appId, uid)) throw Refusal{"MSG-0029"};
  StoredMember m;
  m.appId = appId;
  m.uid = uid;
  m.memberName = requiredString(body, "memberName");
  m.mobileNo = requiredStringOrEmpty(body, "mobileNo");
  m.idcard = requiredString(body, "idcard");
  requiredObject(body, "device");
  m.videoId = requiredString(body, "videoId");
  if (!isValidResidentIdentityNumber(m.idcard)) throw Refusal{"MSG-0002"};
  // Within one application an identity number belongs to one user id; another id asking for it
  // gets MSG-0007.
  if (auto other = store->uidWithIdcard(appId, m.idcard); other && *other != uid) throw Refusal{"MSG-0007"};
  const json* ids = memberOf(body, "imgIds");
  // The position carries the meaning: card front, card back, face photo and, as an optional
  // fourth, the face from the card. The types are compared below, so the right images in the wrong
  // order are refused.
  if (!ids || !ids->is_array() || ids->size() < 3 || ids->size() > 4) throw Refusal{"MSG-0001"};
  std::vector<StoredUpload> images;
  for (const auto& id : *ids) {
    if (!id.is_string()) throw Refusal{"MSG-0002"};
    auto u = store->upload(id.get<std::string>());
    // The ids come from the client, so an image must belong to this application and this user
    // before it is used.
    if (!u || u->appId != appId || u->uid != uid || u->kind == "video") throw Refusal{"MSG-0002"};
    images.push_back(*u);
  }
  if (images[0].type != "IF" || images[1].type != "IB" || images[2].type != "FM") throw Refusal{"MSG-0002"};
  if (images.size() == 4 && images[3].type != "IFC") throw Refusal{"MSG-0002"};
  auto video = store->upload(m.videoId);
  if (!video || video->uid != uid || video->kind != "video") throw Refusal{"MSG-0002"};
  m.frontImgId = images[0].id;
  m.backImgId = images[1].id;
  m.faceImgId = images[2].id;
  if (images.size() == 4) m.cardFaceImgId = images[3].id;
  // No text is read from the card: the stated values are taken as recognised, so a new member
  // starts out matching until setRecognised or UPDATE_PROPERTY_V3 changes one side.
  m.recognisedName = m.memberName;
  m.recognisedNumber = m.idcard;
  store->putMember(m);
  return done(memberRecord(m));
}

json VerificationService::Impl::unbindUid(const Call& call) {
  auto reason = requiredString(call.body, "reasonCode");
  if (reason != "01" && reason != "02" && reason != "03" && reason != "04" && reason != "99") {
    throw Refusal{"MSG-0002"};
  }
  // Called for its refusal alone: unbinding a user who is not bound is MSG-0008 rather than a
  // silent success.
  requireMember(call.appId, call.uid);
  store->deleteMember(call.appId, call.uid);
  return done();
}

json VerificationService::Impl::memberDetail(const Call& call) {
  auto m = requireMember(call.appId, call.uid);
  int reads;
  {
    std::lock_guard lock(mutex);
    reads = checkReads;
  }
  // This read counts itself. With three reads required, the first two answers still show pending
  // checks and the third shows them passed.
  m.reads += 1;
  if (m.reads >= reads) {
    // Parts still being checked pass; failed ones stay failed until submitted again.
    if (m.frontState == 0) m.frontState = 1;
    if (m.backState == 0) m.backState = 1;
    if (m.videoState == 0) m.videoState = 1;
  }
  store->putMember(m);
  return done(memberRecord(m));
}

json VerificationService::Impl::idcardVerification(const Call& call) {
  auto m = requireMember(call.appId, call.uid);
  // Raises the index from 0 to 3 when the stated number is valid and agrees with the card.
  // Otherwise the member stays as it was, and the answer is still a success carrying the record.
  if (m.recommendIndex == 0 && isValidResidentIdentityNumber(m.idcard) && m.recognisedNumber == m.idcard &&
      m.recognisedName == m.memberName) {
    m.recommendIndex = 3;
  }
  store->putMember(m);
  return done(memberRecord(m));
}

json VerificationService::Impl::updateMobileNo(const Call& call) {
  auto m = requireMember(call.appId, call.uid);
  // Registration accepts an empty number, but a change to an empty one is refused.
  m.mobileNo = requiredString(call.body, "mobileNo");
  store->putMember(m);
  return done();
}

json VerificationService::Impl::updateProperty(const Call& call) {
  auto m = requireMember(call.appId, call.uid);
  // Changes the stated side and leaves the recognised values alone, so a new name or number makes
  // the record report a mismatch with the card. The edits are on a copy, so an invalid number
  // leaves the stored member untouched.
  m.memberName = requiredString(call.body, "memberName");
  m.idcard = requiredString(call.body, "idcard");
  if (!isValidResidentIdentityNumber(m.idcard)) throw Refusal{"MSG-0002"};
  store->putMember(m);
  return done();
}

json VerificationService::Impl::uploadLog(const Call& call) {
  const json* content = memberOf(call.body, "content");
  if (!content || !content->is_array()) throw Refusal{"MSG-0001"};
  auto tag = optionalString(call.body, "tag").value_or("");
  auto level = optionalString(call.body, "level").value_or("");
  // Entries are stored one by one: if the third is not an object, the answer is MSG-0002 but the
  // first two remain. An empty list is a success that stores nothing.
  for (const auto& entry : *content) {
    if (!entry.is_object()) throw Refusal{"MSG-0002"};
    const json* index = memberOf(entry, "index");
    // The user id may be empty here, as dispatch allows for this command. A missing or non-integer
    // index is stored as 0.
    StoredLog log{call.appId, call.uid, tag, level, index && index->is_number_integer() ? index->get<long long>() : 0,
                  optionalString(entry, "msg").value_or("")};
    store->putLog(log);
  }
  return done();
}

}  // namespace brivan::services
