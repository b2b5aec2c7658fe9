/*
 * Checks the Blowfish component against published single-block vectors, chaining-mode vectors and
 * its own block-by-block results. It then checks the key and IV rules, the padding of whole
 * streams, and the refusals and cleanup of DecryptFile. Most tests go through RunBuffer, which
 * copies data into the component's Buffer and transforms it in place, or through Encrypt, which
 * enciphers a whole stream with a new component. A component needs a key, and in chaining modes an
 * IV, before it will transform anything, and its chaining register carries from one call to the
 * next. File tests work in a TSandbox folder, and one test runs DecryptFile in a forked child
 * under a file size limit.
 */
#include "crypto/blowfish.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "support/test_util.h"

namespace talvik {
namespace {

using namespace std::string_literals;
using test::FromHex;
using test::RandomBytes;
using test::ToHex;
using test::TSandbox;

// Enciphers (or deciphers) data through the component's buffer, in one call.
std::string RunBuffer(TBlowfish& bf, const std::string& data, bool encrypt) {
  // The data must fit in the component's Buffer. The tests here pass at most 4096 bytes, always a
  // multiple of 8, because EncryptBuffer and DecryptBuffer reject 0, 12 and 4104 with
  // std::invalid_argument.
  std::copy(data.begin(), data.end(), bf.Buffer.begin());
  if (encrypt)
    bf.EncryptBuffer(data.size());
  else
    bf.DecryptBuffer(data.size());
  // The transform works in place, so the result is the first data.size() bytes of Buffer. Any
  // bytes after them are left over from earlier calls and are not returned.
  return std::string(bf.Buffer.begin(), bf.Buffer.begin() + static_cast<std::ptrdiff_t>(data.size()));
}

struct TEcbVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// The algorithm author's published table for 8-byte keys.
const TEcbVector kVariableKey[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

// No mode or IV is set here, and non-ECB modes refuse to run without an IV, so these tests pass
// only if a new component starts in ECB mode. Each vector is run forward and then backward on the
// same component.
TEST(Blowfish, PublishedVariableKeyVectors) {
  for (const auto& v : kVariableKey) {
    SCOPED_TRACE(v.key);
    TBlowfish bf;
    bf.SetKey(FromHex(v.key));
    EXPECT_EQ(ToHex(RunBuffer(bf, FromHex(v.plain), true)), v.cipher);
    EXPECT_EQ(ToHex(RunBuffer(bf, FromHex(v.cipher), false)), v.plain);
  }
}

TEST(Blowfish, PublishedSetKeyVectors) {
  // Plain text FEDCBA9876543210 under the first 1, 2, ... 24 bytes of one key.
  const std::string key = FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  // Entry n-1 is the expected cipher block for a key made of the first n bytes of key.
  const char* const cipher[24] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05", "B39E44481BDB1E6E",
      "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82", "15750E7A4F4EC577", "122BA70B3AB64AE0",
      "3A833C9AFFC537F6", "9409DA87A90F6BF2", "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F",
      "93142887EE3BE15C", "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
  };
  const std::string plain = FromHex("FEDCBA9876543210");
  // Key lengths 1 through 24 show that every key byte up to the 24th changes the result.
  for (size_t n = 1; n <= 24; ++n) {
    SCOPED_TRACE(n);
    TBlowfish bf;
    bf.SetKey(key.substr(0, n));
    EXPECT_EQ(ToHex(RunBuffer(bf, plain, true)), cipher[n - 1]);
    EXPECT_EQ(RunBuffer(bf, FromHex(cipher[n - 1]), false), plain);
  }
}

TEST(Blowfish, ChainingModeVectors) {
  // The widely used chaining test: 16-byte key, IV FEDCBA9876543210, the text
  // "7654321 Now is the time for " with its terminating zero (29 bytes, zero padded to
  // whole blocks; CFB and OFB compare only the 29 bytes).
  const std::string key = FromHex("0123456789ABCDEFF0E1D2C3B4A59687");
  const std::string iv = FromHex("FEDCBA9876543210");
  // The 28 characters plus four zero bytes make 32 bytes, four whole blocks, so CBC needs no
  // padding here.
  const std::string plain = "7654321 Now is the time for \0\0\0\0"s;
  const struct {
    TCipherMode mode;
    const char* cipher;
    size_t compare;
  } cases[] = {
      {cmCBC, "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC", 32},
      {cmCFB, "E73214A2822139CAF26ECF6D2EB9E76E3DA3DE04D1517200519D57A6C3", 29},
      {cmOFB, "E73214A2822139CA62B343CC5B65587310DD908D0C241B2263C2CF80DA", 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A split of 32 passes the whole text in one call. Splits of 8 and 24 cut it into two calls at
    // a block boundary, so the second call must continue from the register the first one left.
    for (size_t split : {size_t{32}, size_t{8}, size_t{24}}) {
      // In one call, and in two calls: the register carries over between calls.
      TBlowfish enc;
      enc.CipherMode = c.mode;
      enc.SetKey(key);
      enc.SetIV(iv);
      std::string out = RunBuffer(enc, plain.substr(0, split), true);
      if (split < plain.size()) out += RunBuffer(enc, plain.substr(split), true);
      // Only the first compare bytes are checked, two hex digits each: 32 bytes for CBC, 29 for
      // CFB and OFB.
      EXPECT_EQ(ToHex(out).substr(0, 2 * c.compare), c.cipher) << "split " << split;

      TBlowfish dec;
      dec.CipherMode = c.mode;
      // Setting the IV before the key is accepted, as is the reverse order.
      dec.SetIV(iv);  // either order
      dec.SetKey(key);
      std::string back = RunBuffer(dec, out.substr(0, split), false);
      if (split < plain.size()) back += RunBuffer(dec, out.substr(split), false);
      EXPECT_EQ(back, plain) << "split " << split;
    }
  }
}

TEST(Blowfish, ManyBlocksMatchBlockByBlockInEveryMode) {
  // The four-at-a-time paths against single blocks, for lengths around the grouping.
  const std::string data = RandomBytes(4096, 11);
  for (TCipherMode mode : {cmECB, cmCBC, cmCFB, cmOFB}) {
    // These lengths give the grouped path fewer than four blocks, exactly four, four plus one, and
    // a full buffer of 512 blocks.
    for (size_t n : {size_t{8}, size_t{24}, size_t{32}, size_t{40}, size_t{4096}}) {
      SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(n));
      TBlowfish whole, single;
      for (TBlowfish* bf : {&whole, &single}) {
        bf->CipherMode = mode;
        bf->SetKey("a key");
        bf->SetIV("iv");
      }
      const std::string plain = data.substr(0, n);
      const std::string c = RunBuffer(whole, plain, true);
      std::string c1;
      // The single component gets one 8-byte block per call, so each call has only one block to
      // work on and relies on the carried register.
      for (size_t i = 0; i < n; i += 8) c1 += RunBuffer(single, plain.substr(i, 8), true);
      ASSERT_EQ(c, c1);
      TBlowfish dw, ds;
      for (TBlowfish* bf : {&dw, &ds}) {
        bf->CipherMode = mode;
        bf->SetKey("a key");
        bf->SetIV("iv");
      }
      ASSERT_EQ(RunBuffer(dw, c, false), plain);
      std::string p1;
      for (size_t i = 0; i < n; i += 8) p1 += RunBuffer(ds, c.substr(i, 8), false);
      ASSERT_EQ(p1, plain);
      // Both decipherers must also end with the same register, which shows the grouped path
      // updates it the same way block-by-block calls do.
      EXPECT_EQ(dw.CurrentIV(), ds.CurrentIV());
    }
  }
}

// Passes only if f throws EKeyError with exactly this message. No throw records a failure, and any
// other exception type escapes to the test.
void ExpectKeyError(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no EKeyError, expected: " << message;
  } catch (const EKeyError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(Blowfish, KeyAndIVRules) {
  const std::string bad_len = "Blowfish: Key must be between 1 and 56 bytes";
  TBlowfish bf;
  const std::string key56 = RandomBytes(56, 56);
  bf.SetKey(key56);
  // The cipher of one block under the 56-byte key is the reference for the checks after the
  // refused keys.
  const std::string with56 = RunBuffer(bf, "12345678", true);
  // Keys of 57 bytes and 0 bytes both lie outside the 1 to 56 range and must raise the same
  // message.
  ExpectKeyError([&] { bf.SetKey(std::string(57, 'k')); }, bad_len);
  ExpectKeyError([&] { bf.SetKey(""); }, bad_len);
  EXPECT_EQ(RunBuffer(bf, "12345678", true), with56);  // the failed calls kept the old key
  TBlowfish other;
  std::string changed = key56;
  // Flipping one bit of the last byte must change the cipher, which shows all 56 bytes reach the
  // key schedule.
  changed[55] ^= 1;
  other.SetKey(changed);
  EXPECT_NE(RunBuffer(other, "12345678", true), with56);  // the 56th byte counts

  // Nothing before a key; nothing but ECB before an IV.
  for (TCipherMode mode : {cmECB, cmCBC, cmCFB, cmOFB}) {
    TBlowfish fresh;
    fresh.CipherMode = mode;
    std::istringstream in("data");
    std::ostringstream out;
    ExpectKeyError([&] { fresh.EncryptBuffer(8); }, "Blowfish: Key not set");
    ExpectKeyError([&] { fresh.DecryptBuffer(8); }, "Blowfish: Key not set");
    ExpectKeyError([&] { fresh.EncryptStream(in, out); }, "Blowfish: Key not set");
    // The paths do not exist, yet the key error comes first, so DecryptFile checks the key before
    // it opens any file.
    ExpectKeyError([&] { fresh.DecryptFile("/nonexistent", "/nonexistent2"); }, "Blowfish: Key not set");
    fresh.SetKey("key");
    // ECB works with a key alone. The other three modes still refuse both buffer and stream work
    // until an IV is set.
    if (mode == cmECB) {
      EXPECT_NO_THROW(fresh.EncryptBuffer(8));
    } else {
      ExpectKeyError([&] { fresh.EncryptBuffer(8); }, "Blowfish: IV not set");
      ExpectKeyError([&] { fresh.EncryptStream(in, out); }, "Blowfish: IV not set");
    }
  }
  EXPECT_THROW(bf.EncryptBuffer(0), std::invalid_argument);
  EXPECT_THROW(bf.EncryptBuffer(12), std::invalid_argument);
  // 0 and 12 are not positive multiples of 8, and 4104 is one block more than the 4096 bytes the
  // buffer tests use.
  EXPECT_THROW(bf.DecryptBuffer(4104), std::invalid_argument);

  // The IV text is folded into eight bytes.
  TBlowfish iv;
  iv.SetIV("ABCDEFGHI");
  // The ninth byte is XORed into the first, giving 'A' ^ 'I' at position 0, while the other seven
  // bytes stay as given.
  EXPECT_EQ(iv.CurrentIV()[0], 'A' ^ 'I');
  EXPECT_EQ(std::string(iv.CurrentIV().begin() + 1, iv.CurrentIV().end()), "BCDEFGH");
  iv.SetIV("");
  EXPECT_EQ(iv.CurrentIV(), (std::array<uint8_t, 8>{}));
  // A text shorter than eight bytes is filled up with zero bytes, so "ab" gives 61 62 followed by
  // six zeros.
  iv.SetIV("ab");
  EXPECT_EQ(ToHex(iv.CurrentIV().data(), 8), "6162000000000000");
}

// Each call uses a new component, so every result starts from the same key and IV, and equal
// inputs give equal outputs.
std::string Encrypt(TCipherMode mode, const std::string& plain, const std::string& key = "secret key",
                    const std::string& iv = "4711") {
  TBlowfish bf;
  bf.CipherMode = mode;
  bf.SetKey(key);
  bf.SetIV(iv);
  std::istringstream in(plain);
  std::ostringstream out;
  bf.EncryptStream(in, out);
  return out.str();
}

TEST(Blowfish, StreamPaddingAndFileRoundTrip) {
  TSandbox box;
  const struct {
    size_t in, out;
  } sizes[] = {{0, 0},       {1, 8},       {5, 8},       {7, 8},        {8, 16},
               {4095, 4096}, {4096, 4104}, {4097, 4104}, {12345, 12352}};
  for (TCipherMode mode : {cmECB, cmCBC, cmCFB, cmOFB}) {
    for (const auto& s : sizes) {
      SCOPED_TRACE(std::to_string(mode) + "/" + std::to_string(s.in));
      const std::string plain = RandomBytes(s.in, static_cast<uint32_t>(s.in + 100 * mode));
      const std::string cipher = Encrypt(mode, plain);
      ASSERT_EQ(cipher.size(), s.out);
      // DecryptFile refuses an empty file, so for the empty case only the size is checked.
      if (s.in == 0) continue;
      box.Write("c", cipher);
      TBlowfish dec;
      dec.CipherMode = mode;
      dec.SetKey("secret key");
      dec.SetIV("4711");
      dec.DecryptFile(box.File("c"), box.File("p"));
      ASSERT_EQ(box.Read("p"), plain);
    }
  }
  // The last block is all padding when the length is a multiple of 8.
  TBlowfish ecb;
  ecb.SetKey("secret key");
  // ECB deciphers the second block on its own, and a full padding block is eight bytes of value 8.
  EXPECT_EQ(RunBuffer(ecb, Encrypt(cmECB, "12345678").substr(8), false), std::string(8, '\x08'));

  // Source and destination positions set by the caller do not matter.
  TBlowfish bf;
  bf.CipherMode = cmCBC;
  bf.SetKey("secret key");
  bf.SetIV("4711");
  std::istringstream in("some plain text");
  // The source is moved to position 5 and the output already holds text, yet the result equals the
  // cipher of the whole text, so EncryptStream reads and writes from position 0. Only 16 bytes are
  // compared because the older, longer content stays behind them.
  in.seekg(5);
  std::stringstream out;
  out << "old content that is longer than the cipher text";
  bf.EncryptStream(in, out);
  EXPECT_EQ(out.str().substr(0, 16), Encrypt(cmCBC, "some plain text"));

  // Deciphering in place (source and destination the same file) works too.
  box.Write("same", Encrypt(cmCBC, "in place"));
  TBlowfish dec;
  dec.CipherMode = cmCBC;
  dec.SetKey("secret key");
  dec.SetIV("4711");
  // Source and destination are the same file, so the source must be fully read before the
  // destination is replaced.
  dec.DecryptFile(box.File("same"), box.File("same"));
  EXPECT_EQ(box.Read("same"), "in place");
}

TEST(Blowfish, CbcIsRepeatableWithFreshComponentsAndChainsWithinOne) {
  const std::string plain = RandomBytes(1000, 5);
  EXPECT_EQ(Encrypt(cmCBC, plain), Encrypt(cmCBC, plain));
  EXPECT_NE(Encrypt(cmCBC, plain), Encrypt(cmCBC, plain, "secret key", "4712"));
  TBlowfish bf;
  bf.CipherMode = cmCBC;
  bf.SetKey("secret key");
  bf.SetIV("4711");
  std::istringstream in1(plain), in2(plain);
  std::ostringstream out1, out2;
  bf.EncryptStream(in1, out1);
  bf.EncryptStream(in2, out2);
  EXPECT_EQ(out1.str(), Encrypt(cmCBC, plain));
  // The component keeps its CBC register after the first stream, so the same plain text a second
  // time gives a different cipher.
  EXPECT_NE(out2.str(), out1.str());  // the second stream continues the chain
}

// Returns the message of an EFileError thrown by f, or a marker text when none is thrown. Other
// exceptions escape.
std::string FileError(const std::function<void()>& f) {
  try {
    f();
  } catch (const EFileError& e) {
    return e.what();
  }
  return "<no EFileError>";
}

TEST(Blowfish, DecryptFileRefusesBadInputAndLeavesTheDestination) {
  TSandbox box;
  TBlowfish ecb;
  ecb.SetKey("secret key");
  const std::string good = Encrypt(cmECB, "hello world");
  auto block_with_last = [&](uint8_t last) {
    // Seven digits and a chosen last byte are enciphered in ECB, so deciphering the block gives
    // that value as the padding byte.
    std::string b = "1234567" + std::string(1, static_cast<char>(last));
    return RunBuffer(ecb, b, true);
  };
  // The padding cases are a last byte of 0, 9 and 255; all three are refused, since a valid
  // padding byte lies from 1 to 8. The pad255 file holds 1024 blocks, so the bad byte sits far
  // from the start.
  const struct {
    std::string name;
    std::string content;  // empty name: no source file
    std::string message;
  } cases[] = {
      {"", "", "Blowfish: Input file not found"},
      {"empty", "", "Blowfish: Input file is empty"},
      {"seven", good.substr(0, 7), "Blowfish: Input file length is not a multiple of 8"},
      {"cut", good.substr(0, 12), "Blowfish: Input file length is not a multiple of 8"},
      {"pad0", good.substr(0, 8) + block_with_last(0), "Blowfish: Input file has invalid padding"},
      {"pad9", block_with_last(9), "Blowfish: Input file has invalid padding"},
      {"pad255", RandomBytes(8192, 1).substr(0, 8184) + block_with_last(255),
       "Blowfish: Input file has invalid padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    box.Write("dest", "previous content");
    if (!c.name.empty()) box.Write(c.name, c.content);
    TBlowfish dec;
    dec.SetKey("secret key");
    EXPECT_EQ(
        FileError([&] { dec.DecryptFile(box.File(c.name.empty() ? "missing" : c.name), box.File("dest")); }),
        c.message);
    // After every refusal the destination keeps its earlier content, and the directory scan checks
    // that no name containing ".part" remains.
    EXPECT_EQ(box.Read("dest"), "previous content");
    // No temporary file left behind.
    for (const auto& e : std::filesystem::directory_iterator(box.Path()))
      EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
  }
  box.Write("good", good);
  TBlowfish dec;
  dec.SetKey("secret key");
  // A destination inside a folder that does not exist fails when it is opened.
  EXPECT_EQ(FileError([&] { dec.DecryptFile(box.File("good"), box.File("no-folder/dest")); }),
            "Blowfish: Could not open output file");
  // A directory given as the source is reported the same way as a missing file.
  EXPECT_EQ(FileError([&] { dec.DecryptFile(box.Path(), box.File("dest")); }),
            "Blowfish: Input file not found");
}

TEST(Blowfish, AFailingWriteIsReportedAndLeavesNothing) {
  // A child process whose file size limit stops the output after 4096 bytes.
  TSandbox box;
  box.Write("c", Encrypt(cmCBC, RandomBytes(20000, 3)));
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process, so DecryptFile gets the chance to report it.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    TBlowfish dec;
    dec.CipherMode = cmCBC;
    dec.SetKey("secret key");
    dec.SetIV("4711");
    // Exit code 0 means the expected write error, 2 means some other EFileError message, and 1
    // means no exception at all.
    int code = 1;
    try {
      dec.DecryptFile(box.File("c"), box.File("p"));
    } catch (const EFileError& e) {
      code = std::string(e.what()) == "Blowfish: Error writing output file" ? 0 : 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(box.Path())) {
    (void)e;
    ++files;
  }
  // Only "c" is left in the sandbox afterwards, so the cut-off output p was not kept.
  EXPECT_EQ(files, 1u);  // only the source
}

TEST(Blowfish, DamagedCipherTextNeverCrashes) {
  TSandbox box;
  const std::string good = Encrypt(cmCBC, RandomBytes(9000, 8));
  std::mt19937 gen(99);
  int refused = 0, passed = 0;
  for (int round = 0; round < 300; ++round) {
    // Odd rounds damage the real cipher text. Even rounds use random data of 8 to 9600 bytes,
    // always a multiple of 8.
    std::string bad = round % 2 ? good : RandomBytes(8 * (1 + gen() % 1200), static_cast<uint32_t>(round));
    // Each XOR value lies from 1 to 255, so each XOR changes the byte it hits.
    for (int k = 0; k < 3; ++k) bad[gen() % bad.size()] ^= static_cast<char>(1 + gen() % 255);
    // Every seventh round cuts 1 to 7 bytes off the end, leaving a length that is not a multiple
    // of 8.
    if (round % 7 == 0) bad.resize(bad.size() - 1 - gen() % 7);
    box.Write("c", bad);
    TBlowfish dec;
    // round % 4 is cast to TCipherMode, so the rounds cycle through the mode values 0 to 3.
    dec.CipherMode = static_cast<TCipherMode>(round % 4);
    dec.SetKey("secret key");
    dec.SetIV("4711");
    try {
      dec.DecryptFile(box.File("c"), box.File("p"));
      ++passed;
      // An accepted file has lost at least one padding byte, so its output is always shorter than
      // the input.
      EXPECT_LT(box.Read("p").size(), bad.size());
    } catch (const EFileError&) {
      ++refused;
    }
  }
  // Both outcomes must occur over the 300 rounds: some damaged files must be refused and some must
  // still pass the padding check.
  EXPECT_GT(refused, 0);
  EXPECT_GT(passed, 0);
}

}  // namespace
}  // namespace talvik
