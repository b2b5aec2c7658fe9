// libFuzzer target: DecryptBuffer and the other Blowfish entry points with keys,
// IVs and ciphertexts from the input, and secure mode's stream decoder and file
// decipher on damaged ciphertext.
//
// Input: one byte picks the key length (0 to 63, so keys the cipher refuses
// come too) and the mode, then the key, eight IV bytes, the data.
//
// Checked: refused keys and counts throw their documented exceptions and leave
// the cipher usable; enciphering then deciphering gives the data back; the
// stream decoder and DecryptFile agree on what they accept and on the plain text.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "crypto/blowfish.h"
#include "ftp/secure_mode.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace talvik;
  std::string_view in(reinterpret_cast<const char*>(Data), Size);
  const uint8_t head = fuzz::TakeByte(in);
  const size_t key_len = std::min<size_t>(head & 63, in.size());
  const std::string_view key = in.substr(0, key_len);
  in.remove_prefix(key_len);
  const std::string_view iv = in.substr(0, std::min<size_t>(8, in.size()));
  in.remove_prefix(iv.size());

  TBlowfish bf;
  bool keyed = true;
  try {
    bf.SetKey(key);
  } catch (const EKeyError&) {
    keyed = false;
    if (!key.empty() && key.size() <= 56) __builtin_trap();
  }
  if (!keyed) bf.SetKey("fallback");
  bf.SetIV(iv);
  bf.CipherMode = (head & 64) ? cmCBC : cmECB;

  // DecryptBuffer on the data as it came (a count outside the rules must be refused).
  const size_t count = std::min(in.size(), TBlowfish::kBufferSize);
  std::memcpy(bf.Buffer.data(), in.data(), count);
  try {
    bf.DecryptBuffer(count);
    if (count == 0 || count % 8 != 0) __builtin_trap();
  } catch (const std::invalid_argument&) {
    if (count != 0 && count % 8 == 0) __builtin_trap();
  }

  // Round trip of the whole blocks.
  const size_t whole = count / 8 * 8;
  if (whole > 0) {
    bf.SetIV(iv);
    std::memcpy(bf.Buffer.data(), in.data(), whole);
    bf.EncryptBuffer(whole);
    bf.SetIV(iv);
    bf.DecryptBuffer(whole);
    if (std::memcmp(bf.Buffer.data(), in.data(), whole) != 0) __builtin_trap();
  }

  // Secure mode: the data as a received ciphertext, deciphered as a stream in
  // pieces of the first byte's size and as a file; both must agree.
  const std::string session_key(key);
  const std::string session_iv(iv);
  TCipherStreamDecoder dec(session_iv, session_key);
  std::string plain;
  const size_t piece = 1 + (head >> 4);
  for (size_t p = 0; p < in.size(); p += piece) {
    dec.Feed(in.data() + p, std::min(piece, in.size() - p), plain);
  }
  const bool stream_ok = dec.Finish(plain);

  const std::string file = fuzz::TempDir() + "/cipher.bin";
  fuzz::WriteFile(file, in);
  TBlowfish fc;
  InitSecureCipher(fc, session_iv, session_key);
  bool file_ok = true;
  try {
    fc.DecryptFile(file, file);
  } catch (const EFileError&) {
    file_ok = false;
  }
  if (file_ok != (stream_ok && !in.empty())) __builtin_trap();
  if (file_ok && fuzz::ReadFile(file) != plain) __builtin_trap();
  return 0;
}
