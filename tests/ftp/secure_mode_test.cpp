// Secure-mode rules without a network: the day index, the key block file and its
// checksum, the derived cipher key, the reply checksum, and the enciphering and
// deciphering streams against the whole-file operations of the Blowfish component.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "crypto/blowfish.h"
#include "ftp/secure_mode.h"
#include "support/test_util.h"

namespace talvik::test {
namespace {

// One row of the day-index table: a calendar date, the record index expected for it, and a name
// printed when the row fails.
struct TDayCase {
  const char* name;
  int y;
  unsigned m, d;
  int index;
};

TEST(SecureDayIndex, Table) {
  // SerialDate counts days with 1899-12-30 as day 0, so 2000-12-30, the day that selects record 0,
  // is serial 36890.
  const int64_t day0 = SerialDate(2000, 12, 30);
  ASSERT_EQ(day0, 36890);
  ASSERT_EQ(SerialDate(1899, 12, 30), 0);
  // The expected indexes fit ((s - 36890 - 1) mod 499) + 1 with a non-negative remainder. For
  // example, 2026-12-13 is 9479 days on, 9478 mod 499 = 496, giving 497. The day before day 0
  // gives -2 mod 499 = 497, so 498. Record 0 comes only on day 0 itself.
  const TDayCase cases[] = {
      {"record 0 on its day", 2000, 12, 30, 0},
      {"the next day", 2000, 12, 31, 1},
      {"index 499", 2002, 5, 13, 499},
      {"the day after index 499", 2002, 5, 14, 1},
      {"a date in 2026 (9479 days on)", 2026, 12, 13, 497},
      {"before 2000-12-30: the cycle runs on backwards", 2000, 12, 29, 498},
      {"499 days before that, the same record", 1999, 8, 18, 498},
      {"1970-01-01", 1970, 1, 1, 156},
  };
  for (const auto& c : cases) EXPECT_EQ(DayIndexOfSerial(SerialDate(c.y, c.m, c.d)), c.index) << c.name;
  EXPECT_EQ(SerialDate(2026, 12, 13), 46369);
  // Record 0 never comes back.
  for (int64_t s = day0 + 1; s < day0 + 3000; ++s) EXPECT_NE(DayIndexOfSerial(s), 0) << s;
  // Local date of a time_t: noon avoids any zone edge.
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 2000-12-31, the day after record 0's
  // day, whose index is 1.
  tm.tm_year = 2000 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  tm.tm_hour = 12;
  // -1 lets mktime work out daylight saving itself, so no hour shift can carry the time across
  // midnight.
  tm.tm_isdst = -1;
  EXPECT_EQ(DayIndex(std::mktime(&tm)), 1);
}

TEST(SecureKeyBlock, RecordsChecksumAndShortBlocks) {
  // MakeKeyBlock takes one string per record; these 500 fill the whole table, most of them left
  // empty.
  std::vector<std::string> keys(500);
  keys[0] = "null";
  keys[1] = "A";  // 65
  keys[2] = "";   // length 0: not counted
  keys[499] = std::string(255, 'z');
  // Each record takes 256 bytes: 499 * 256 bytes below hold exactly 499 records, and 255 bytes is
  // the longest key tested.
  std::string block = MakeKeyBlock(keys);
  // Bytes past the 500th record change neither the records nor the checksum.
  block += "trailing bytes are ignored";
  TKeyTable t;
  ASSERT_TRUE(t.LoadBytes(block));
  EXPECT_EQ(t.Key(0), "null");
  EXPECT_EQ(t.Key(1), "A");
  EXPECT_EQ(t.Key(2), "");
  EXPECT_EQ(t.Key(499), std::string(255, 'z'));
  // The checksum is the decimal text of the sum of the first characters of the non-empty records:
  // 'n' 110 + 'A' 65 + 'z' 122 = 297; empty record 2 adds nothing.
  EXPECT_EQ(t.Checksum(), std::to_string('n' + 'A' + 'z'));

  // 499 records, or 500 less one byte: refused, the table stays as it was.
  std::string error;
  // A refused load gives its reason through the optional error string.
  EXPECT_FALSE(t.LoadBytes(block.substr(0, 499 * 256), &error));
  EXPECT_EQ(error, "only 499 of 500 records");
  EXPECT_FALSE(t.LoadBytes(block.substr(0, 500 * 256 - 1), &error));
  // After both refusals the records from the earlier successful load are still there.
  EXPECT_EQ(t.Key(0), "null");
}

TEST(SecureKeyBlock, OnlyAPlainFileIsRead) {
  TSandbox box;
  const std::string block = MakeKeyBlock({"eins", "zwei"});
  box.Write("good", block);
  ::mkdir(box.File("folder").c_str(), 0700);
  // The link points at the valid block, so its refusal depends on the link itself, not on what it
  // points to.
  ASSERT_EQ(::symlink(box.File("good").c_str(), box.File("link").c_str()), 0);
  // Opening a FIFO for reading would block until a writer appears; Load is expected to refuse it
  // without hanging.
  ASSERT_EQ(::mkfifo(box.File("fifo").c_str(), 0600), 0);
  TKeyTable t;
  std::string error;
  for (const char* bad : {"folder", "link", "fifo", "missing"}) {
    EXPECT_FALSE(t.Load(box.File(bad), &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  // Failed loads leave the table unloaded; this table has not yet held any block.
  EXPECT_FALSE(t.Loaded());
  ASSERT_TRUE(t.Load(box.File("good")));
  EXPECT_EQ(t.Key(1), "zwei");

  // A 2 GB key block (sparse) loads from its first 500 records alone.
  const std::string big = box.File("big");
  box.Write("big", MakeKeyBlock({"gross"}));
  // truncate extends the file to 2 GiB as a sparse file, so all records after the first read as
  // zero bytes.
  ASSERT_EQ(::truncate(big.c_str(), 2LL << 30), 0);
  ASSERT_TRUE(t.Load(big, &error)) << error;
  EXPECT_EQ(t.Key(0), "gross");
  // The zero-filled records add nothing, so the checksum is just 'g', the first character of
  // "gross".
  EXPECT_EQ(t.Checksum(), std::to_string('g'));
}

TEST(SecureCipherKey, AlwaysFiftySixBytes) {
  const auto& k = SecureKeyConstant();
  // The constant is a byte array, copied into a string so it can be compared with the string
  // SecureCipherKey returns.
  const std::string constant(reinterpret_cast<const char*>(k.data()), k.size());
  // A record of length 0 gives the constant alone.
  EXPECT_EQ(SecureCipherKey(""), constant);
  // A short record is followed by the start of the constant up to 56 bytes in all: 3 + 53.
  EXPECT_EQ(SecureCipherKey("abc"), "abc" + constant.substr(0, 53));
  const std::string long_key(80, 'L');
  // A record longer than 56 bytes is cut to its first 56; one of exactly 56 passes unchanged.
  EXPECT_EQ(SecureCipherKey(long_key), std::string(56, 'L'));
  EXPECT_EQ(SecureCipherKey(std::string(56, 'x')), std::string(56, 'x'));
  const auto& iv = SecureIvConstant();
  // The IV text is the session IV text followed by the whole IV constant.
  EXPECT_EQ(SecureIvText("123"), "123" + std::string(reinterpret_cast<const char*>(iv.data()), iv.size()));
}

TEST(SecureReply, ChecksumText) {
  // The checksum is everything after the first '#', so in "a#1#2" the later '#' stays; a trailing
  // CR LF is dropped. There is no '#', nothing after it, gives "", and a 100000-digit tail shows
  // no length cut.
  EXPECT_EQ(ReplyChecksum("200 Securemode on #12345"), "12345");
  EXPECT_EQ(ReplyChecksum("200 a#1#2\r\n"), "1#2");
  EXPECT_EQ(ReplyChecksum("200 no hash"), "");
  EXPECT_EQ(ReplyChecksum("200 #"), "");
  EXPECT_EQ(ReplyChecksum("200 #" + std::string(100000, '9')), std::string(100000, '9'));
}

// This is the reference ciphertext: the cipher set up by InitSecureCipher from IV text and key,
// run over the whole input by EncryptStream. The stream classes must match it byte for byte.
std::string WholeFileCiphertext(const std::string& plain, const std::string& iv, const std::string& key) {
  TBlowfish bf;
  InitSecureCipher(bf, iv, key);
  std::istringstream in(plain);
  std::ostringstream out;
  bf.EncryptStream(in, out);
  return out.str();
}

// The stream gives the same bytes as the whole-file form, whatever the sizes of
// the reads on either side.
TEST(SecureStreams, EncoderMatchesTheWholeFileForm) {
  // The sizes straddle the 8-byte block, a 4096 boundary and the encoder's chunk size, where
  // buffering edges lie.
  const size_t chunk = TCipherStreamEncoder::kChunk;
  const size_t sizes[] = {0, 1, 7, 8, 9, 4095, 4096, 4097, chunk - 1, chunk, chunk + 1, 2 * chunk, 1000000};
  // Output buffers of 1514, 1 and 65536 bytes make the encoder hand out ciphertext in pieces
  // smaller and larger than its blocks.
  const size_t out_reads[] = {1514, 1, 65536};
  for (size_t size : sizes) {
    const std::string plain = RandomBytes(size, static_cast<uint32_t>(size));
    const std::string want = WholeFileCiphertext(plain, "1234567", "tageskey");
    for (size_t out_read : out_reads) {
      // One-byte reads of inputs over 300000 bytes are skipped only to keep the run short.
      if (size > 300000 && out_read == 1) continue;
      TCipherStreamEncoder enc("1234567", "tageskey");
      size_t pos = 0;
      // The source hands out odd pieces, as a file or socket might.
      auto reader = [&](char* p, size_t n) -> long {
        // At most 3001 bytes are given per call, not a multiple of 8. Once plain is used up the
        // call returns 0, which the encoder takes as the end.
        const size_t k = std::min({n, plain.size() - pos, size_t{3001}});
        std::memcpy(p, plain.data() + pos, k);
        pos += k;
        return static_cast<long>(k);
      };
      std::string got;
      std::vector<char> buf(out_read);
      for (;;) {
        // Read fills buf, pulling from reader as needed; 0 means the ciphertext, padding included,
        // is complete.
        const long n = enc.Read(buf.data(), buf.size(), reader);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.append(buf.data(), static_cast<size_t>(n));
      }
      ASSERT_EQ(got.size(), want.size()) << size << "/" << out_read;
      EXPECT_TRUE(got == want) << size << "/" << out_read;
    }
  }
  // A failing source is reported, not taken for the end.
  TCipherStreamEncoder enc("1", "k");
  char b[16];
  // A reader returning -1 makes Read return -1 rather than 0, so a broken source is not mistaken
  // for a finished file.
  EXPECT_EQ(enc.Read(b, sizeof b, [](char*, size_t) -> long { return -1; }), -1);
}

TEST(SecureStreams, DecoderRoundTripAndBadCiphertexts) {
  for (size_t size : {0, 1, 7, 8, 9, 100000}) {
    const std::string plain = RandomBytes(size, 77);
    const std::string cipher = WholeFileCiphertext(plain, "42", "k");
    TCipherStreamDecoder dec("42", "k");
    std::string out;
    // Feeding 13 bytes at a time splits 8-byte blocks across calls, so the decoder must keep
    // partial blocks between Feed calls.
    for (size_t i = 0; i < cipher.size(); i += 13)
      dec.Feed(cipher.data() + i, std::min<size_t>(13, cipher.size() - i), out);
    std::string error;
    // Finish checks the final block's padding and appends the last plaintext; only then is out
    // complete.
    ASSERT_TRUE(dec.Finish(out, &error)) << size << ": " << error;
    EXPECT_TRUE(out == plain) << size;
  }
  struct TBad {
    const char* name;
    std::string cipher;
  };
  const std::string good = WholeFileCiphertext("hello", "42", "k");
  // Blocks enciphered without padding whose last byte is 0 or 9.
  auto unpadded = [](std::string plain) {
    TBlowfish bf;
    InitSecureCipher(bf, "42", "k");
    bf.EncryptData(reinterpret_cast<uint8_t*>(plain.data()), plain.size());
    return plain;
  };
  // A 7- or 9-byte ciphertext is not a whole number of 8-byte blocks. A final byte of 0 or 9 falls
  // outside the padding counts 1 to 8.
  const TBad bad[] = {{"7 bytes", good.substr(0, 7)},
                      {"9 bytes", good + "x"},
                      {"padding byte 0", unpadded(std::string("hello\0\0\0", 8))},
                      {"padding byte 9", unpadded(std::string(15, 'a') + "\x09")}};
  for (const auto& b : bad) {
    TCipherStreamDecoder dec("42", "k");
    std::string out, error;
    dec.Feed(b.cipher.data(), b.cipher.size(), out);
    // Feed returns no status, so each of these failures must show in Finish, with a non-empty
    // error.
    EXPECT_FALSE(dec.Finish(out, &error)) << b.name;
    EXPECT_FALSE(error.empty()) << b.name;
  }
}

}  // namespace
}  // namespace talvik::test
