// Interoperability with OpenSSL's Blowfish-CBC (legacy provider, PKCS #5 padding) through
// the openssl command line. The command line takes 16-byte keys only; keys of 1, 2, 4 and 8
// bytes are passed repeated to 16 bytes, which the key schedule treats as the same key.
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "crypto/blowfish.h"
#include "support/test_util.h"

namespace talvik {
namespace {

using test::RandomBytes;
using test::RunCommand;
using test::ToHex;
using test::TSandbox;

// Runs openssl enc in CBC mode; false when openssl is missing or fails.
bool OpenSsl(bool encrypt, const std::string& key16, const std::string& iv8, const std::string& in,
             const std::string& out) {
  const std::string cmd = std::string("openssl enc ") + (encrypt ? "-e" : "-d") +
                          " -bf-cbc -provider legacy -provider default -K " + ToHex(key16) + " -iv " +
                          ToHex(iv8) + " -in '" + in + "' -out '" + out + "' 2>&1";
  std::string output;
  const int rc = RunCommand(cmd, &output);
  EXPECT_EQ(rc, 0) << cmd << "\n" << output;
  return rc == 0;
}

TEST(BlowfishOpenSsl, CbcStreamsMatchOpenSslBothWays) {
  TSandbox box;
  std::mt19937 gen(20240601);
  const size_t sizes[] = {1, 7, 8, 9, 4095, 4096, 4097, 65536, 100003};
  const size_t key_lengths[] = {16, 1, 2, 4, 8};
  int round = 0;
  for (size_t size : sizes) {
    for (size_t key_len : key_lengths) {
      ++round;
      SCOPED_TRACE("size " + std::to_string(size) + " key length " + std::to_string(key_len));
      const std::string plain = RandomBytes(size, gen());
      const std::string key = RandomBytes(key_len, gen());
      std::string key16;
      while (key16.size() < 16) key16 += key;
      const std::string iv8 = RandomBytes(8, gen());
      box.Write("plain", plain);

      // Ours against OpenSSL's cipher text.
      ASSERT_TRUE(OpenSsl(true, key16, iv8, box.File("plain"), box.File("theirs")));
      TBlowfish enc;
      enc.CipherMode = cmCBC;
      enc.SetKey(key);
      enc.SetIV(iv8);
      std::istringstream in(plain);
      std::ostringstream ours;
      enc.EncryptStream(in, ours);
      ASSERT_EQ(ToHex(ours.str()), ToHex(box.Read("theirs")));

      // DecryptFile reads OpenSSL's output back.
      TBlowfish dec;
      dec.CipherMode = cmCBC;
      dec.SetKey(key);
      dec.SetIV(iv8);
      dec.DecryptFile(box.File("theirs"), box.File("back"));
      ASSERT_EQ(box.Read("back"), plain);

      // And OpenSSL reads ours (it checks the whole padding).
      box.Write("ours", ours.str());
      ASSERT_TRUE(OpenSsl(false, key16, iv8, box.File("ours"), box.File("their-back")));
      ASSERT_EQ(box.Read("their-back"), plain);
    }
  }
  EXPECT_EQ(round, 45);

  // An empty file: OpenSSL writes one padding block, which DecryptFile reads as empty.
  box.Write("empty", "");
  const std::string key16 = RandomBytes(16, 1), iv8 = RandomBytes(8, 2);
  ASSERT_TRUE(OpenSsl(true, key16, iv8, box.File("empty"), box.File("empty-c")));
  ASSERT_EQ(box.Read("empty-c").size(), 8u);
  TBlowfish dec;
  dec.CipherMode = cmCBC;
  dec.SetKey(key16);
  dec.SetIV(iv8);
  dec.DecryptFile(box.File("empty-c"), box.File("empty-back"));
  EXPECT_EQ(box.Read("empty-back"), "");
}

}  // namespace
}  // namespace talvik
