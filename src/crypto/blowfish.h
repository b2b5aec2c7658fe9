// The Blowfish cipher component: 64-bit blocks, keys of 1 to 56 bytes, four chaining modes.
//
// TBlowCore holds the key-dependent state (P-array and S-boxes) and enciphers and deciphers
// single blocks; an 8-byte block is two 32-bit halves, each read with its first byte most
// significant. TBlowfish adds a text key and a text IV, the modes with their chaining
// register, a 4096-byte work buffer enciphered in place, PKCS #5 padding over a whole
// stream, and deciphering of a file into another.
//
// Errors are exceptions: EKeyError for a missing or bad key or IV, EFileError for the file
// and stream operations; their messages are fixed (see the .cpp). The chaining register
// carries over from call to call, so one component enciphering two streams chains the
// second onto the first: use a fresh component (or SetIV) per stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvik {

class EKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TCipherMode { cmECB = 0, cmCBC = 1, cmCFB = 2, cmOFB = 3 };
enum TStringMode { smEncode = 0, smNormal = 1 };

class TBlowCore {
 public:
  TBlowCore();
  ~TBlowCore();  // wipes the key-dependent state
  TBlowCore(const TBlowCore&) = delete;
  TBlowCore& operator=(const TBlowCore&) = delete;

  // The standard key schedule from the initial constants; key is 1 to 56 bytes (not checked
  // here, TBlowfish::SetKey does).
  void SetKey(const uint8_t* key, size_t length);

  void Encipher(uint32_t& left, uint32_t& right) const;
  void Decipher(uint32_t& left, uint32_t& right) const;
  // Four independent blocks at once, so their rounds overlap in the processor.
  void Encipher4(uint32_t* left, uint32_t* right) const;
  void Decipher4(uint32_t* left, uint32_t* right) const;

  // The work block and its halves as words: EncipherBlock/DecipherBlock work on it.
  std::array<uint8_t, 8> Block{};
  void EncipherBlock();
  void DecipherBlock();

 private:
  friend struct TBlowRounds;
  uint32_t p_[18];
  uint32_t s_[4][256];
};

class TBlowfish {
 public:
  static constexpr size_t kBufferSize = 4096;

  TBlowfish() = default;
  ~TBlowfish();
  TBlowfish(const TBlowfish&) = delete;
  TBlowfish& operator=(const TBlowfish&) = delete;

  // Key bytes are the string's bytes, 1 to 56 of them; otherwise EKeyError and the old key
  // stays. The chaining register is not touched.
  void SetKey(std::string_view key);
  // The register becomes eight zero bytes with every byte of iv XORed in at its position
  // modulo 8 (any length; empty gives zeros).
  void SetIV(std::string_view iv);

  // Enciphers the whole of source (from its start) into dest (from its start) with PKCS #5
  // padding: r bytes become r rounded up to the next multiple of 8, or r + 8 when r is a
  // multiple of 8; an empty source writes nothing.
  void EncryptStream(std::istream& source, std::ostream& dest);
  // Deciphers the file source_name into dest_name and strips the padding. A source that is
  // empty, not a multiple of 8 long, or whose last deciphered byte is not 1 to 8 is refused
  // with EFileError. The output is written to a temporary file beside dest_name and renamed
  // over it at the end, so a refused or failed decipher leaves dest_name as it was; source
  // and destination may be the same file.
  void DecryptFile(const std::string& source_name, const std::string& dest_name);

  // Work on the first count bytes of Buffer in place; count is a positive multiple of 8 up
  // to kBufferSize (std::invalid_argument otherwise).
  void EncryptBuffer(size_t count);
  void DecryptBuffer(size_t count);
  // The same on caller memory of any length that is a multiple of 8.
  void EncryptData(uint8_t* data, size_t count);
  void DecryptData(uint8_t* data, size_t count);

  std::array<uint8_t, kBufferSize> Buffer{};
  TCipherMode CipherMode = cmECB;
  // Kept for callers that set it; no operation depends on it.
  TStringMode StringMode = smEncode;

  const std::array<uint8_t, 8>& CurrentIV() const { return iv_; }
  bool KeyInit() const { return key_init_; }
  bool IVInit() const { return iv_init_; }

 private:
  void Check() const;
  static void CheckCount(size_t count, size_t limit);

  TBlowCore core_;
  bool key_init_ = false;
  bool iv_init_ = false;
  std::array<uint8_t, 8> iv_{};
  std::array<uint8_t, 8> temp_{};
};

}  // namespace talvik
