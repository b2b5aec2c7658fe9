/*
 * Derives the cipher key and IV of a secure session from the session key and number plus fixed
 * constants, maps a calendar date to a record of the 500-record key block, and parses that block
 * and the checksum a server reply carries. The stream encoder pulls plain chunks from a reader and
 * enciphers each with one cipher kept for the whole stream, padding only the last; the decoder
 * deciphers what arrives but holds back the final block until Finish strips its padding.
 */
#include "ftp/secure_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvik {

namespace {

// Chosen once at random; a server that speaks secure mode with this client must
// use the same bytes.
constexpr std::array<uint8_t, kSecureIvConstantSize> kIvConstant = {
    0x65, 0x89, 0x69, 0xDE, 0xE7, 0x9B, 0x51, 0xCA, 0x08, 0xC8, 0xEE, 0x1F, 0x1F, 0xF1, 0xB9,
    0xD8, 0x1E, 0xA0, 0x80, 0x62, 0x25, 0x54, 0x67, 0xBF, 0xB0, 0x65, 0x20, 0x99, 0x2E, 0x3E};
constexpr std::array<uint8_t, kSecureKeyConstantSize> kKeyConstant = {
    0x2F, 0x74, 0xF1, 0x6D, 0x01, 0x21, 0x89, 0x51, 0x3C, 0x0E, 0x18, 0x6C, 0x5E, 0x0A,
    0xAC, 0x82, 0x79, 0x4A, 0x6B, 0xFE, 0x98, 0xF2, 0x5E, 0xD0, 0x70, 0x35, 0xD1, 0xD7,
    0x15, 0x3C, 0x75, 0x38, 0x8F, 0xDB, 0x93, 0x0B, 0xE2, 0xC3, 0xFA, 0x67, 0x7C, 0xE3,
    0x47, 0x90, 0xDE, 0x28, 0xBD, 0x20, 0x45, 0x71, 0x66, 0x58, 0xDF, 0x3C, 0x94, 0x6B};

constexpr int64_t kDayZero = 36890;  // 2000-12-30 as days since 1899-12-30
constexpr int64_t kCycle = 499;

}  // namespace

const std::array<uint8_t, kSecureIvConstantSize>& SecureIvConstant() {
  return kIvConstant;
}
const std::array<uint8_t, kSecureKeyConstantSize>& SecureKeyConstant() {
  return kKeyConstant;
}

std::string SecureCipherKey(std::string_view session_key) {
  // Example: a 3-byte session key gives those 3 bytes followed by the first 53 constant bytes; a
  // session key of 56 bytes or more leaves no room, so the constant drops out entirely.
  std::string key(session_key.substr(0, kSecureKeyConstantSize));
  key.append(reinterpret_cast<const char*>(kKeyConstant.data()), kKeyConstant.size());
  key.resize(kSecureKeyConstantSize);
  return key;
}

std::string SecureIvText(std::string_view session_iv) {
  std::string iv(session_iv);
  iv.append(reinterpret_cast<const char*>(kIvConstant.data()), kIvConstant.size());
  return iv;
}

void InitSecureCipher(TBlowfish& cipher, std::string_view session_iv, std::string_view session_key) {
  cipher.CipherMode = cmCBC;
  cipher.StringMode = smNormal;
  cipher.SetIV(SecureIvText(session_iv));
  cipher.SetKey(SecureCipherKey(session_key));
}

int64_t SerialDate(int year, unsigned month, unsigned day) {
  // Days from civil (H. Hinnant), shifted from 1970-01-01 to 1899-12-30.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months are counted from March, so January and February belong to the previous year and a leap
  // day falls at the end of that year. Example: 2000-12-30 gives doy 304, era 5, yoe 0, unix_days
  // 11321 and serial 36890, the value of kDayZero.
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t unix_days = static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
  return unix_days + 25569;
}

int DayIndexOfSerial(int64_t serial) {
  const int64_t d = serial - kDayZero;
  if (d == 0) return 0;
  // 1..499 repeating on both sides of day 0.
  int64_t m = (d - 1) % kCycle;
  if (m < 0) m += kCycle;
  return static_cast<int>(m + 1);
}

int DayIndex(std::time_t t) {
  std::tm tm{};
  // A time that localtime_r cannot convert falls back to record 0.
  if (!::localtime_r(&t, &tm)) return 0;
  return DayIndexOfSerial(
      SerialDate(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)));
}

// ---- key table ----------------------------------------------------------------

bool TKeyTable::Load(const std::string& path, std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // No following of links, no waiting on a FIFO: only a plain file is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a plain file");
  }
  std::string bytes(kKeyBlockSize, '\0');
  size_t got = 0;
  // Reads at most one block's worth, retrying EINTR and short reads until end of file; bytes
  // beyond 128000 are never read.
  while (got < bytes.size()) {
    const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return fail(std::string("read error: ") + std::strerror(errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  bytes.resize(got);
  return LoadBytes(bytes, error);
}

bool TKeyTable::LoadBytes(std::string_view bytes, std::string* error) {
  if (bytes.size() < kKeyBlockSize) {
    if (error)
      *error = "only " + std::to_string(bytes.size() / kKeyRecordSize) + " of " +
               std::to_string(kKeyRecordCount) + " records";
    return false;
  }
  std::vector<std::string> keys(kKeyRecordCount);
  for (size_t i = 0; i < kKeyRecordCount; ++i) {
    const std::string_view rec = bytes.substr(i * kKeyRecordSize, kKeyRecordSize);
    // The length byte is at most 255, exactly the bytes left in a 256-byte record, so a key text
    // never runs into the next record.
    const size_t len = static_cast<uint8_t>(rec[0]);
    keys[i] = std::string(rec.substr(1, len));
  }
  keys_ = std::move(keys);
  loaded_ = true;
  return true;
}

std::string TKeyTable::Key(int i) const {
  if (!loaded_ || i < 0 || static_cast<size_t>(i) >= keys_.size()) return {};
  return keys_[static_cast<size_t>(i)];
}

std::string TKeyTable::Checksum() const {
  uint64_t sum = 0;
  for (const std::string& k : keys_)
    if (!k.empty()) sum += static_cast<uint8_t>(k[0]);
  return std::to_string(sum);
}

std::string MakeKeyBlock(const std::vector<std::string>& keys) {
  std::string block(kKeyBlockSize, '\0');
  for (size_t i = 0; i < keys.size() && i < kKeyRecordCount; ++i) {
    const size_t len = std::min<size_t>(keys[i].size(), 255);
    block[i * kKeyRecordSize] = static_cast<char>(len);
    std::memcpy(block.data() + i * kKeyRecordSize + 1, keys[i].data(), len);
  }
  return block;
}

std::string ReplyChecksum(const std::string& reply) {
  const size_t hash = reply.find('#');
  if (hash == std::string::npos) return {};
  // Everything after the first '#' is kept, spaces included: "200 Ready #131\r\n" gives "131".
  std::string value = reply.substr(hash + 1);
  const size_t eol = value.find_first_of("\r\n");
  if (eol != std::string::npos) value.resize(eol);
  return value;
}

// ---- streams ------------------------------------------------------------------

TCipherStreamEncoder::TCipherStreamEncoder(std::string_view session_iv, std::string_view session_key)
    : buf_(kChunk + 8) {
  InitSecureCipher(cipher_, session_iv, session_key);
}

bool TCipherStreamEncoder::Encipher(size_t have, bool eof) {
  pos_ = 0;
  len_ = 0;
  if (!eof) {
    // Refill only stops short of end of file with exactly kChunk bytes, so middle chunks need no
    // padding.
    cipher_.EncryptData(buf_.data(), have);  // a whole chunk, a multiple of 8
    len_ = have;
    return true;
  }
  done_ = true;
  // Only a stream with no bytes at all skips padding; if earlier chunks were sent and this one is
  // empty, have is 0 and a full block of eight 8s follows.
  if (plain_total_ == 0) return true;  // an empty stream gives no ciphertext
  // pad is 1..8: 13 bytes get three bytes of value 3 (16 in all), and 16 bytes get a whole extra
  // block.
  const size_t pad = 8 - have % 8;
  std::memset(buf_.data() + have, static_cast<int>(pad), pad);
  cipher_.EncryptData(buf_.data(), have + pad);
  len_ = have + pad;
  return true;
}

TCipherStreamDecoder::TCipherStreamDecoder(std::string_view session_iv, std::string_view session_key) {
  InitSecureCipher(cipher_, session_iv, session_key);
}

void TCipherStreamDecoder::Feed(const char* data, size_t n, std::string& out) {
  pending_.append(data, n);
  total_ += n;
  // Keep at least the last whole block (it carries the padding) and any partial one.
  if (pending_.size() <= 8) return;
  // Subtracting 1 keeps back at least one byte, so the last whole block is never deciphered here:
  // 20 pending bytes release 16 and keep 4, while 16 release 8 and keep 8.
  size_t ready = (pending_.size() - 1) / 8 * 8;
  if (ready == 0) return;
  const size_t at = out.size();
  out.append(pending_, 0, ready);
  cipher_.DecryptData(reinterpret_cast<uint8_t*>(out.data() + at), ready);
  pending_.erase(0, ready);
}

bool TCipherStreamDecoder::Finish(std::string& out, std::string* error) {
  if (total_ == 0) return true;
  if (pending_.size() != 8) {
    if (error) *error = "ciphertext length " + std::to_string(total_) + " is not a multiple of 8";
    return false;
  }
  cipher_.DecryptData(reinterpret_cast<uint8_t*>(pending_.data()), 8);
  // Only the last byte is checked: a value of 3 keeps five plain bytes of this block.
  const uint8_t pad = static_cast<uint8_t>(pending_[7]);
  if (pad == 0 || pad > 8) {
    if (error) *error = "bad padding";
    return false;
  }
  out.append(pending_, 0, 8 - pad);
  pending_.clear();
  return true;
}

}  // namespace talvik
