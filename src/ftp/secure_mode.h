// Secure mode: the cipher parameters, the key block file and the day key.
//
// Both ends of a secure session (this client and the cooperating server in
// tools/) read the constants and rules from here, so they cannot drift apart:
//   - the IV is the session number text followed by the 30-byte IV constant,
//     folded into 8 bytes by TBlowfish::SetIV;
//   - the key is the first 56 bytes of the session key followed by the 56-byte
//     key constant, cut to 56 bytes;
//   - mode CBC, PKCS #5 padding over the whole file, a fresh cipher per file.
//
// Key block file: 500 records of 256 bytes; byte 0 of a record is the length L of
// its key text in bytes 1..L. Bytes after record 499 are ignored. The record of
// the day is chosen by DayIndex; its key text is the session key of the day.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/blowfish.h"

namespace talvik {

inline constexpr const char* kKeyBlockFileName = "keys.123456789";
inline constexpr size_t kKeyRecordSize = 256;
inline constexpr size_t kKeyRecordCount = 500;
inline constexpr size_t kKeyBlockSize = kKeyRecordSize * kKeyRecordCount;
inline constexpr size_t kSecureIvConstantSize = 30;
inline constexpr size_t kSecureKeyConstantSize = 56;

// The fixed binary constants appended to the session number and the session key.
const std::array<uint8_t, kSecureIvConstantSize>& SecureIvConstant();
const std::array<uint8_t, kSecureKeyConstantSize>& SecureKeyConstant();

// The 56-byte cipher key made from a session key text.
std::string SecureCipherKey(std::string_view session_key);
// The IV text (session number + constant) handed to TBlowfish::SetIV.
std::string SecureIvText(std::string_view session_iv);
// Sets mode CBC, string mode smNormal, IV and key on a cipher, as both ends do.
void InitSecureCipher(TBlowfish& cipher, std::string_view session_iv, std::string_view session_key);

// Days since 1899-12-30 of a calendar date (proleptic Gregorian).
int64_t SerialDate(int year, unsigned month, unsigned day);
// The key record of a date given as days since 1899-12-30:
//   2000-12-30 (serial 36890) is record 0; from then on 1..499 repeating, so the
//   day after record 499 uses record 1. Dates before 2000-12-30 continue the same
//   cycle backwards (the day before 2000-12-30 is record 498, ...), so every date
//   has a record and both ends agree on it.
int DayIndexOfSerial(int64_t serial);
// The key record of the local calendar day of t.
int DayIndex(std::time_t t);

// The key block in memory.
class TKeyTable {
 public:
  // Reads the first 500 records of the file at path. A path that is not a plain
  // file (folder, symbolic link, FIFO, device) or a file shorter than 500 whole
  // records is refused: false, with the reason in error; the table is unchanged.
  bool Load(const std::string& path, std::string* error = nullptr);
  // Reads the records from memory (the same rules as Load).
  bool LoadBytes(std::string_view bytes, std::string* error = nullptr);

  bool Loaded() const { return loaded_; }
  // The key text of record i (0..499); empty when not loaded.
  std::string Key(int i) const;
  // Sum of the first key byte of every record whose length is not 0, in decimal.
  std::string Checksum() const;

 private:
  bool loaded_ = false;
  std::vector<std::string> keys_;
};

// A key block made of the given key texts (each cut to 255 bytes), padded with
// zero bytes to 500 records; used by the server tool and the tests.
std::string MakeKeyBlock(const std::vector<std::string>& keys);

// The checksum text after the first "#" of a reply line, to the end of the line
// (without a trailing CR or LF); empty when the reply has no "#".
std::string ReplyChecksum(const std::string& reply);

// Enciphers a plain byte stream block by block as it is read: the bytes produced
// are exactly those of TBlowfish::EncryptStream over the whole stream (CBC, PKCS #5
// padding, nothing at all for an empty stream), while only one chunk is held in
// memory. Feed it with a reader that fills a buffer and returns the count (0 at
// the end, -1 on error).
class TCipherStreamEncoder {
 public:
  static constexpr size_t kChunk = 256 * 1024;  // a multiple of 8

  TCipherStreamEncoder(std::string_view session_iv, std::string_view session_key);
  // Copies up to n ciphertext bytes into out. Returns the count, 0 at the end of
  // the ciphertext, -1 when the reader failed.
  template <class Reader>
  long Read(char* out, size_t n, Reader&& reader) {
    if (pos_ == len_) {
      if (done_) return 0;
      if (!Refill(reader)) return -1;
      if (len_ == 0) return 0;
    }
    const size_t k = n < len_ - pos_ ? n : len_ - pos_;
    std::copy(buf_.begin() + static_cast<long>(pos_), buf_.begin() + static_cast<long>(pos_ + k), out);
    pos_ += k;
    return static_cast<long>(k);
  }
  uint64_t PlainBytes() const { return plain_total_; }

 private:
  template <class Reader>
  bool Refill(Reader& reader) {
    size_t have = 0;
    bool eof = false;
    while (have < kChunk) {
      const long r = reader(reinterpret_cast<char*>(buf_.data()) + have, kChunk - have);
      if (r < 0) return false;
      if (r == 0) {
        eof = true;
        break;
      }
      have += static_cast<size_t>(r);
    }
    plain_total_ += have;
    return Encipher(have, eof);
  }
  bool Encipher(size_t have, bool eof);

  TBlowfish cipher_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool done_ = false;
  uint64_t plain_total_ = 0;
};

// Deciphers a ciphertext stream as it arrives and hands on the plain bytes; the
// last block is held back until Finish, which checks and strips the padding.
class TCipherStreamDecoder {
 public:
  TCipherStreamDecoder(std::string_view session_iv, std::string_view session_key);
  // Deciphers what can be deciphered; the plain bytes are appended to out.
  void Feed(const char* data, size_t n, std::string& out);
  // The end of the ciphertext: false (with the reason) when its length is not a
  // multiple of 8 or the padding is bad. An empty ciphertext is an empty plain text.
  bool Finish(std::string& out, std::string* error = nullptr);

 private:
  TBlowfish cipher_;
  std::string pending_;  // ciphertext not yet deciphered (the last block at least)
  uint64_t total_ = 0;
};

}  // namespace talvik
