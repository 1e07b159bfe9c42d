/*
 * Checks the foundation helpers, largely with tables of inputs and expected results, and with
 * round trips where length or position matters. The Base64, JSON, URL and text helpers are given
 * their whole input in the call, so their tests can run in any order. The wall clock, the
 * environment and Settings belong to the process, so the tests that change them put them back at
 * the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"
#include "platform/foundation/System.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/Url.h"
#include "platform/testing/TestEnvironment.h"

using namespace platform;

namespace {

TEST(Base64, EncodesWithPaddingAndNoLineBreaks) {
  EXPECT_EQ(base64::encode(std::string_view("")), "");
  EXPECT_EQ(base64::encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64::encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64::encode(std::string_view("foo")), "Zm9v");
  EXPECT_EQ(base64::encode(std::string_view("foobar")), "Zm9vYmFy");
  // 3000 bytes give 4000 symbols, far beyond the 64 or 76 at which some encoders break lines.
  std::string big(3000, 'x');
  EXPECT_EQ(base64::encode(big).find('\n'), std::string::npos);
}

// Every length around the three-byte groups, every byte value: encoding round-trips through the strict
// decoder and uses only the alphabet and the padding.
TEST(Base64, EncodingRoundTripsAtEveryLength) {
  Data bytes;
  for (int n = 0; n < 600; ++n) {
    std::string text = base64::encode(bytes);
    // Each group of up to three bytes becomes four symbols: 4 bytes give (4 + 2) / 3 * 4 = 8.
    ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    auto back = base64::decodeStrict(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes) << n;
    // Adds one byte after each pass, so pass n tests length n. Because 97 is odd, any 256 passes
    // in a row produce all 256 byte values, starting 13, 110, 207.
    bytes.push_back(static_cast<std::uint8_t>(n * 97 + 13));
  }
  // a symbol outside the alphabet anywhere, in a whole group or in the last one, is refused
  for (const char* text : {"Zm9vYmFyYQ==", "Zm9vYmFyYmE="})
    for (size_t at = 0; at < 11 && text[at] != '='; ++at) {
      std::string bad = text;
      bad[at] = '*';
      EXPECT_FALSE(base64::decodeStrict(bad)) << bad;
    }
}

TEST(Base64, StrictRefusesWhatLenientSkips) {
  struct Case {
    const char* text;
    // No value means that the decoder refuses the text, which differs from decoding to an empty
    // string.
    std::optional<std::string> strict, lenient;
  };
  // The lenient decoder skips foreign characters and accepts missing padding, but stops at the
  // first padding: "Zm==Zm==" gives only "f". A lone symbol carries six bits, too few for a byte,
  // so both refuse it.
  const Case cases[] = {
      {"Zm9vYmFy", "foobar", "foobar"},
      {"Zm9v\nYmFy", std::nullopt, "foobar"},  // a line break inside
      {"Zm9v YmFy", std::nullopt, "foobar"},
      {"Zm8=", "fo", "fo"},
      {"Zm8", std::nullopt, "fo"},            // missing padding
      {"Zm9v*", std::nullopt, "foo"},
      {"Z", std::nullopt, std::nullopt},      // a lone symbol is never bytes
      {"", "", ""},
      {"Zm==Zm==", std::nullopt, "f"},       // padding in the middle
  };
  for (const auto& c : cases) {
    auto s = base64::decodeStrict(c.text);
    auto l = base64::decodeLenient(c.text);
    EXPECT_EQ(s ? std::optional<std::string>(stringFromData(*s)) : std::nullopt, c.strict) << c.text;
    EXPECT_EQ(l ? std::optional<std::string>(stringFromData(*l)) : std::nullopt, c.lenient) << c.text;
  }
}

TEST(Json, MemberConversionsFollowThePlatformRules) {
  struct Case {
    Json value;
    bool b;
    long long i;
    double d;
    std::optional<std::string> s;
  };
  // Fractions are cut toward zero, so -2.9 gives -2. Strings are read up to the first character
  // that does not fit, so "  42abc" gives 42. "YES" and "true" count as true although their number
  // is 0. An integer too large is held at the maximum while the double keeps 1e20. Null and
  // containers give false, zero and no string.
  const Case cases[] = {
      {true, true, 1, 1.0, "1"},
      {false, false, 0, 0.0, "0"},
      {0, false, 0, 0.0, "0"},
      {7, true, 7, 7.0, "7"},
      {-2.9, true, -2, -2.9, "-2.9"},
      {0.5, true, 0, 0.5, "0.5"},
      {"1", true, 1, 1.0, "1"},
      {"0", false, 0, 0.0, "0"},
      {"  42abc", true, 42, 42.0, "  42abc"},
      {"-007", true, -7, -7.0, "-007"},
      {"YES", true, 0, 0.0, "YES"},
      {"true", true, 0, 0.0, "true"},
      {"no", false, 0, 0.0, "no"},
      {"3.75", true, 3, 3.75, "3.75"},
      {"", false, 0, 0.0, ""},
      {"99999999999999999999", true, 9223372036854775807LL, 1e20, "99999999999999999999"},
      {nullptr, false, 0, 0.0, std::nullopt},
      {Json::array({1}), false, 0, 0.0, std::nullopt},
      {Json::object(), false, 0, 0.0, std::nullopt},
  };
  for (const auto& c : cases) {
    Json obj = {{"k", c.value}};
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(json::boolForKey(obj, "k"), c.b);
    EXPECT_EQ(json::integerForKey(obj, "k"), c.i);
    EXPECT_DOUBLE_EQ(json::doubleForKey(obj, "k"), c.d);
    EXPECT_EQ(json::stringForKey(obj, "k"), c.s);
  }
  EXPECT_FALSE(json::boolForKey(Json::object(), "absent"));
  // A value that is not an object acts like one without the key.
  EXPECT_EQ(json::stringForKey("not an object", "k"), std::nullopt);
}

TEST(Json, ParsingAndWriting) {
  EXPECT_TRUE(json::parse(std::string_view(R"({"a":1})")).ok());
  EXPECT_FALSE(json::parse(std::string_view(R"("text")")).ok()) << "fragments need the option";
  auto fragment = json::parse(std::string_view(R"("text")"), true);
  ASSERT_TRUE(fragment.ok());
  EXPECT_EQ(fragment.value(), "text");
  EXPECT_FALSE(json::parse(std::string_view("")).ok());
  EXPECT_FALSE(json::parse(std::string_view("{\"a\":")).ok());
  std::string pretty = json::writePretty({{"a", 1}, {"b", {1, 2}}});
  EXPECT_NE(pretty.find('\n'), std::string::npos);
  // Compares parsed values, so this check does not depend on the layout.
  EXPECT_EQ(json::parse(std::string_view(pretty)).value(), (Json{{"a", 1}, {"b", {1, 2}}}));
  EXPECT_EQ(json::write(Json{{"s", std::string("\xff")}}), "{\"s\":\"\xEF\xBF\xBD\"}") << "bad UTF-8 is replaced, not thrown";
}

TEST(Json, NestingBeyondTheLimitIsAFormatErrorAndDeepValuesCanBeCopied) {
  // Depth 2 with "[" and "]" gives "[[]]"; an empty close leaves the text unbalanced.
  auto nested = [](int depth, const char* open, const char* close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
  };
  // At the limit the value reads, and copying and writing it are safe.
  auto deepest = json::parse(std::string_view(nested(json::kMaxNestingDepth, "[", "]")));
  ASSERT_TRUE(deepest.ok());
  Json copy = deepest.value();
  EXPECT_EQ(json::write(copy).size(), size_t(2 * json::kMaxNestingDepth));
  std::string objects;
  // At this depth, code that recursed once for each level could exhaust the stack, so the limit
  // has to take effect while reading.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "1";
  for (int i = 0; i < 100000; ++i) objects += "}";
  // Begins one level past the limit, which together with the accepted text above fixes the exact
  // boundary.
  for (const std::string& text : {nested(json::kMaxNestingDepth + 1, "[", "]"), nested(100000, "[", "]"), objects,
                                  // Unbalanced and unreadable anyway.
                                  nested(100000, "[", "")}) {
    auto parsed = json::parse(std::string_view(text), true);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().domain, kCocoaErrorDomain);
    EXPECT_EQ(parsed.error().code, 3840);
  }
  // Brackets inside strings are text, not nesting.
  std::string quoted = "[\"" + std::string(1000, '[') + "\\\"\", {\"k\": \"" + std::string(1000, '{') + "\"}]";
  auto text = json::parse(std::string_view(quoted));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value()[0].get<std::string>(), std::string(1000, '[') + "\"");
}

// writePretty lays long strings out itself: its text must be the library's own pretty text, byte for
// byte, for every kind of value (escapes, control characters, non-ASCII and broken UTF-8, numbers,
// empty and nested containers, binary values, strings around the eight-byte groups).
TEST(Json, PrettyWritingIsTheLibrarysLayout) {
  std::string plain(4099, 'A');
  // Places the special character where the eight-byte steps change: index 4099 is in the remainder
  // after the last whole group, 16 starts the third group, and 15 ends the second.
  std::string quoteLate = plain + "\"", slashLate = std::string(16, 'x') + "\\", ctlLate = std::string(15, 'y') + "\x1f";
  const Json values[] = {
      Json::object(), Json::array(), Json(nullptr), Json(true), Json(-12), Json(18446744073709551615ull),
      Json(0.1), Json(1e300), Json(-0.0), Json("x"), Json(""),
      Json{{"video", plain}, {"q", quoteLate}, {"s", slashLate}, {"c", ctlLate}},
      Json{{"t", "tab\tnew\nline\u0001\u007f"}, {"zh", "光看强军"}, {"bad", std::string("a\xff\xc3")}},
      Json{{"nested", {{"a", Json::array()}, {"b", Json::object()}, {"c", {1, 2.5, "three", nullptr, {{"d", false}}}}}},
           {"key \"quoted\"", 1}, {"键", "值"}},
      Json::array({Json::array({Json::array()}), Json::object(), 7}),
      Json{{"bin", Json::binary({1, 2, 3})}, {"other", "x"}},
      Json{{"bin", Json::binary({1, 2, 3}, 7)}},
  };
  for (const auto& v : values) {
    // The reference is the library's dump with an indent of 2, non-ASCII text left as it is and
    // broken UTF-8 replaced. A change to writePretty must keep matching it.
    EXPECT_EQ(json::writePretty(v), v.dump(2, ' ', false, Json::error_handler_t::replace)) << v.dump();
    EXPECT_EQ(stringFromData(json::writePrettyData(v)), json::writePretty(v));
  }
  // one special byte at every position of the first groups
  for (const char* special : {"\"", "\\", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xff"})
    for (size_t at = 0; at < 18; ++at) {
      std::string text(18, 'a');
      text.insert(at, special);
      const Json v{{"v", text}};
      EXPECT_EQ(json::writePretty(v), v.dump(2, ' ', false, Json::error_handler_t::replace)) << at;
    }
}

TEST(Url, ParsesTheFormsTheKitUses) {
  auto u = Url::parse("https://127.0.0.1:8443/web/sdk/index.html?a=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->host(), "127.0.0.1");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->path(), "/web/sdk/index.html");
  EXPECT_EQ(u->query(), "a=1");
  EXPECT_EQ(u->fragment(), "top");
  EXPECT_EQ(u->origin(), "https://127.0.0.1:8443");
  EXPECT_EQ(u->absoluteString(), "https://127.0.0.1:8443/web/sdk/index.html?a=1#top");
  auto w = Url::parse("weixin://wap/pay?prepayid=1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->scheme(), "weixin");
  EXPECT_EQ(w->host(), "wap");
  // The origin has a lower-case host and omits the default port 443, while 8443 above stays.
  // Origins can therefore be compared as plain strings.
  EXPECT_EQ(Url::parse("https://Example.COM")->origin(), "https://example.com");
  EXPECT_EQ(Url::parse("https://example.com:443/")->origin(), "https://example.com");
  EXPECT_FALSE(Url::parse("no scheme here"));
  // Ports end at 65535, so the whole URL is refused rather than the number cut down.
  EXPECT_FALSE(Url::parse("https://host:99999/"));
  EXPECT_EQ(percentDecode(percentEncode("a b/中")), "a b/中");
}

TEST(Log, ExcerptsEscapeControlCharactersAndCutLongText) {
  using platform::log::excerpt;
  // The limit counts bytes: the two characters of the last row take 6, so a limit of 4 keeps one
  // character of 3 bytes and notes the full length. A backslash is escaped too, so a typed \n
  // cannot be mistaken for an escaped line break.
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"plain 文字", 200, "plain 文字"},
      {"a\n[error] BrivanKit: BVKErrorLog：forged", 200, "a\\n[error] BrivanKit: BVKErrorLog：forged"},
      {"\r\t\x1b[31m\x7f\\", 200, "\\r\\t\\x1b[31m\\x7f\\\\"},
      {std::string("nul\0in", 6), 200, "nul\\x00in"},
      {"abcdef", 3, "abc…(6 bytes)"},
      {"文字", 4, "文…(6 bytes)"},  // never half a character
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt(c.in, c.max), c.out) << c.in;
  EXPECT_LT(excerpt(std::string(5 << 20, 'x')).size(), 260u);
}

TEST(Text, CountsUtf16Units) {
  EXPECT_EQ(text::utf16Length("abc"), 3u);
  EXPECT_EQ(text::utf16Length("光看强军"), 4u);
  // A character beyond the 16-bit range takes two units, a surrogate pair.
  EXPECT_EQ(text::utf16Length("😀"), 2u);
  EXPECT_EQ(text::substringUtf16("提示确定", 2, 2), "确定");
  // A start past the end gives an empty string, not an error.
  EXPECT_EQ(text::substringUtf16("abc", 5, 1), "");
  EXPECT_EQ(text::fromUtf16(text::toUtf16("a😀中")), "a😀中");
}

TEST(System, Sha1AndRandom) {
  EXPECT_EQ(hexString(sha1(std::string_view("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hexString(sha1(std::string_view(""))), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  for (int i = 0; i < 1000; ++i) EXPECT_LT(secureRandomUniform(7), 7u);
  // With a bound of 0 no number is below it, so the result is defined as 0.
  EXPECT_EQ(secureRandomUniform(0), 0u);
  // Two 32-bit draws colliding 20 times in a row would mean the generator is broken.
  int same = 0;
  for (int i = 0; i < 20; ++i) same += secureRandom32() == secureRandom32();
  EXPECT_LT(same, 20);
  setWallClockForTesting(1700000000.25);
  EXPECT_DOUBLE_EQ(currentTimeSince1970(), 1700000000.25);
  // Passing no value restores the real clock for the tests that follow.
  setWallClockForTesting(std::nullopt);
  EXPECT_GT(currentTimeSince1970(), 1700000000.0);
}

TEST(Settings, DefaultsThenFileThenEnvironmentThenProgram) {
  auto& s = Settings::shared();
  auto file = platform::testing::scratchDirectory() / "settings.json";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // reload() reads it.
  std::ofstream(file) << R"({"YVHostName": "127.0.0.9", "ScreenWidth": 320, "BVKVerificationAppSecret": "S3CRET", "Unknown": 1})";
  setenv("BRIVAN_SETTINGS", file.c_str(), 1);
  setenv("BRIVAN_SCREEN_WIDTH", "414", 1);
  s.reload();
  EXPECT_EQ(s.get(settings::kVerificationHostName), "127.0.0.9");
  EXPECT_EQ(s.get(settings::kScreenWidth), "414") << "the environment overrides the file";
  EXPECT_EQ(s.get(settings::kScreenHeight), "667") << "defaults fill the rest";
  s.set(settings::kVerificationHostName, "127.0.0.7");
  EXPECT_EQ(s.get(settings::kVerificationHostName), "127.0.0.7");
  // Starts as false, so the check also fails if describe() leaves the entry out.
  bool secretMasked = false;
  for (const auto& e : s.describe()) {
    EXPECT_EQ(e.value.find("S3CRET"), std::string::npos) << e.name;
    if (e.name == settings::kVerificationAppSecret) secretMasked = e.value == "********" && e.source == "file";
  }
  EXPECT_TRUE(secretMasked);
  EXPECT_FALSE(s.isKnown("Unknown"));
  // The variables go first: reload() would otherwise read the file and the override again.
  // resetAll() removes the value set by the program, and the two checks after it confirm that the
  // defaults are back.
  unsetenv("BRIVAN_SETTINGS");
  unsetenv("BRIVAN_SCREEN_WIDTH");
  s.resetAll();
  s.reload();
  EXPECT_EQ(s.get(settings::kVerificationHostName), "127.0.0.1");
  EXPECT_EQ(s.get(settings::kScreenWidth), "375");
}

}  // namespace
