// libFuzzer target: Base64 and the password scrambler on stored texts from a
// settings file (any bytes), and their round trips on values.
//
// Checked: decoding any text stays bounded, encoding then decoding gives the
// value back, and the scrambler keeps lengths and inverts exactly.
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/scramble.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace talvik;
  const std::string_view in(reinterpret_cast<const char*>(Data), Size);

  const std::string raw = Base64Decode(in);
  if (raw.size() > (Size + 3) / 4 * 3) __builtin_trap();
  const std::string value = StrDecrypt(raw);
  if (value.size() != raw.size()) __builtin_trap();

  const std::string scrambled = StrEncrypt(in);
  if (scrambled.size() != Size || StrDecrypt(scrambled) != in) __builtin_trap();
  if (StrEncrypt(StrDecrypt(in)) != in) __builtin_trap();
  const std::string stored = Base64Encode(scrambled);
  if (stored.size() != (Size + 2) / 3 * 4) __builtin_trap();
  if (StrDecrypt(Base64Decode(stored)) != in) __builtin_trap();
  return 0;
}
