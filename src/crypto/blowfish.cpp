/*
 * Implements the Blowfish cipher: the key schedule, single-block and four-block rounds, and the
 * ECB, CBC, CFB and OFB modes. It also has PKCS #5 padded stream encryption and padded file
 * decryption. TBlowRounds holds the round code so the mode loops can inline it. TBlowCore owns the
 * P-array and S-boxes. TBlowfish holds a TBlowCore plus the 8-byte chaining register iv_, which
 * each CBC, CFB or OFB call reads as two words and writes back at the end. Its operations call
 * Check first, so a key must be set, and an IV too for every mode but ECB. Key material and
 * buffers are zeroed with Wipe when the objects are destroyed.
 */
#include "crypto/blowfish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "crypto/blowfish_init.h"

namespace talvik {

namespace {

// Fixed messages for the EKeyError and EFileError exceptions thrown below.
const char* const kKeyLength = "Blowfish: Key must be between 1 and 56 bytes";
const char* const kKeyNotSet = "Blowfish: Key not set";
const char* const kIVNotSet = "Blowfish: IV not set";
const char* const kInputNotFound = "Blowfish: Input file not found";
const char* const kCannotOpenOutput = "Blowfish: Could not open output file";
const char* const kWriteError = "Blowfish: Error writing output file";
const char* const kReadError = "Blowfish: Error reading input";
const char* const kEmptyInput = "Blowfish: Input file is empty";
const char* const kBadLength = "Blowfish: Input file length is not a multiple of 8";
const char* const kBadPadding = "Blowfish: Input file has invalid padding";

// Reads a word big-endian: the bytes 01 02 03 04 give 0x01020304. Store is its exact inverse.
inline uint32_t Load(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void Store(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The writes go through a volatile pointer so the compiler cannot drop the zeroing of memory that
// is about to be freed.
void Wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TBlowCore
// ---------------------------------------------------------------------------

#define TALVIK_BF_F(x) \
  (((s_[0][(x) >> 24] + s_[1][((x) >> 16) & 0xFF]) ^ s_[2][((x) >> 8) & 0xFF]) + s_[3][(x)&0xFF])

// The rounds, inlined into the mode loops so the chaining values stay in registers.
struct TBlowRounds {
  // Sixteen rounds run as eight pairs, so the halves a and b swap roles without a swap step. The
  // final assignment gives b, XORed with P[17], as left and a as right, matching the block layout
  // of the standard cipher.
  static inline void Encipher(const TBlowCore& c, uint32_t& left, uint32_t& right) {
    const auto& p_ = c.p_;
    const auto& s_ = c.s_;
    uint32_t a = left ^ p_[0], b = right;
#pragma GCC unroll 8
    for (int i = 1; i < 17; i += 2) {
      b = (b ^ p_[i]) ^ TALVIK_BF_F(a);  // the key word off the critical path
      a = (a ^ p_[i + 1]) ^ TALVIK_BF_F(b);
    }
    left = b ^ p_[17];
    right = a;
  }
  static inline void Decipher(const TBlowCore& c, uint32_t& left, uint32_t& right) {
    const auto& p_ = c.p_;
    const auto& s_ = c.s_;
    // Deciphering is the same structure with the P entries in reverse: it starts with P[17], uses
    // P[16] down to P[1] in the loop and ends with P[0].
    uint32_t a = left ^ p_[17], b = right;
#pragma GCC unroll 8
    for (int i = 16; i > 0; i -= 2) {
      b = (b ^ p_[i]) ^ TALVIK_BF_F(a);  // the key word off the critical path
      a = (a ^ p_[i - 1]) ^ TALVIK_BF_F(b);
    }
    left = b ^ p_[0];
    right = a;
  }
  // ECB over whole blocks from data to end: four blocks at a time, then one by one.
  template <bool kEncipher>
  static inline void Ecb(const TBlowCore& c, uint8_t* data, uint8_t* const end) {
    // end - data must be a multiple of 8, or the single-block loop would go past end; the callers
    // check this. For 40 bytes, one four-block pass handles 32 of them and one single block
    // handles the rest.
    for (; end - data >= 32; data += 32) {
      uint32_t l[4], r[4];
      for (int j = 0; j < 4; ++j) l[j] = Load(data + 8 * j), r[j] = Load(data + 8 * j + 4);
      if constexpr (kEncipher)
        c.Encipher4(l, r);
      else
        c.Decipher4(l, r);
      for (int j = 0; j < 4; ++j) Store(data + 8 * j, l[j]), Store(data + 8 * j + 4, r[j]);
    }
    for (; data < end; data += 8) {
      uint32_t l = Load(data), r = Load(data + 4);
      if constexpr (kEncipher)
        Encipher(c, l, r);
      else
        Decipher(c, l, r);
      Store(data, l);
      Store(data + 4, r);
    }
  }
};

TBlowCore::TBlowCore() {
  // An object that never had SetKey called enciphers with the initial tables unchanged.
  std::memcpy(p_, blowfish_init::kP, sizeof p_);
  std::memcpy(s_, blowfish_init::kS, sizeof s_);
}

TBlowCore::~TBlowCore() {
  Wipe(p_, sizeof p_);
  Wipe(s_, sizeof s_);
  // Block is wiped too, because it may hold plain text or cipher text.
  Wipe(Block.data(), Block.size());
}

void TBlowCore::SetKey(const uint8_t* key, size_t length) {
  // The tables are reloaded first, so a new key replaces the old one and does not build on it.
  std::memcpy(p_, blowfish_init::kP, sizeof p_);
  std::memcpy(s_, blowfish_init::kS, sizeof s_);
  size_t k = 0;
  for (auto& word : p_) {
    uint32_t data = 0;
    for (int b = 0; b < 4; ++b) {
      data = (data << 8) | key[k];
      // Key bytes repeat cyclically across the 18 P words. With the 3-byte key "abc", P[0] is
      // XORed with the bytes a b c a and P[1] with b c a b.
      k = (k + 1) % length;
    }
    word ^= data;
  }
  // Starting from an all-zero block, each encipherment's output replaces the next two table words
  // and is also the input to the next encipherment. That is 9 calls for P and 512 for the S-boxes,
  // and each one uses the tables as updated so far.
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    Encipher(l, r);
    p_[i] = l;
    p_[i + 1] = r;
  }
  for (auto& box : s_) {
    for (int i = 0; i < 256; i += 2) {
      Encipher(l, r);
      box[i] = l;
      box[i + 1] = r;
    }
  }
}

void TBlowCore::Encipher(uint32_t& left, uint32_t& right) const {
  TBlowRounds::Encipher(*this, left, right);
}

void TBlowCore::Decipher(uint32_t& left, uint32_t& right) const {
  TBlowRounds::Decipher(*this, left, right);
}

void TBlowCore::Encipher4(uint32_t* left, uint32_t* right) const {
  // The same rounds as TBlowRounds::Encipher, run on four independent blocks side by side. left
  // and right must each point to four words, and the results overwrite them in place.
  uint32_t a0 = left[0] ^ p_[0], a1 = left[1] ^ p_[0], a2 = left[2] ^ p_[0], a3 = left[3] ^ p_[0];
  uint32_t b0 = right[0], b1 = right[1], b2 = right[2], b3 = right[3];
  for (int i = 1; i < 17; i += 2) {
    const uint32_t p1 = p_[i], p2 = p_[i + 1];
    b0 ^= TALVIK_BF_F(a0) ^ p1;
    b1 ^= TALVIK_BF_F(a1) ^ p1;
    b2 ^= TALVIK_BF_F(a2) ^ p1;
    b3 ^= TALVIK_BF_F(a3) ^ p1;
    a0 ^= TALVIK_BF_F(b0) ^ p2;
    a1 ^= TALVIK_BF_F(b1) ^ p2;
    a2 ^= TALVIK_BF_F(b2) ^ p2;
    a3 ^= TALVIK_BF_F(b3) ^ p2;
  }
  const uint32_t last = p_[17];
  left[0] = b0 ^ last, left[1] = b1 ^ last, left[2] = b2 ^ last, left[3] = b3 ^ last;
  right[0] = a0, right[1] = a1, right[2] = a2, right[3] = a3;
}

void TBlowCore::Decipher4(uint32_t* left, uint32_t* right) const {
  // The mirror of Encipher4, using the P entries from 17 down to 0 as Decipher does.
  uint32_t a0 = left[0] ^ p_[17], a1 = left[1] ^ p_[17], a2 = left[2] ^ p_[17], a3 = left[3] ^ p_[17];
  uint32_t b0 = right[0], b1 = right[1], b2 = right[2], b3 = right[3];
  for (int i = 16; i > 0; i -= 2) {
    const uint32_t p1 = p_[i], p2 = p_[i - 1];
    b0 ^= TALVIK_BF_F(a0) ^ p1;
    b1 ^= TALVIK_BF_F(a1) ^ p1;
    b2 ^= TALVIK_BF_F(a2) ^ p1;
    b3 ^= TALVIK_BF_F(a3) ^ p1;
    a0 ^= TALVIK_BF_F(b0) ^ p2;
    a1 ^= TALVIK_BF_F(b1) ^ p2;
    a2 ^= TALVIK_BF_F(b2) ^ p2;
    a3 ^= TALVIK_BF_F(b3) ^ p2;
  }
  const uint32_t first = p_[0];
  left[0] = b0 ^ first, left[1] = b1 ^ first, left[2] = b2 ^ first, left[3] = b3 ^ first;
  right[0] = a0, right[1] = a1, right[2] = a2, right[3] = a3;
}

#undef TALVIK_BF_F

void TBlowCore::EncipherBlock() {
  // Block is 8 bytes, so this is exactly one ECB block done in place.
  TBlowRounds::Ecb<true>(*this, Block.data(), Block.data() + Block.size());
}

void TBlowCore::DecipherBlock() {
  TBlowRounds::Ecb<false>(*this, Block.data(), Block.data() + Block.size());
}

// ---------------------------------------------------------------------------
// TBlowfish
// ---------------------------------------------------------------------------

TBlowfish::~TBlowfish() {
  // The key tables are wiped by core_'s own destructor. This wipes the buffer and the two 8-byte
  // arrays.
  Wipe(Buffer.data(), Buffer.size());
  Wipe(iv_.data(), iv_.size());
  Wipe(temp_.data(), temp_.size());
}

void TBlowfish::SetKey(std::string_view key) {
  // The length is checked before anything changes, so a rejected key leaves the old key and
  // key_init_ as they were. The register iv_ is not touched.
  if (key.empty() || key.size() > 56) throw EKeyError(kKeyLength);
  temp_.fill(0);
  core_.Block.fill(0);
  core_.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  key_init_ = true;
}

void TBlowfish::SetIV(std::string_view iv) {
  iv_.fill(0);
  // Bytes past the eighth fold back by XOR. For a 10-byte iv b0..b9, iv_[0] = b0^b8, iv_[1] =
  // b1^b9, and iv_[2..7] = b2..b7.
  for (size_t i = 0; i < iv.size(); ++i) iv_[i % 8] ^= static_cast<uint8_t>(iv[i]);
  iv_init_ = true;
}

void TBlowfish::Check() const {
  if (!key_init_) throw EKeyError(kKeyNotSet);
  // ECB is the only mode that does not read the register, so it is the only mode allowed without
  // an IV.
  if (CipherMode != cmECB && !iv_init_) throw EKeyError(kIVNotSet);
}

void TBlowfish::CheckCount(size_t count, size_t limit) {
  // With limit 4096: 4096 passes, while 0, 12 and 4104 are rejected.
  if (count == 0 || count % 8 != 0 || count > limit)
    throw std::invalid_argument("Blowfish: Count must be a positive multiple of 8 within the buffer");
}

void TBlowfish::EncryptBuffer(size_t count) {
  CheckCount(count, Buffer.size());
  EncryptData(Buffer.data(), count);
}

void TBlowfish::DecryptBuffer(size_t count) {
  CheckCount(count, Buffer.size());
  DecryptData(Buffer.data(), count);
}

void TBlowfish::EncryptData(uint8_t* data, size_t count) {
  Check();
  // The limit equals count, so only the multiple-of-8 rule applies to caller memory. A count of 0
  // passes, processes nothing and writes the register back unchanged.
  if (count % 8 != 0) CheckCount(count, count);
  uint8_t* const end = data + count;
  // The register is loaded even in ECB, but the ECB case returns before the store, so ECB calls
  // never change it.
  uint32_t vl = Load(iv_.data()), vr = Load(iv_.data() + 4);
  switch (CipherMode) {
    case cmECB:
      TBlowRounds::Ecb<true>(core_, data, end);
      return;
    case cmCBC:
      for (; data < end; data += 8) {
        // CBC: the register holds the previous cipher block. The plain text is XORed into it and
        // enciphered, and the result is both the output and the next register.
        vl ^= Load(data);
        vr ^= Load(data + 4);
        TBlowRounds::Encipher(core_, vl, vr);
        Store(data, vl);
        Store(data + 4, vr);
      }
      break;
    case cmCFB:
      for (; data < end; data += 8) {
        // CFB: the enciphered register is the keystream. The resulting cipher text becomes the
        // register for the next block.
        TBlowRounds::Encipher(core_, vl, vr);
        vl ^= Load(data);
        vr ^= Load(data + 4);
        Store(data, vl);
        Store(data + 4, vr);
      }
      break;
    case cmOFB:
      for (; data < end; data += 8) {
        // OFB: the keystream depends only on the register and the key, never on the data, so
        // DecryptData's OFB case is the same operation.
        TBlowRounds::Encipher(core_, vl, vr);
        Store(data, Load(data) ^ vl);
        Store(data + 4, Load(data + 4) ^ vr);
      }
      break;
  }
  // Saving the register makes the next call continue the same chain.
  Store(iv_.data(), vl);
  Store(iv_.data() + 4, vr);
}

void TBlowfish::DecryptData(uint8_t* data, size_t count) {
  Check();
  if (count % 8 != 0) CheckCount(count, count);
  uint8_t* const end = data + count;
  uint32_t vl = Load(iv_.data()), vr = Load(iv_.data() + 4);
  switch (CipherMode) {
    case cmECB:
      TBlowRounds::Ecb<false>(core_, data, end);
      return;
    case cmCBC:
      // Deciphering blocks do not depend on each other: four at a time.
      for (; end - data >= 32; data += 32) {
        uint32_t l[4], r[4], cl[4], cr[4];
        // The cipher words are copied before Decipher4 overwrites l and r, because each block is
        // XORed with the cipher text before it.
        for (int j = 0; j < 4; ++j) cl[j] = l[j] = Load(data + 8 * j), cr[j] = r[j] = Load(data + 8 * j + 4);
        core_.Decipher4(l, r);
        // The first of the four blocks is XORed with the register. Blocks 1 to 3 are XORed with
        // cipher blocks 0 to 2 of this group.
        Store(data, l[0] ^ vl);
        Store(data + 4, r[0] ^ vr);
        for (int j = 1; j < 4; ++j)
          Store(data + 8 * j, l[j] ^ cl[j - 1]), Store(data + 8 * j + 4, r[j] ^ cr[j - 1]);
        // The last cipher block of the group becomes the register for the next group or for the
        // tail loop.
        vl = cl[3];
        vr = cr[3];
      }
      for (; data < end; data += 8) {
        uint32_t cl = Load(data), cr = Load(data + 4), l = cl, r = cr;
        TBlowRounds::Decipher(core_, l, r);
        Store(data, l ^ vl);
        Store(data + 4, r ^ vr);
        vl = cl;
        vr = cr;
      }
      break;
    case cmCFB:
      // The keystream of each block is the previous cipher block: four at a time too.
      for (; end - data >= 32; data += 32) {
        uint32_t l[4], r[4], cl[4], cr[4];
        for (int j = 0; j < 4; ++j) cl[j] = Load(data + 8 * j), cr[j] = Load(data + 8 * j + 4);
        // The inputs to be enciphered are the register followed by cipher blocks 0 to 2. Each
        // block's keystream therefore comes from the block before it.
        l[0] = vl, r[0] = vr;
        for (int j = 1; j < 4; ++j) l[j] = cl[j - 1], r[j] = cr[j - 1];
        core_.Encipher4(l, r);
        for (int j = 0; j < 4; ++j) Store(data + 8 * j, l[j] ^ cl[j]), Store(data + 8 * j + 4, r[j] ^ cr[j]);
        vl = cl[3];
        vr = cr[3];
      }
      for (; data < end; data += 8) {
        uint32_t cl = Load(data), cr = Load(data + 4);
        // The register is enciphered into the keystream, then replaced by this block's cipher
        // text.
        TBlowRounds::Encipher(core_, vl, vr);
        Store(data, vl ^ cl);
        Store(data + 4, vr ^ cr);
        vl = cl;
        vr = cr;
      }
      break;
    case cmOFB:
      for (; data < end; data += 8) {
        TBlowRounds::Encipher(core_, vl, vr);
        Store(data, Load(data) ^ vl);
        Store(data + 4, Load(data + 4) ^ vr);
      }
      break;
  }
  Store(iv_.data(), vl);
  Store(iv_.data() + 4, vr);
}

void TBlowfish::EncryptStream(std::istream& source, std::ostream& dest) {
  Check();
  // The stream state is cleared so that a stream left failed from earlier use can still seek.
  source.clear();
  source.seekg(0, std::ios::beg);
  source.clear();  // a stream that cannot seek is read from where it stands
  dest.seekp(0, std::ios::beg);
  dest.clear();
  bool any = false;
  for (;;) {
    source.read(reinterpret_cast<char*>(Buffer.data()), static_cast<std::streamsize>(Buffer.size()));
    if (source.bad()) throw EFileError(kReadError);
    // n is the number of bytes that read returned. Anything short of a full buffer means the end
    // of the source, so this becomes the last, padded block.
    size_t n = static_cast<size_t>(source.gcount());
    if (n == Buffer.size()) {
      any = true;
      EncryptBuffer(n);
      dest.write(reinterpret_cast<const char*>(Buffer.data()), static_cast<std::streamsize>(n));
      if (!dest) throw EFileError(kWriteError);
      continue;
    }
    // A source of exactly 4096 bytes ends with a read of 0 bytes after one full buffer. Since any
    // is then true, that read still produces a padding block.
    if (n == 0 && !any) return;  // an empty source writes nothing
    // pad is always between 1 and 8. Because n is below 4096, which is a multiple of 8, n + pad
    // never exceeds the buffer. For example, n = 10 gives 6 bytes of value 6 (16 written), n =
    // 4095 gives pad 1, and n = 0 after full buffers gives 8 bytes of value 8.
    const size_t pad = 8 - n % 8;
    std::memset(Buffer.data() + n, static_cast<int>(pad), pad);
    EncryptBuffer(n + pad);
    dest.write(reinterpret_cast<const char*>(Buffer.data()), static_cast<std::streamsize>(n + pad));
    if (!dest) throw EFileError(kWriteError);
    dest.flush();
    if (!dest) throw EFileError(kWriteError);
    return;
  }
}

namespace {

// A file descriptor closed on scope exit, and a temporary file removed unless kept.
struct TFd {
  // Holds a descriptor, -1 when empty, and closes it when the holder is destroyed.
  int fd = -1;
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
};

struct TTempFile {
  std::string path;
  bool keep = false;
  ~TTempFile() {
    // Unless keep is set, any throw after the temporary file is created deletes it.
    if (!path.empty() && !keep) ::unlink(path.c_str());
  }
};

bool ReadFully(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    // An interrupted call is retried. Reaching end of file before n bytes counts as failure, so a
    // file that shrinks while being read gives a read error.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteFully(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    // An interrupted call is retried. A write that makes no progress counts as failure, which
    // stops the loop.
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

void TBlowfish::DecryptFile(const std::string& source_name, const std::string& dest_name) {
  Check();
  TFd in;
  in.fd = ::open(source_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw EFileError(kInputNotFound);
  struct stat st {};
  // Anything that is not a regular file, a directory for instance, is reported as not found.
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) throw EFileError(kInputNotFound);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The size checks come before the output file is created, so a refused input leaves no file
  // behind.
  if (size == 0) throw EFileError(kEmptyInput);
  if (size % 8 != 0) throw EFileError(kBadLength);

  // The output goes to a fresh file beside the destination; it replaces the destination
  // only when everything went well.
  TTempFile temp;
  TFd out;
  std::random_device rd;
  // Each try picks a random suffix, for example dest "a.txt" becomes "a.txt.1f3c09ab.part". O_EXCL
  // means an existing file is never reused. Only EEXIST leads to another try, up to 100 in all.
  for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(rd()));
    std::string candidate = dest_name + suffix + ".part";
    out.fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out.fd >= 0)
      temp.path = candidate;
    else if (errno != EEXIST)
      break;
  }
  if (out.fd < 0) throw EFileError(kCannotOpenOutput);
  struct stat old {};
  // An existing regular destination's permission bits are copied to the temporary file so the
  // rename keeps them. With no destination, the mode from open (0666 after the umask) stays.
  if (::stat(dest_name.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ::fchmod(out.fd, old.st_mode & 07777);

  uint64_t left = size;
  while (left > 0) {
    // Chunks are min(left, 4096). Since size and 4096 are both multiples of 8, every chunk is one,
    // as DecryptBuffer requires.
    size_t n = static_cast<size_t>(left < Buffer.size() ? left : Buffer.size());
    if (!ReadFully(in.fd, Buffer.data(), n)) throw EFileError(kReadError);
    DecryptBuffer(n);
    left -= n;
    if (left == 0) {
      // Only the last byte of the last chunk is examined. If a 16-byte final chunk ends in 6, 10
      // bytes are written; a final 8-byte chunk ending in 8 writes nothing.
      const uint8_t pad = Buffer[n - 1];
      if (pad == 0 || pad > 8) throw EFileError(kBadPadding);
      n -= pad;
    }
    if (!WriteFully(out.fd, Buffer.data(), n)) throw EFileError(kWriteError);
  }
  const int fd = out.fd;
  // The descriptor is taken from TFd first so it is not closed twice. close is checked because a
  // write error can first be reported there.
  out.fd = -1;
  if (::close(fd) != 0) throw EFileError(kWriteError);
  if (::rename(temp.path.c_str(), dest_name.c_str()) != 0) throw EFileError(kWriteError);
  // keep is set only after the rename succeeds, so the renamed file is not unlinked. Any earlier
  // failure removes the temporary file and leaves dest_name as it was.
  temp.keep = true;
}

}  // namespace talvik
