#include "crypto/scramble.h"

#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/controls.h"
#include "support/test_util.h"

namespace talvik {
namespace {

using namespace std::string_literals;

// Lower-case hex, as the expected values are written.
std::string Hex(const std::string& s) {
  return LowerCase(test::ToHex(s));
}

TEST(Scramble, KnownScrambledValues) {
  // Expected bytes worked out by hand from the running-key rule (key 5807, x52845, +22719).
  const struct {
    std::string plain, hex, stored;
  } cases[] = {
      {"", "", ""},
      {"A", "57", "Vw=="},
      {"Password", "4624d403ffd465de", "RiTUA//UZd4="},
      {"ftp.example.org", "70563eb52f01aaf4d577d0da722c45", ""},
      {"\0\0\0"s, "1690ca", ""},
      {"C:\\", "5567e6", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.plain));
    const std::string scrambled = StrEncrypt(c.plain);
    EXPECT_EQ(Hex(scrambled), c.hex);
    EXPECT_EQ(StrDecrypt(scrambled), c.plain);
    if (!c.stored.empty() || c.plain.empty()) {
      EXPECT_EQ(Base64Encode(scrambled), c.stored);
      EXPECT_EQ(StrDecrypt(Base64Decode(c.stored)), c.plain);
    }
  }
}

TEST(Scramble, EveryByteValueSurvivesTheStoredForm) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string reversed(all.rbegin(), all.rend());
  for (const std::string& s : {all, reversed}) {
    const std::string stored = Base64Encode(StrEncrypt(s));
    EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(StrDecrypt(Base64Decode(stored)), s);
  }
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    ASSERT_EQ(StrEncrypt(one).size(), 1u);
    ASSERT_EQ(StrDecrypt(Base64Decode(Base64Encode(StrEncrypt(one)))), one) << b;
    ASSERT_EQ(Base64Decode(Base64Encode(one + "xy")), one + "xy") << b;
  }
  // Later bytes depend on earlier ones: one changed byte changes what follows.
  EXPECT_NE(StrEncrypt("aXcdef").substr(2), StrEncrypt("aYcdef").substr(2));
}

TEST(Base64, EncodesAndDecodesTheStandardForms) {
  const struct {
    std::string plain, text;
  } cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"foobar", "Zm9vYmFy"},
      {"\0\xff\xfe"s, "AP/+"},
      {"\xfb\xff"s, "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.text);
    EXPECT_EQ(Base64Decode(c.text), c.plain) << c.text;
  }
}

TEST(Base64, DecodesGarbageAndCutTextByTheRules) {
  // Outside the alphabet (blank, line break, "=" not at the end) counts as 255; a missing
  // position of a cut group counts the same; "=" only shortens a group in the 4th place.
  const struct {
    std::string text, hex;
  } cases[] = {
      {"Y", ""},  // one character yields nothing
      {"=", ""},
      {"YQ", "613fff"},     // cut group: c and d missing
      {"YWJ", "6162ff"},    // d missing: byte 3 is (c*64 mod 256) | 255
      {"YWJjY", "616263"},  // the fifth character alone starts no group
      {"YWJjYQ", "616263613fff"},
      {"YW=j", "617fe3"},  // "=" in the third place alone does not shorten
      {"Y===", "6f"},
      {"YW =", "617f"},  // a blank inside counts as 255
      {"==", "ffffff"},
      {"YQ==\r\n", "61ffffff"},
      {"\xff\x80\x00!"s, "ffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Base64Decode(c.text)), c.hex) << Hex(c.text);
}

TEST(Base64, NeverReadsPastTheEndOfTheText) {
  // Each text sits in a heap block of exactly its length, so the sanitizer build catches
  // any read beyond it.
  std::mt19937 gen(4711);
  const std::string chars = "ABCxyz019+/= \r\n\x80\xff";
  for (int round = 0; round < 2000; ++round) {
    const size_t n = gen() % 23;
    auto block = std::make_unique<char[]>(n == 0 ? 1 : n);
    for (size_t i = 0; i < n; ++i) block[i] = chars[gen() % chars.size()];
    const std::string out = Base64Decode(std::string_view(block.get(), n));
    const size_t groups = n < 2 ? 0 : (n - 2) / 4 + 1;
    ASSERT_LE(out.size(), groups * 3);
    ASSERT_GE(out.size(), groups);
    const std::string back = StrDecrypt(std::string_view(block.get(), n));
    ASSERT_EQ(back.size(), n);
  }
}

}  // namespace
}  // namespace talvik
