/*
 * Turns setting values into stored text and back: StrEncrypt XORs each byte with the high byte of
 * a 16-bit key that every scrambled byte advances, and Base64Encode writes the result in the
 * 64-character alphabet. The stored text is read back by Base64Decode followed by StrDecrypt. Both
 * scramblers start from kStartKey, and no function keeps state between calls.
 */
#include "crypto/scramble.h"

#include <array>
#include <cstdint>

namespace talvik {

namespace {

constexpr uint16_t kStartKey = 5807;
constexpr uint16_t kMultiplier = 52845;  // 0xCE6D
constexpr uint16_t kIncrement = 22719;   // 0x58BF

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, "=" included, maps to 255, so a lookup never fails. The 64
// alphabet characters map to their positions.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 255;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

// The key advances with the scrambled byte in both directions.
uint16_t NextKey(uint16_t key, uint8_t scrambled) {
  // The inner cast wraps key plus byte to 16 bits. The product of at most 65535 and the
  // multiplier, plus the increment, stays below 2^32, so the 32-bit arithmetic cannot overflow
  // before the mask.
  return static_cast<uint16_t>(
      (static_cast<uint32_t>(static_cast<uint16_t>(key + scrambled)) * kMultiplier + kIncrement) & 0xFFFF);
}

}  // namespace

std::string StrEncrypt(std::string_view s) {
  std::string r(s.size(), '\0');
  uint16_t key = kStartKey;
  for (size_t i = 0; i < s.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(static_cast<uint8_t>(s[i]) ^ (key >> 8));
    r[i] = static_cast<char>(c);
    key = NextKey(key, c);
  }
  return r;
}

std::string StrDecrypt(std::string_view s) {
  std::string r(s.size(), '\0');
  uint16_t key = kStartKey;
  for (size_t i = 0; i < s.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    r[i] = static_cast<char>(c ^ (key >> 8));
    key = NextKey(key, c);
  }
  return r;
}

std::string Base64Encode(std::string_view s) {
  std::string out;
  out.reserve((s.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i < s.size(); i += 3) {
    uint32_t b0 = static_cast<uint8_t>(s[i]);
    uint32_t b1 = i + 1 < s.size() ? static_cast<uint8_t>(s[i + 1]) : 0;
    uint32_t b2 = i + 2 < s.size() ? static_cast<uint8_t>(s[i + 2]) : 0;
    uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Example: the two bytes "Ma" give v = 0x4D6100, the indices 19, 22, 4 and 0, and so "TWEA".
  // Case 2 then turns the zero-filled last character into "=", which gives "TWE=".
  switch (s.size() % 3) {
    case 1:
      out[out.size() - 2] = '=';
      out[out.size() - 1] = '=';
      break;
    case 2:
      out[out.size() - 1] = '=';
      break;
    default:
      break;
  }
  return out;
}

std::string Base64Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 4 * 3 + 3);
  // A group starts at every fourth position as long as it is not the text's last position.
  for (size_t i = 0; i + 1 < s.size(); i += 4) {
    auto at = [&](size_t k) -> uint8_t {
      return i + k < s.size() ? kDecode[static_cast<uint8_t>(s[i + k])] : uint8_t{255};
    };
    auto is_pad = [&](size_t k) { return i + k < s.size() && s[i + k] == '='; };
    uint8_t a = at(0), b = at(1), c = at(2), d = at(3);
    int count = 3;
    // A "=" in third place counts as padding only when the fourth character is "=" too. "TWE="
    // gives d = 0, count 2, and the bytes 'M' and 'a'.
    if (is_pad(3)) {
      d = 0;
      count = 2;
      if (is_pad(2)) {
        c = 0;
        count = 1;
      }
    }
    const uint8_t bytes[3] = {static_cast<uint8_t>((a << 2) | (b >> 4)),
                              static_cast<uint8_t>((b << 4) | (c >> 2)), static_cast<uint8_t>((c << 6) | d)};
    out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
  }
  return out;
}

}  // namespace talvik
