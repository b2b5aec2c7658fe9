// Secure mode in the engine: the enciphered upload stream and the deciphering of
// a download in place. The parameters come from secure_mode.h.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "crypto/blowfish.h"
#include "ftp/ftp_client.h"
#include "ftp/secure_mode.h"

namespace talvik {

namespace {

// The upload stream of secure mode: reads the open local file and hands out its
// ciphertext, one chunk enciphered at a time, so memory stays bounded whatever
// the size of the file. A restart offset does not apply: it always starts at the
// first byte.
class TFtpCipherUpload final : public TFtpLocalFile {
 public:
  TFtpCipherUpload(std::unique_ptr<TFtpLocalFile> plain, const std::string& iv, const std::string& key)
      : plain_(std::move(plain)), encoder_(iv, key) {}
  long Read(char* buf, size_t n) override {
    return encoder_.Read(buf, n, [this](char* p, size_t k) { return plain_->Read(p, k); });
  }

 private:
  std::unique_ptr<TFtpLocalFile> plain_;
  TCipherStreamEncoder encoder_;
};

}  // namespace

bool TSecureCustomFtpCli::OpenSecureUpload() {
  if (!local_stream_) return false;
  try {
    if (::lseek(local_stream_->fd, 0, SEEK_SET) < 0) return false;
    local_stream_ = std::make_unique<TFtpCipherUpload>(std::move(local_stream_), SessionIv, SessionKey);
    return true;
  } catch (const std::exception& e) {
    TriggerDisplay(std::string("! ") + e.what());
    return false;
  }
}

bool TSecureCustomFtpCli::DecipherDownload() {
  TriggerDisplay("! STREAMS und Klasse CREATE!!!");
  bool ok = false;
  try {
    struct stat st {};
    if (::stat(LocalFileName.c_str(), &st) != 0) throw EFileError("Blowfish: Input file not found");
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
      // An empty file is sent as no bytes at all: it stays empty.
      ok = true;
    } else {
      TBlowfish cipher;
      InitSecureCipher(cipher, SessionIv, SessionKey);
      // Deciphered beside the file and renamed over it at the end, so a failure
      // leaves the received file untouched.
      cipher.DecryptFile(LocalFileName, LocalFileName);
      ok = true;
    }
    TriggerDisplay("! Entschlüssel ENDE");
  } catch (const std::exception& e) {
    TriggerDisplay(std::string("! Decipher failed, ") + LocalFileName + " kept as received: " + e.what());
  }
  TriggerDisplay("! STREAMS und Klasse DESTROY!!!");
  return ok;
}

}  // namespace talvik
