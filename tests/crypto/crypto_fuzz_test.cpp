// Stored-value decoding and Blowfish deciphering under damaged input: round
// trips over random values, Base64 text cut at every length and mutated
// against a position-by-position reference of the decoding rules, and damaged
// cipher files that are either refused cleanly or deciphered with the damage
// kept where CBC puts it.
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "crypto/blowfish.h"
#include "crypto/scramble.h"
#include "support/fuzz_util.h"
#include "support/test_util.h"

namespace talvik {
namespace {

// Reference of the decoding rules, with positions counted from 1: groups at
// 1-4, 5-8, ... while the group's first position is before the text's last;
// characters outside the alphabet (and missing ones) are 255; "=" in the
// fourth place gives two bytes, "=" in the third and fourth one byte.
std::string ReferenceDecode(const std::string& s) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t len = s.size();
  auto char_at = [&](size_t pos) -> int { return pos <= len ? static_cast<unsigned char>(s[pos - 1]) : -1; };
  auto value = [&](size_t pos) -> unsigned {
    const int c = char_at(pos);
    const size_t i = c < 0 ? std::string::npos : alphabet.find(static_cast<char>(c));
    return i == std::string::npos ? 255u : static_cast<unsigned>(i);
  };
  std::string out;
  for (size_t first = 1; first < len; first += 4) {
    unsigned a = value(first), b = value(first + 1), c = value(first + 2), d = value(first + 3);
    int bytes = 3;
    if (char_at(first + 3) == '=') {
      d = 0;
      bytes = 2;
      if (char_at(first + 2) == '=') {
        c = 0;
        bytes = 1;
      }
    }
    const char group[3] = {static_cast<char>(((a * 4) % 256) | (b >> 4)),
                           static_cast<char>(((b * 16) % 256) | (c >> 2)),
                           static_cast<char>(((c * 64) % 256) | d)};
    out.append(group, static_cast<size_t>(bytes));
  }
  return out;
}

// Decodes from a buffer of exactly the text's length, so the sanitizer sees a
// read past its end.
std::string DecodeTight(const std::string& s) {
  const std::unique_ptr<char[]> own(new char[s.size() + 1]);
  std::copy(s.begin(), s.end(), own.get());
  return Base64Decode(std::string_view(own.get(), s.size()));
}

TEST(ScrambleFuzz, RandomValuesRoundTripThroughTheStoredForm) {
  test::TMutator m(1001);
  for (int round = 0; round < 3000; ++round) {
    const std::string value = m.Bytes(round % 200 == 0 ? 5000 : m.Below(70));
    const std::string scrambled = StrEncrypt(value);
    ASSERT_EQ(scrambled.size(), value.size());
    const std::string stored = Base64Encode(scrambled);
    ASSERT_EQ(stored.size(), (value.size() + 2) / 3 * 4);
    ASSERT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    ASSERT_EQ(DecodeTight(stored), scrambled) << test::ToHex(value);
    ASSERT_EQ(StrDecrypt(Base64Decode(stored)), value) << test::ToHex(value);
    // Unscrambling works byte by byte from the front: a prefix unscrambles to a prefix.
    const size_t cut = m.Below(value.size() + 1);
    ASSERT_EQ(StrDecrypt(scrambled.substr(0, cut)), value.substr(0, cut));
  }
}

TEST(ScrambleFuzz, DamagedStoredTextDecodesByTheRules) {
  test::TMutator m(2002);
  for (int round = 0; round < 4000; ++round) {
    const std::string stored = Base64Encode(StrEncrypt(m.Bytes(m.Below(40))));
    std::string text = round % 2 ? m.Mutate(stored, 300) : m.Bytes(m.Below(60));
    if (round < 200) text = stored.substr(0, m.Below(stored.size() + 1));
    const std::string out = DecodeTight(text);
    ASSERT_EQ(out, ReferenceDecode(text)) << test::ToHex(text);
    ASSERT_LE(out.size(), (text.size() + 3) / 4 * 3);
    ASSERT_EQ(StrDecrypt(out).size(), out.size());
  }
  // Every cut of one stored text.
  const std::string stored = Base64Encode(StrEncrypt("Passwort mit Umlaut \xe4 und \x00 Null"));
  for (size_t n = 0; n <= stored.size(); ++n)
    EXPECT_EQ(DecodeTight(stored.substr(0, n)), ReferenceDecode(stored.substr(0, n))) << n;
}

// Damaged CBC cipher files: each is refused with an EFileError that leaves the
// destination and no temporary file, or deciphers to the original plain text
// with only the two blocks around a flipped byte changed.
TEST(BlowfishFuzz, DamagedCbcFilesAreRefusedCleanlyOrKeepTheDamageLocal) {
  test::TSandbox box;
  test::TMutator m(3003);
  const std::string plain = m.Bytes(3000);
  auto make = [](TCipherMode mode) {
    auto bf = std::make_unique<TBlowfish>();
    bf->CipherMode = mode;
    bf->SetKey("secret key");
    bf->SetIV("4711");
    return bf;
  };
  std::string cipher;
  {
    std::istringstream in(plain);
    std::ostringstream out;
    make(cmCBC)->EncryptStream(in, out);
    cipher = out.str();
  }
  ASSERT_EQ(cipher.size(), 3008u);
  auto only_source_and_dest = [&] {
    for (const auto& e : std::filesystem::directory_iterator(box.Path())) {
      const std::string name = e.path().filename().string();
      if (name != "c" && name != "p") return false;
    }
    return true;
  };
  int refused = 0, local = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::string bad = cipher;
    size_t flipped = std::string::npos;
    switch (round % 4) {
      case 0:  // cut at any length
        bad.resize(m.Below(bad.size()));
        break;
      case 1:  // one flipped byte
        flipped = m.Below(bad.size());
        bad[flipped] ^= static_cast<char>(1 + m.Below(255));
        break;
      default:
        bad = m.Mutate(bad, 64);
        break;
    }
    box.Write("c", bad);
    box.Write("p", "previous");
    auto dec = make(round % 8 < 4 ? cmCBC : static_cast<TCipherMode>(m.Below(4)));
    const TCipherMode mode = dec->CipherMode;
    try {
      dec->DecryptFile(box.File("c"), box.File("p"));
    } catch (const EFileError&) {
      ++refused;
      EXPECT_EQ(box.Read("p"), "previous");
      EXPECT_TRUE(only_source_and_dest());
      continue;
    }
    const std::string got = box.Read("p");
    EXPECT_TRUE(only_source_and_dest());
    ASSERT_FALSE(bad.empty());
    EXPECT_EQ(bad.size() % 8, 0u);
    EXPECT_LT(got.size(), bad.size());
    EXPECT_GE(got.size() + 8, bad.size());
    if (flipped != std::string::npos && mode == cmCBC && flipped < bad.size() - 16) {
      // Blocks before the flipped one and after the next one decipher unchanged.
      ++local;
      const size_t block = flipped / 8 * 8;
      ASSERT_EQ(got.size(), plain.size());
      EXPECT_EQ(got.substr(0, block), plain.substr(0, block));
      EXPECT_EQ(got.substr(block + 16), plain.substr(block + 16));
      EXPECT_NE(got.substr(block, 16), plain.substr(block, 16));
    }
  }
  EXPECT_GT(refused, 50);
  EXPECT_GT(local, 10);
}

// The work buffer takes any positive multiple of 8 up to its size and refuses
// every other count without touching it.
TEST(BlowfishFuzz, BufferCountsOutsideTheRulesAreRefused) {
  TBlowfish bf;
  bf.CipherMode = cmCBC;
  bf.SetKey("k");
  bf.SetIV("iv");
  for (size_t count = 0; count <= TBlowfish::kBufferSize + 16; ++count) {
    bf.Buffer.fill(0x5a);
    const bool valid = count > 0 && count % 8 == 0 && count <= TBlowfish::kBufferSize;
    bool threw = false;
    try {
      bf.DecryptBuffer(count);
    } catch (const std::invalid_argument&) {
      threw = true;
    }
    ASSERT_EQ(threw, !valid) << count;
    if (threw) {
      for (uint8_t b : bf.Buffer) ASSERT_EQ(b, 0x5a) << count;
    }
  }
}

}  // namespace
}  // namespace talvik
