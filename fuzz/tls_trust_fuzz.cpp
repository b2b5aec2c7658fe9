// libFuzzer target: the list of trusted server certificates and the trust
// decision. The input is cut at "@@" into the file's bytes, the server key
// ("host:port") and the certificate's fingerprint; the first byte picks the
// answer of the person (none: unattended), whether the certificate verified,
// and whether key and fingerprint are taken from the file's first entry (so the
// trusted and the changed-certificate rules are reached).
//
// Checked: a file that loads is written back (Save) and reads again with the
// same entries; a file that does not load is never changed; the decision keeps
// its rules (a verified certificate passes without a question, unattended only
// verified or trusted ones pass, a refusal never accepts, the question comes at
// most once and shows the fingerprints); an answer "trust always" that was saved
// is in the file afterwards next to every entry that was there before.
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "net/tls_trust.h"

namespace {

using namespace talvik;

// A fingerprint made of the bytes: 32 hex pairs when there are enough of them.
std::string HexFingerprint(std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < 32; ++i) {
    const auto b = static_cast<uint8_t>(i < bytes.size() ? bytes[i] : 0);
    if (i) s += ':';
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

bool Loads(const std::string& path, std::map<std::string, std::string>& entries) {
  TTlsTrustStore s(path);
  if (!s.Load()) return false;
  entries = s.Entries();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string_view in(reinterpret_cast<const char*>(Data), Size);
  const uint8_t flags = fuzz::TakeByte(in);
  const uint8_t code = fuzz::TakeByte(in);
  const std::vector<std::string> parts = fuzz::Chunks(in, 3);
  const std::string file = parts[0];
  const std::string path = fuzz::TempDir() + "/" + TTlsTrustStore::kFileName;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  // Bit 7 set: no file at all (an empty list).
  const bool exists = !(flags & 0x80);
  if (exists) fuzz::WriteFile(path, file);

  TTlsTrustStore store(path);
  const bool loaded = store.Load();
  if (!loaded && (store.Error().empty() || !store.Entries().empty())) __builtin_trap();
  const std::map<std::string, std::string> before = store.Entries();
  if (loaded) {
    for (const auto& [key, fp] : before) {
      if (!TTlsTrustStore::ValidFingerprint(fp) || key.empty()) __builtin_trap();
    }
    // Written back, the list reads the same.
    if (!store.Save()) __builtin_trap();
    std::map<std::string, std::string> again;
    if (!Loads(path, again) || again != before) __builtin_trap();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) __builtin_trap();
  } else {
    // Never overwritten: a save fails and the bytes stay.
    if (store.Save()) __builtin_trap();
    if (fuzz::ReadFile(path) != file) __builtin_trap();
  }
  // The file (or its absence) before the decision.
  const bool present_before = std::filesystem::exists(path, ec);
  const std::string file_before = present_before ? fuzz::ReadFile(path) : std::string();

  // The server and its certificate.
  std::string key = parts.size() > 1 ? parts[1] : "ftp.example.org:21";
  TTlsCertInfo cert;
  cert.Subject = "CN=" + key;
  cert.Issuer = "CN=Fuzz CA";
  cert.NotBefore = "2026-01-01 00:00:00";
  cert.NotAfter = "2027-01-01 00:00:00";
  cert.Host = key;
  const std::string fp_src = parts.size() > 2 ? parts[2] : std::string();
  cert.Sha256 = (flags & 0x04) ? fp_src : HexFingerprint(fp_src);
  if ((flags & 0x08) && !before.empty()) {
    key = before.begin()->first;
    if (flags & 0x10) cert.Sha256 = before.begin()->second;
  }
  static const long kCodes[] = {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
                                X509_V_ERR_CERT_HAS_EXPIRED,
                                X509_V_ERR_HOSTNAME_MISMATCH,
                                X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
                                X509_V_ERR_CERT_REVOKED,
                                X509_V_ERR_CERT_NOT_YET_VALID,
                                X509_V_ERR_UNSPECIFIED,
                                static_cast<long>(code)};
  cert.VerifyCode = (flags & 0x20) ? X509_V_OK : kCodes[code & 7];
  cert.VerifyText = cert.VerifyCode ? std::string(fp_src.substr(0, 40)) : std::string();

  const int answer = flags & 3;  // 0: nobody to ask
  int asked = 0;
  TCertificateAsk ask;
  if (answer != 0) {
    ask = [&](const TCertificatePrompt& p) {
      ++asked;
      bool shows_fp = false;
      for (const auto& row : p.Rows) shows_fp = shows_fp || row.second == cert.Sha256;
      if (!shows_fp || p.Buttons.empty() || p.Caption.empty()) __builtin_trap();
      if (p.Changed != store.Find(key).has_value()) __builtin_trap();
      static const TCertificateAnswer kAnswers[] = {
          TCertificateAnswer::caCancel, TCertificateAnswer::caTrustOnce, TCertificateAnswer::caTrustAlways,
          TCertificateAnswer::caCancel};
      return kAnswers[answer];
    };
  }
  const std::optional<std::string> known = store.Find(key);
  const TTlsTrustResult r = DecideTlsTrust(store, key, cert, ask);

  const bool verified = cert.VerifyCode == X509_V_OK && !cert.Sha256.empty();
  const bool trusted = known && !cert.Sha256.empty() && *known == cert.Sha256;
  if (asked > 1) __builtin_trap();
  if (verified || trusted) {
    if (!r.Accept || asked != 0) __builtin_trap();
    if (verified != r.Why.empty()) __builtin_trap();
  } else if (!ask) {
    if (r.Accept || r.Why.empty()) __builtin_trap();
  } else {
    if (asked != 1 || r.Why.empty()) __builtin_trap();
    if (answer == 3 && r.Accept) __builtin_trap();
    if (answer != 3 && !r.Accept) __builtin_trap();
  }

  // What the file holds afterwards.
  const bool saved = !verified && !trusted && answer == 2 && r.StoreError.empty();
  if (saved) {
    std::map<std::string, std::string> after;
    if (!Loads(path, after)) __builtin_trap();
    std::map<std::string, std::string> expect = before;
    expect[key] = cert.Sha256;
    if (after != expect) __builtin_trap();
  } else {
    // Nothing saved: the file is as it was (a missing one stays missing).
    const bool present = std::filesystem::exists(path, ec);
    if (present != present_before || (present && fuzz::ReadFile(path) != file_before)) __builtin_trap();
  }
  if (!loaded && !r.StoreError.empty() && fuzz::ReadFile(path) != file) __builtin_trap();
  if (!loaded && answer == 2 && !verified && !trusted && r.StoreError.empty()) __builtin_trap();
  std::filesystem::remove(path, ec);
  return 0;
}
