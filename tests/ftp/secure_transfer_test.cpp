// The engine in secure mode: against the cooperating server (tools/secure_ftpd.cpp)
// in PORT and PASV mode, and against scripted peers for the bytes on the wire and
// for hostile ciphertexts. The server's raw upload bytes are checked with
// OpenSSL's own Blowfish (libcrypto, legacy provider, 56-byte key).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "crypto/blowfish.h"
#include "ftp/ftp_client.h"
#include "ftp/secure_mode.h"
#include "support/ftp_script_peer.h"
#include "support/secure_ftpd.h"
#include "support/test_util.h"

namespace talvik {
namespace {

using test::DataClose;
using test::DataIn;
using test::DataOpen;
using test::DataOut;
using test::In;
using test::InPort;
using test::InPrefix;
using test::Out;

// Deciphers Blowfish-CBC with PKCS #5 padding through OpenSSL; false on any failure.
bool OpenSslDecipher(const std::string& key, const std::array<uint8_t, 8>& iv, const std::string& in,
                     std::string& out) {
  // The static locals load the providers once per process. BF-CBC is in OpenSSL's legacy provider,
  // and loading a provider explicitly stops the default one from loading automatically, so both
  // are loaded.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  if (!legacy || !deflt) return false;
  // Without the legacy provider the fetch gives null and ok stays false.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Blowfish starts with its default 16-byte key length. The length is therefore set between a
  // first init that names the cipher and a second that supplies the 56-byte key and the IV.
  bool ok =
      cipher && ctx && EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) &&
      EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const uint8_t*>(key.data()), iv.data());
  // Room for the input plus one extra block covers what DecryptUpdate and DecryptFinal_ex together
  // write.
  out.assign(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  // DecryptFinal_ex checks and strips the PKCS #5 padding and fails on a bad pad.
  ok = ok &&
       EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &n1,
                         reinterpret_cast<const uint8_t*>(in.data()), static_cast<int>(in.size())) &&
       EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(out.data()) + n1, &n2);
  // On any failure out is emptied, so no partial plaintext reaches the caller.
  out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return ok;
}

// Same reference as in the secure-mode test: the whole input through EncryptStream after
// InitSecureCipher.
std::string WholeFileCiphertext(const std::string& plain, const std::string& iv, const std::string& key) {
  TBlowfish bf;
  InitSecureCipher(bf, iv, key);
  std::istringstream in(plain);
  std::ostringstream out;
  bf.EncryptStream(in, out);
  return out.str();
}

// The parameter false runs each test with PORT data connections, true with PASV.
class SecureTransfer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::vector<std::string> keys(500);
    // Multiplying by 7919 gives each of the 500 records a distinct key text.
    for (int i = 0; i < 500; ++i) keys[static_cast<size_t>(i)] = "schluessel-" + std::to_string(i * 7919);
    // The client uses the record for today's date. The transfers below only match if the server,
    // given the same block, picks that same record.
    day_key = keys[static_cast<size_t>(DayIndex(std::time(nullptr)))];
    block = MakeKeyBlock(keys);
    server.Start(block);
    cli = std::make_unique<TSecureFtpClient>(loop);
    cli->HostName = "127.0.0.1";
    cli->Port = std::to_string(server.Port());
    cli->UserName = server.User();
    cli->PassWord = server.Password();
    cli->Passive = GetParam();
    cli->Timeout = 30;
    // The trace collects displayed lines for failure output; past 200000 characters its oldest
    // 100000 are dropped.
    cli->OnDisplay = [this](TSecureCustomFtpCli*, std::string& m) {
      trace += m + "\n";
      if (trace.size() > 200000) trace.erase(0, 100000);
    };
    ASSERT_TRUE(cli->Connect()) << cli->ErrorMessage() << trace << server.LogText();
    // The IV text is set before Secure(); the key and SecureMode are set only after its reply has
    // been checked.
    cli->SessionIv = "1234567890";
    ASSERT_TRUE(cli->Secure()) << trace;
    TKeyTable t;
    ASSERT_TRUE(t.LoadBytes(block));
    // The text after '#' in the Secure reply must equal the checksum of the block the server was
    // started with.
    EXPECT_EQ(ReplyChecksum(cli->LastResponse()), t.Checksum()) << cli->LastResponse();
    cli->SessionKey = day_key;
    cli->SecureMode = true;
  }

  TEventLoop loop;
  test::TSandbox box;
  test::TSecureFtpd server;
  std::unique_ptr<TSecureFtpClient> cli;
  std::string block, day_key, trace;
};

TEST_P(SecureTransfer, FilesBothWaysListingAndTheWireBytes) {
  // Same boundary sizes as the stream tests: empty, around one block, and a large file.
  const size_t sizes[] = {0, 1, 7, 8, 9, 1000000};
  for (size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string name = "f" + std::to_string(size) + ".bin";
    const std::string plain = test::RandomBytes(size, static_cast<uint32_t>(size) + 3);
    box.Write(name, plain);
    cli->LocalFileName = box.File(name);
    cli->HostFileName = name;
    ASSERT_TRUE(cli->Put()) << cli->ErrorMessage() << trace << server.LogText();
    // The server keeps the plain file; the wire carried the whole-file ciphertext.
    std::ifstream stored(server.RootFile(name), std::ios::binary);
    std::string on_server((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    EXPECT_EQ(test::Fingerprint(on_server), test::Fingerprint(plain));
    // The server saves each upload's raw data-connection bytes in CaptureDir as name.wire.
    std::ifstream wire_in(server.CaptureDir() + "/" + name + ".wire", std::ios::binary);
    std::string wire((std::istreambuf_iterator<char>(wire_in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(wire == WholeFileCiphertext(plain, cli->SessionIv, day_key));
    // An empty file sends no bytes. Otherwise padding adds 1 to 8 bytes up to the next multiple of
    // 8: 7 gives 8, 8 gives 16, 1000000 gives 1000008.
    EXPECT_EQ(wire.size(), size == 0 ? 0 : (size / 8 + 1) * 8);

    // The download goes to a different local name, so the original stays for comparison.
    cli->LocalFileName = box.File("back-" + name);
    ASSERT_TRUE(cli->Get()) << cli->ErrorMessage() << trace;
    EXPECT_EQ(test::Fingerprint(box.Read("back-" + name)), test::Fingerprint(plain));
  }

  // A listing comes enciphered and is deciphered before anyone reads it.
  cli->HostFileName = "";
  cli->LocalFileName = box.File("listing.txt");
  ASSERT_TRUE(cli->Dir()) << trace;
  const std::string listing = box.Read("listing.txt");
  EXPECT_NE(listing.find(" f1000000.bin\r\n"), std::string::npos) << listing;
  // The key block file itself is listed, and the CR LF line ends survive deciphering.
  EXPECT_NE(listing.find(std::string(" ") + kKeyBlockFileName + "\r\n"), std::string::npos) << listing;
}

// OpenSSL reads what the client put on the wire, given the derived 56-byte key
// and the folded IV.
TEST_P(SecureTransfer, OpenSslDeciphersTheUploadedCiphertext) {
  const std::string plain = test::RandomBytes(123457, 99);
  box.Write("o.bin", plain);
  cli->LocalFileName = box.File("o.bin");
  cli->HostFileName = "o.bin";
  ASSERT_TRUE(cli->Put()) << trace;
  std::ifstream wire_in(server.CaptureDir() + "/o.bin.wire", std::ios::binary);
  const std::string wire((std::istreambuf_iterator<char>(wire_in)), std::istreambuf_iterator<char>());
  // 123457 / 8 = 15432 whole blocks plus one padded block: 15433 * 8 = 123464.
  ASSERT_EQ(wire.size(), 123464u);
  // This TBlowfish only turns the IV text into the 8-byte IV that OpenSSL is given; no data passes
  // through it.
  TBlowfish ivfold;
  ivfold.SetIV(SecureIvText(cli->SessionIv));
  const std::string key = SecureCipherKey(day_key);
  ASSERT_EQ(key.size(), 56u);
  std::string theirs;
  // On failure key and IV are printed in hex so the decipher can be repeated by hand.
  ASSERT_TRUE(OpenSslDecipher(key, ivfold.CurrentIV(), wire, theirs))
      << "key " << test::ToHex(key) << " iv " << test::ToHex(ivfold.CurrentIV().data(), 8);
  EXPECT_TRUE(theirs == plain);
}

// The name lambda labels the instances Port and Pasv.
INSTANTIATE_TEST_SUITE_P(PortAndPasv, SecureTransfer, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? std::string("Pasv") : std::string("Port"); });

// Scripted peers: what goes out on the wire, and ciphertexts that cannot be deciphered.
class SecureWire : public ::testing::Test {
 protected:
  // Each client is set up for a scripted peer on localhost, with SecureMode already on and IV text
  // "77" and key "k", and no Secure exchange.
  std::unique_ptr<TSecureFtpClient> Client(const test::TFtpScriptPeer& peer) {
    auto c = std::make_unique<TSecureFtpClient>(loop);
    c->HostName = "127.0.0.1";
    c->Port = peer.PortText();
    c->UserName = "u";
    c->PassWord = "p";
    c->Timeout = 10;
    c->SecureMode = true;  // left on by an earlier session
    c->SessionIv = "77";
    c->SessionKey = "k";
    c->OnDisplay = [this](TSecureCustomFtpCli*, std::string& m) { trace += m + "\n"; };
    return c;
  }
  // Banner, USER and PASS begin every scripted dialogue below.
  static std::vector<test::TFtpStep> Login() {
    return {Out("220 hi\r\n"), In("USER u"), Out("331 pw\r\n"), In("PASS p"), Out("230 ok\r\n")};
  }
  TEventLoop loop;
  test::TSandbox box;
  std::string trace;
};

TEST_F(SecureWire, NoPlainByteLeavesWhileSecureModeIsOn) {
  const std::string plain = test::RandomBytes(5000, 5);
  auto steps = Login();
  // STOR script: the client sends PORT, and after 150 the peer accepts the data connection and
  // records everything sent on it.
  for (auto s : std::vector<test::TFtpStep>{InPort(), Out("200 ok\r\n"), In("STOR x.bin"), Out("150 go\r\n"),
                                            DataOpen(), DataIn(), Out("226 done\r\n")})
    steps.push_back(s);
  test::TFtpScriptPeer peer(steps);
  auto c = Client(peer);
  ASSERT_TRUE(c->Connect()) << trace;
  box.Write("x.bin", plain);
  c->LocalFileName = box.File("x.bin");
  c->HostFileName = "x.bin";
  // The script has no REST step, and the data expected is the ciphertext of the whole file from
  // byte 0.
  c->ResumeAt = 1000;  // a restart offset does not apply to the ciphertext
  ASSERT_TRUE(c->Put()) << c->ErrorMessage() << trace << peer.Errors();
  // Every byte on the data connection must be ciphertext: the padded encryption of the entire
  // file.
  EXPECT_TRUE(peer.DataReceived() == WholeFileCiphertext(plain, "77", "k"));
}

struct TBadDownload {
  const char* name;
  std::string data;
};

TEST_F(SecureWire, UndecipherableDownloadsFailAndKeepWhatCame) {
  // 7 and 17 bytes are not multiples of 8. The third is valid ciphertext under another key, so
  // under "k" it deciphers to garbage.
  const TBadDownload cases[] = {{"7 bytes", "1234567"},
                                {"not a multiple of 8", std::string(17, 'x')},
                                {"bad padding", WholeFileCiphertext("abc", "77", "other key entirely!")}};
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    // The "bad padding" ciphertext may pass by chance (last byte 1..8); make sure it does not.
    if (std::string(bad.name) == "bad padding") {
      TBlowfish bf;
      InitSecureCipher(bf, "77", "k");
      std::string probe = bad.data;
      // This deciphers with the key the client will use, to see which final byte the client's
      // decoder will meet.
      bf.DecryptData(reinterpret_cast<uint8_t*>(probe.data()), probe.size());
      if (probe.back() >= 1 && probe.back() <= 8) continue;
    }
    auto steps = Login();
    // RETR script: the peer opens the data connection before 150, sends the bad bytes, closes it
    // and still replies 226.
    for (auto s :
         std::vector<test::TFtpStep>{InPort(), Out("200 ok\r\n"), In("RETR y.bin"), DataOpen(),
                                     Out("150 go\r\n"), DataOut(bad.data), DataClose(), Out("226 done\r\n")})
      steps.push_back(s);
    test::TFtpScriptPeer peer(steps);
    auto c = Client(peer);
    ASSERT_TRUE(c->Connect()) << trace;
    c->LocalFileName = box.File("y.bin");
    c->HostFileName = "y.bin";
    // Cleared so the search below sees only lines from this download.
    trace.clear();
    EXPECT_FALSE(c->Get());
    // A failed decipher turns the transfer into a 426 failure despite the server's 226.
    EXPECT_EQ(c->StatusCode(), 426);
    // The local file keeps the raw bytes exactly as received, not a partial plaintext.
    EXPECT_EQ(box.Read("y.bin"), bad.data) << "the received file stays as it came";
    EXPECT_NE(trace.find("! Decipher failed, " + box.File("y.bin") + " kept as received: "),
              std::string::npos)
        << trace;
  }
}

}  // namespace
}  // namespace talvik
