/*
 * Keeps a file of server certificates the user chose to trust, one "host:port fingerprint" line
 * each, and decides whether a TLS certificate is accepted. DecideTlsTrust accepts a certificate
 * OpenSSL verified, then one whose SHA-256 matches the stored entry for its key, and otherwise
 * asks through the given callback or refuses. Load reads the whole file into entries_ and marks
 * the store unusable on any read error or bad line, after which Save refuses to write over the
 * file. Save writes a temporary file beside the target and renames it over the target.
 */
#include "net/tls_trust.h"

#include <fcntl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace talvik {

namespace {

constexpr size_t kMaxFileSize = 4 * 1024 * 1024;
constexpr const char* kHeader = "# Talvik: vertraute Serverzertifikate (Server:Port SHA-256-Fingerabdruck)";

// Strips spaces, tabs and carriage returns, so files with CRLF line ends read the same as LF
// files.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Loops over partial writes and retries after EINTR; a zero-byte write or any other error returns
// false.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string TTlsTrustStore::Key(const std::string& Host, const std::string& Port) {
  // Strips every byte up to the space character, control characters included, from both ends of
  // each part: " smtp " and "465\r" give "smtp:465".
  auto blankless = [](const std::string& v) {
    size_t b = 0, e = v.size();
    while (b < e && static_cast<unsigned char>(v[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(v[e - 1]) <= ' ') --e;
    return v.substr(b, e - b);
  };
  return blankless(Host) + ":" + blankless(Port);
}

bool TTlsTrustStore::ValidKey(const std::string& Key) {
  const size_t colon = Key.rfind(':');
  // The last ":" splits host from port, so a host may hold colons of its own. Both sides must be
  // non-empty, a leading "#" would read as a comment line, and blanks or control characters would
  // break the one-line format.
  if (colon == std::string::npos || colon == 0 || colon + 1 == Key.size() || Key[0] == '#') return false;
  for (const char c : Key) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool TTlsTrustStore::ValidFingerprint(const std::string& Sha256) {
  // 32 bytes, as two upper-case hex digits each, joined by ":" make 95 characters. Every third
  // character (index 2, 5, 8, and so on) must be ":", and lower-case hex is refused.
  if (Sha256.size() != 32 * 3 - 1) return false;
  for (size_t i = 0; i < Sha256.size(); ++i) {
    const char c = Sha256[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool TTlsTrustStore::Load() {
  entries_.clear();
  error_.clear();
  unusable_ = false;
  std::error_code ec;
  // A missing file is an empty store, not an error; if exists itself fails, file_size below
  // reports it.
  if (!std::filesystem::exists(path_, ec) && !ec) return true;
  const auto size = std::filesystem::file_size(path_, ec);
  std::ifstream f(path_, std::ios::binary);
  // size counts only when ec is clear; a file over 4 MiB makes the store unusable.
  if (ec || size > kMaxFileSize || !f) {
    unusable_ = true;
    error_ = "Die Liste der vertrauten Zertifikate " + path_ + " kann nicht gelesen werden" +
             (size > kMaxFileSize && !ec ? std::string(" (zu groß)") : std::string()) + ".";
    return false;
  }
  std::string line;
  std::map<std::string, std::string> read;
  int number = 0;
  while (std::getline(f, line)) {
    ++number;
    const std::string t = Trim(line);
    // Blank lines and "#" lines, including the header Save writes, are skipped.
    if (t.empty() || t[0] == '#') continue;
    const size_t sp = t.find_first_of(" \t");
    const std::string key = sp == std::string::npos ? t : t.substr(0, sp);
    const std::string fp = sp == std::string::npos ? std::string() : Trim(t.substr(sp));
    const size_t colon = key.rfind(':');
    // The key is checked only for a colon with text on both sides, while the fingerprint is
    // checked fully. One bad line makes the whole file unusable, and a later duplicate key
    // replaces an earlier one.
    if (colon == std::string::npos || colon == 0 || colon + 1 == key.size() || !ValidFingerprint(fp)) {
      unusable_ = true;
      error_ = "Die Liste der vertrauten Zertifikate " + path_ + " ist beschädigt (Zeile " +
               std::to_string(number) + "); sie wird nicht verwendet und nicht überschrieben.";
      return false;
    }
    read[key] = fp;
  }
  if (f.bad()) {
    unusable_ = true;
    error_ = "Die Liste der vertrauten Zertifikate " + path_ + " kann nicht gelesen werden.";
    return false;
  }
  // entries_ stays empty on every failure; only a fully read file is installed.
  entries_ = std::move(read);
  return true;
}

bool TTlsTrustStore::Save() {
  // A file that could not be read is left as it is, and the earlier Load message is kept.
  if (unusable_) {
    if (error_.empty()) error_ = "Die Liste der vertrauten Zertifikate " + path_ + " ist nicht lesbar.";
    return false;
  }
  const std::filesystem::path target(path_);
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  // The temporary file sits in the target's directory, so rename replaces the target within one
  // file system and readers see either the old list or the new one.
  std::string tmpl = dir + "/." + target.filename().string() + ".XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = ::mkstemp(buf.data());
  if (fd < 0) {
    error_ = "Die Liste der vertrauten Zertifikate " + path_ + " kann nicht geschrieben werden (" +
             std::strerror(errno) + ").";
    return false;
  }
  const std::string temp = buf.data();
  std::string all = std::string(kHeader) + "\n";
  for (const auto& [key, fp] : entries_) all += key + " " + fp + "\n";
  // Each step runs only if the one before it succeeded; the fsync puts the full content on disk
  // before the rename.
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, all) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(temp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    // errno is taken before unlink, which could change it.
    const int e = errno;
    ::unlink(temp.c_str());
    error_ = "Die Liste der vertrauten Zertifikate " + path_ + " kann nicht geschrieben werden (" +
             std::strerror(e) + ").";
    return false;
  }
  // Syncing the directory makes the rename itself durable; a failure here is not reported.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  error_.clear();
  return true;
}

std::optional<std::string> TTlsTrustStore::Find(const std::string& Key) const {
  const auto it = entries_.find(Key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool TTlsTrustStore::Trust(const std::string& Key, const std::string& Sha256) {
  // An unusable store refuses through Save, which keeps the Load message.
  if (unusable_) return Save();
  if (!ValidKey(Key) || !ValidFingerprint(Sha256)) {
    error_ = "Das Zertifikat von " + Key + " kann nicht in die Liste der vertrauten Zertifikate " + path_ +
             " aufgenommen werden (ungültiger Servername oder Fingerabdruck).";
    return false;
  }
  // The entry stays in memory for this run even when the Save below fails.
  entries_[Key] = Sha256;
  return Save();
}

std::string CertificateReasonText(const TTlsCertInfo& Cert) {
  std::string de;
  // X509_V_OK gives an empty reason, and related codes share one text. The library's own text, if
  // any, follows in parentheses.
  switch (Cert.VerifyCode) {
    case X509_V_OK:
      return "";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      de = "Das Zertifikat ist selbst signiert";
      break;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      de = "Der Aussteller des Zertifikats ist nicht vertrauenswürdig";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      de = "Das Zertifikat ist abgelaufen";
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      de = "Das Zertifikat ist noch nicht gültig";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      de = "Das Zertifikat gilt nicht für den Server " + Cert.Host;
      break;
    case X509_V_ERR_CERT_REVOKED:
      de = "Das Zertifikat wurde widerrufen";
      break;
    default:
      de = "Das Zertifikat konnte nicht geprüft werden";
      break;
  }
  return Cert.VerifyText.empty() ? de : de + " (" + Cert.VerifyText + ")";
}

TCertificatePrompt MakeCertificatePrompt(const std::string& Key, const TTlsCertInfo& Cert,
                                         const std::string& KnownSha256) {
  namespace t = tls_trust_texts;
  TCertificatePrompt p;
  p.Caption = t::kCaption;
  // A non-empty known fingerprint means the server now shows a different certificate. In that case
  // the prompt offers no trust-once choice, only storing the new certificate or cancelling, and it
  // lists the old fingerprint.
  p.Changed = !KnownSha256.empty();
  p.Intro = p.Changed ? t::kChangedIntro : t::kUnknownIntro;
  p.Rows = {{"Server", Key},
            {"Ausgestellt für", Cert.Subject},
            {"Aussteller", Cert.Issuer},
            {"Gültig ab", Cert.NotBefore + " UTC"},
            {"Gültig bis", Cert.NotAfter + " UTC"},
            {"SHA-256-Fingerabdruck", Cert.Sha256}};
  if (p.Changed) p.Rows.emplace_back("Bisher vertraut", KnownSha256);
  p.Rows.emplace_back("Grund", CertificateReasonText(Cert));
  if (p.Changed) {
    p.Buttons = {{TCertificateAnswer::caTrustAlways, t::kAcceptNew},
                 {TCertificateAnswer::caCancel, t::kCancel}};
  } else {
    p.Buttons = {{TCertificateAnswer::caTrustOnce, t::kTrustOnce},
                 {TCertificateAnswer::caTrustAlways, t::kTrustAlways},
                 {TCertificateAnswer::caCancel, t::kCancel}};
  }
  return p;
}

TTlsTrustResult DecideTlsTrust(TTlsTrustStore& Store, const std::string& Key, TTlsCertInfo Cert,
                               const TCertificateAsk& Ask) {
  TTlsTrustResult r;
  // A verified certificate is accepted with no Why text; an empty fingerprint sends even a
  // verified one on to the checks below.
  if (Cert.VerifyCode == X509_V_OK && !Cert.Sha256.empty()) {
    r.Accept = true;
    return r;
  }
  const std::string reason = CertificateReasonText(Cert);
  const std::optional<std::string> known = Store.Find(Key);
  // Stored values are validated upper-case hex, so Cert.Sha256 matches only in the same form.
  if (known && !Cert.Sha256.empty() && *known == Cert.Sha256) {
    r.Accept = true;
    r.Why = "Zertifikat von " + Key + " ist als vertrauenswürdig gespeichert (" + reason + ")";
    return r;
  }
  // Without a callback, only verified or stored certificates pass.
  if (!Ask) {
    r.Why = known ? "Zertifikat von " + Key + " abgelehnt: es ist ein anderes als das vertraute (SHA-256 " +
                        Cert.Sha256 + ")"
                  : "Zertifikat von " + Key + " abgelehnt: " + reason + " (SHA-256 " + Cert.Sha256 +
                        "); ohne Rückfrage werden nur geprüfte oder vertraute Zertifikate angenommen";
    return r;
  }
  const TCertificateAnswer a = Ask(MakeCertificatePrompt(Key, Cert, known.value_or("")));
  switch (a) {
    case TCertificateAnswer::caTrustOnce:
      r.Accept = true;
      r.Why = "Zertifikat von " + Key + " für diese Verbindung angenommen";
      return r;
    case TCertificateAnswer::caTrustAlways:
      r.Accept = true;
      r.Why = "Zertifikat von " + Key +
              (known ? " (neu) angenommen und gespeichert" : " angenommen und gespeichert");
      // A failed save still accepts the certificate for this connection; StoreError carries the
      // store's message to the caller.
      if (!Store.Trust(Key, Cert.Sha256)) {
        r.StoreError = Store.Error();
        r.Why = "Zertifikat von " + Key +
                " für diese Verbindung angenommen; speichern nicht möglich: " + Store.Error();
      }
      return r;
    case TCertificateAnswer::caCancel:
      // Cancel falls through to the refusal below.
      break;
  }
  r.Why = known ? "Zertifikat von " + Key + " abgelehnt: es ist ein anderes als das vertraute"
                : "Zertifikat von " + Key + " abgelehnt: " + reason;
  return r;
}

}  // namespace talvik
