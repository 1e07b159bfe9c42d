// Request credentials and their cipher: the C routines, AES-128-CBC known answers, the wrappers,
// credential items, and agreement with the service's own derivation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "card_opening/BrivanKit.h"
#include "card_opening/Models/BVKConfig.h"
#include "card_opening/Models/BVKEncryptItem.h"
#include "card_opening/Tools/PMCrypt/PMCrypt.h"
#include "card_opening/Tools/PMCrypt/qe_aes.h"
#include "card_opening/Tools/PMCrypt/qe_key.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Settings.h"
#include "platform/foundation/System.h"
#include "services/card_opening/CardService.h"

using namespace brivan;

namespace {

// Reads two digits per byte, so "3a7f" becomes 0x3a, 0x7f. A single digit left at the end is
// ignored, and a pair that doesn't start with a hex digit makes stoi throw.
platform::Data hex(const std::string& h) {
  platform::Data d;
  for (size_t i = 0; i + 1 < h.size(); i += 2) d.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return d;
}

// The tests change process-wide settings and the wall clock, so both are put back after each one;
// a leftover vector or multiplier would change the results of the next.
class CardOpeningCipher : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::Settings::shared().resetAll();
    platform::setWallClockForTesting(std::nullopt);
  }
};

}  // namespace

TEST_F(CardOpeningCipher, ComputeLenRoundsUpToWholeBlocks) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {31, 32}, {32, 32}, {33, 48}};
  for (auto [in, out] : cases) EXPECT_EQ(compute_len(in), out) << in;
  // This is the largest multiple of 16 that fits in 32 bits. Rounding up by always adding a block
  // would wrap it to 0.
  EXPECT_EQ(compute_len(0xFFFFFFF0u), 0xFFFFFFF0u);  // no wrap to a small length
}

TEST_F(CardOpeningCipher, ByteOrderRoutines) {
  EXPECT_EQ(qe_swich_endian(0x0102030405060708ull), 0x0807060504030201ull);
  // Reversing the bytes twice must give the value back.
  EXPECT_EQ(qe_swich_endian(qe_swich_endian(0xDEADBEEF00C0FFEEull)), 0xDEADBEEF00C0FFEEull);
  // Holds only on a little-endian host, so this line ties the test to such machines.
  EXPECT_EQ(is_big_endian(), 0);
}

TEST_F(CardOpeningCipher, HashCodeIsAPolynomialRollingHash) {
  EXPECT_EQ(qe_hash_code(""), 0u);
  EXPECT_EQ(qe_hash_code(nullptr), 0u);
  EXPECT_EQ(qe_hash_code("A"), 65u);
  // If bytes were taken as signed, 0xff would be −1 and the hash 0xFFFFFFFF.
  EXPECT_EQ(qe_hash_code("\xff"), 255u);  // bytes are unsigned
  // Each step multiplies by 31 and adds the next byte: 65 × 31 + 66 = 2081.
  EXPECT_EQ(qe_hash_code("AB"), 65u * 31u + 66u);
  // Wrapping 32-bit arithmetic over a long text (reference computed in 64 bits, then truncated).
  std::string longText(200, 'z');
  std::uint64_t ref = 'z';
  // Cutting to 32 bits after every step gives the same result as cutting once at the end, and
  // keeps the reference from overflowing 64 bits. The loop starts at 1 because the first character
  // is already the starting value.
  for (size_t i = 1; i < longText.size(); ++i) ref = (ref * 31u + 'z') & 0xFFFFFFFFu;
  EXPECT_EQ(qe_hash_code(longText.c_str()), static_cast<std::uint32_t>(ref));
  // The multiplier is read when hashing, so a new setting applies to the next call: 65 × 131 + 66
  // = 8581.
  platform::Settings::shared().set(platform::settings::kCipherHashMultiplier, "131");
  EXPECT_EQ(qe_hash_code("AB"), 65u * 131u + 66u);
}

TEST_F(CardOpeningCipher, KeyInterleavesTwoBigEndianWordsAndDependsOnEveryInput) {
  unsigned char key[16], other[16];
  const std::uint64_t t = 1700000000000ull;
  qe_get_key(key, "key-1", "app-1", t);
  // The layout: even bytes are A, odd bytes are B, most significant first.
  std::uint32_t h1 = qe_hash_code("key-1"), h2 = qe_hash_code("app-1");
  // The two halves of the time: 1700000000000 is 0x18BCFE56800, so th is 0x18B and tl is
  // 0xCFE56800.
  std::uint32_t tl = static_cast<std::uint32_t>(t), th = static_cast<std::uint32_t>(t >> 32);
  // The halves are crossed: the key's hash is combined with the upper half of the time, the
  // application's hash with the lower one.
  std::uint64_t a = (static_cast<std::uint64_t>(h1 ^ th) << 32) | (tl ^ h2);
  // For i = 0 the shift is 56 and key[0] gets the top byte of A; for i = 7 it is 0 and key[14]
  // gets the lowest. The odd bytes are not checked here; the comparison with the service's
  // derivation covers all sixteen.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(key[2 * i], static_cast<unsigned char>(a >> (56 - 8 * i))) << i;
  // Every input changes the key.
  qe_get_key(other, "key-2", "app-1", t);
  EXPECT_NE(std::memcmp(key, other, 16), 0);
  qe_get_key(other, "key-1", "app-2", t);
  EXPECT_NE(std::memcmp(key, other, 16), 0);
  qe_get_key(other, "key-1", "app-1", t + 1000);
  EXPECT_NE(std::memcmp(key, other, 16), 0);
  // Absent strings are empty ones.
  qe_get_key(key, nullptr, "app-1", t);
  qe_get_key(other, "", "app-1", t);
  EXPECT_EQ(std::memcmp(key, other, 16), 0);
}

TEST_F(CardOpeningCipher, KitAndServiceDeriveTheSameKeys) {
  for (const char* m : {"31", "131"}) {
    platform::Settings::shared().set(platform::settings::kCipherHashMultiplier, m);
    // Besides an ordinary time, both extremes: no bits set and all bits set in either half.
    for (std::uint64_t t : {0ull, 1700000000000ull, 0xFFFFFFFFFFFFFFFFull}) {
      unsigned char key[16];
      // Strings outside ASCII show that both sides hash the same UTF-8 bytes and treat them as
      // unsigned.
      qe_get_key(key, "应用密钥-key", "app-Ω", t);
      // The service takes the multiplier as an argument while the kit reads it from the settings,
      // so the loop has to feed the same value to both.
      auto service = service::deriveRequestKey("应用密钥-key", "app-Ω", t, static_cast<std::uint32_t>(std::stoul(m)));
      EXPECT_EQ(platform::Data(key, key + 16), service) << "M=" << m << " t=" << t;
    }
  }
}

// FIPS-197 appendix C.1 (one block: CBC with a zero IV is the cipher itself) and SP 800-38A F.2.1/F.2.2.
TEST_F(CardOpeningCipher, AESKnownAnswersPassThroughTheCRoutines) {
  // All fields are hex text. The second vector is four blocks long, so it also checks the chaining
  // from block to block, which a single block can't show.
  struct Vector {
    const char* iv;
    const char* key;
    const char* plain;
    const char* cipher;
  } vectors[] = {
      {"00000000000000000000000000000000", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
       "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f", "2b7e151628aed2a6abf7158809cf4f3c",
       "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
       "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
  };
  for (const auto& v : vectors) {
    // The C routines take no vector argument; they read it from the settings, so it must be set
    // before each call.
    platform::Settings::shared().set(platform::settings::kCipherIV, v.iv);
    auto key = hex(v.key), plain = hex(v.plain), cipher = hex(v.cipher);
    // The output is as long as the input because the data already fills whole blocks; no padding
    // block is added.
    platform::Data out(plain.size(), 0);
    qe_encrypt(out.data(), plain.data(), static_cast<unsigned>(plain.size()), key.data());
    EXPECT_EQ(out, cipher) << v.key;
    platform::Data back(cipher.size(), 0);
    qe_decrypt(back.data(), cipher.data(), static_cast<unsigned>(cipher.size()), key.data());
    EXPECT_EQ(back, plain) << v.key;
  }
}

TEST_F(CardOpeningCipher, BuiltInIVIsTheSettingDefaultAndABrokenSettingFallsBackToIt) {
  const unsigned char expected[16] = {0x3a, 0x7f, 0x1c, 0x9e, 0x5b, 0x2d, 0x80, 0x46,
                                      0xe1, 0xf3, 0xa5, 0xc7, 0xd9, 0xb0, 0x24, 0x68};
  EXPECT_EQ(std::memcmp(iv, expected, 16), 0);
  EXPECT_EQ(platform::Settings::shared().get(platform::settings::kCipherIV), "3a7f1c9e5b2d8046e1f3a5c7d9b02468");
  platform::Data key(16, 7), block(16, 'a'), withDefault(16), withBroken(16);
  qe_encrypt(withDefault.data(), block.data(), 16, key.data());
  // Exactly 32 characters, the length of a valid vector, so the length alone can't reveal that it
  // is unusable.
  platform::Settings::shared().set(platform::settings::kCipherIV, "not hex at all, thirty-two chars");
  qe_encrypt(withBroken.data(), block.data(), 16, key.data());
  // Key and block are the same in both calls, so equal results mean that the same vector was used.
  EXPECT_EQ(withDefault, withBroken);
}

// An unusable vector or multiplier is not silent: one warning per unusable value however often it is
// used, none for usable values, and never the vector's text (a secret).
TEST_F(CardOpeningCipher, UnusableCipherSettingsAreReportedOnce) {
  std::vector<std::string> warnings;
  // The sink refers to the local list, so it has to be removed before the test returns. Only
  // warnings are collected; other log levels don't count.
  platform::log::setSinkForTesting([&](platform::log::Level level, std::string_view, std::string_view m) {
    if (level == platform::log::Level::Warning) warnings.emplace_back(m);
  });
  auto& s = platform::Settings::shared();
  platform::Data key(16, 7), block(16, 'a'), out(16);
  auto useBoth = [&] {
    // Uses both settings three times over, so a warning given on every use would show up as three.
    for (int i = 0; i < 3; ++i) {
      qe_encrypt(out.data(), block.data(), 16, key.data());
      qe_hash_code("abc");
    }
  };
  // Each case replaces both settings. The second vector has 32 characters but one is a dash;
  // "many" is no number, and a multiplier of 0 is unusable too. The last case breaks both settings
  // and expects one warning for each.
  const struct {
    const char* iv;
    const char* multiplier;
    size_t warnings;
  } cases[] = {
      {"00112233445566778899aabbccddeeff", "37", 0},
      {"0011223344556677-899aabbccddeeff", "37", 1},
      {"00112233445566778899aabbccddeeff", "many", 1},
      {"short", "0", 2},
  };
  for (const auto& c : cases) {
    warnings.clear();
    s.set(platform::settings::kCipherIV, c.iv);
    s.set(platform::settings::kCipherHashMultiplier, c.multiplier);
    useBoth();
    EXPECT_EQ(warnings.size(), c.warnings) << c.iv << " " << c.multiplier;
    for (const auto& w : warnings) EXPECT_EQ(w.find(c.iv), std::string::npos) << w;
  }
  platform::log::setSinkForTesting(nullptr);
}

TEST_F(CardOpeningCipher, EnciphermentLengthsAndRoundTrips) {
  // The application comes first and its key second here, the reverse of qe_get_key.
  auto key = PMCrypt::privateKeyWithTmsi_appKey_timeStamp("app-1", "key-1", 1700000000);
  ASSERT_EQ(key.size(), 16u);
  // Sizes are in bytes: the Chinese text has 4 × 3 + 4 = 16 bytes and fits one block, while 17
  // bytes need two. Base64 turns every 3 bytes or part of them into 4 characters, so 16 bytes give
  // 24 characters and 32 give 44. Empty text stays empty.
  struct Case {
    std::string source;
    size_t cipherBytes, base64Chars;
  } cases[] = {{"", 0, 0}, {"0123456789abcdef", 16, 24}, {"0123456789abcdefg", 32, 44}, {"中文令牌,1,x", 16, 24}};
  for (const auto& c : cases) {
    std::string text = PMCrypt::encryptStringWithSourceString_key(c.source, key);
    EXPECT_EQ(text.size(), c.base64Chars) << c.source;
    EXPECT_EQ(platform::base64::decodeStrict(text)->size(), c.cipherBytes) << c.source;
    // The source must come back without any trace of the filling that completed its last block.
    EXPECT_EQ(PMCrypt::decryptStringWithSourceString_key(text, key), c.source);
  }
  std::string text = PMCrypt::encryptStringWithSourceString_key("1.0.0,12,1,iPhone SE,org.example.host", key);
  // The service deciphers what the kit enciphers.
  EXPECT_EQ(service::decipherToken(text, key, hex("3a7f1c9e5b2d8046e1f3a5c7d9b02468")),
            "1.0.0,12,1,iPhone SE,org.example.host");
  // Another key gives another plain text (usually not UTF-8 at all).
  auto wrong = PMCrypt::privateKeyWithTmsi_appKey_timeStamp("app-1", "key-1", 1700000001);
  // Compared as an optional because deciphering with the wrong key may yield no text at all.
  EXPECT_NE(PMCrypt::decryptStringWithSourceString_key(text, wrong), std::optional<std::string>("1.0.0,12,1,iPhone SE,org.example.host"));
  // Lenient Base64 on the way back: a line break is skipped.
  EXPECT_EQ(PMCrypt::decryptStringWithSourceString_key(text.substr(0, 10) + "\n" + text.substr(10), key),
            "1.0.0,12,1,iPhone SE,org.example.host");
  // A key of the wrong size gives nothing.
  EXPECT_EQ(PMCrypt::encryptStringWithSourceString_key("x", platform::Data(8, 1)), "");
}

TEST_F(CardOpeningCipher, TwoArgumentKeyUsesTheHostBundleIdentifier) {
  // The two-argument form puts the host's bundle identifier where the other takes the application
  // key, so passing it explicitly must give the same key.
  auto viaBundle = PMCrypt::privateKeyWithTmsi_timeStamp("app-1", 1700000000);
  auto config = BVKConfig::defaultConfig();
  auto direct = PMCrypt::privateKeyWithTmsi_appKey_timeStamp("app-1", config->bundleId(), 1700000000);
  EXPECT_EQ(viaBundle, direct);
}

TEST_F(CardOpeningCipher, CredentialItemsUseWholeSeconds) {
  // Credential items take the application and its key from the shared configuration, so
  // registration has to come first.
  BrivanKit::registerApp_appKey("app-1", "key-1");
  platform::setWallClockForTesting(1700000000.25);
  auto first = BVKEncryptItem::create();
  // .25 and .99 lie in the same second, and the fraction must be cut off: rounding would move the
  // second item to 1700000001 and give it another key.
  platform::setWallClockForTesting(1700000000.99);
  auto second = BVKEncryptItem::create();
  EXPECT_EQ(first->timestamp(), "1700000000000");
  EXPECT_EQ(first->timestamp(), second->timestamp());
  EXPECT_EQ(first->key(), second->key());
  // The key is derived from whole seconds, while the timestamp text states the same moment in
  // milliseconds.
  EXPECT_EQ(first->key(), PMCrypt::privateKeyWithTmsi_appKey_timeStamp("app-1", "key-1", 1700000000));
  platform::setWallClockForTesting(1700000001.0);
  auto third = BVKEncryptItem::create();
  EXPECT_EQ(third->timestamp(), "1700000001000");
  // One second later is enough for a different key.
  EXPECT_NE(third->key(), first->key());
  // Thirteen digits from September 2001 to November 2286.
  for (double t : {1000000000.0, 9999999999.0}) {
    platform::setWallClockForTesting(t);
    std::string ts = BVKEncryptItem::create()->timestamp();
    EXPECT_EQ(ts.size(), 13u) << ts;
    // The last three digits are the milliseconds, zero because the fraction was dropped.
    EXPECT_EQ(ts.substr(10), "000");
  }
  auto config = BVKConfig::defaultConfig();
  // Five values joined by commas, with a fixed 1 in third place. The order matters because nothing
  // in the text labels the values.
  EXPECT_EQ(first->tokenValue(), config->sdkVersion() + "," + config->osVersion() + ",1," + config->deviceModel() + "," +
                                     config->bundleId());
  EXPECT_EQ(BVKEncryptItem::token(), first->tokenValue());
}

TEST_F(CardOpeningCipher, AnAbsentApplicationKeyDoesNotFail) {
  BrivanKit::registerApp_steps("app-steps", 0);
  BVKConfig::defaultConfig()->setAppKey(std::nullopt);  // as after registration with steps alone
  platform::setWallClockForTesting(1700000000.0);
  auto item = BVKEncryptItem::create();
  EXPECT_EQ(item->key().size(), 16u);
  // An absent key counts as an empty one, so the item still gets a full 16-byte key and matches a
  // derivation with "".
  EXPECT_EQ(item->key(), PMCrypt::privateKeyWithTmsi_appKey_timeStamp("app-steps", std::string(), 1700000000));
}
