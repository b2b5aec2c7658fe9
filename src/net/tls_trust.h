// Certificates the person chose to trust, and the decision whether a server's
// certificate is accepted.
//
// TTlsTrustStore is the program's own list of trusted server certificates, a
// text file in the config folder ("vertraute_zertifikate"), one entry a line:
//   <host>:<port> <SHA-256 fingerprint>
// (fingerprint as upper-case hex pairs joined by ':'; lines starting with '#'
// and empty lines are comments). The file is created with mode 0600 and replaced
// atomically (temporary file, fsync, rename). A file that cannot be read or holds
// a line that is no entry is not used and never overwritten: Load fails with a
// text that names the line, and every later Save fails too, so nothing in it is
// lost by a save.
//
// DecideTlsTrust applies the rules, in this order:
//   1. a certificate that verifies (chain and host name) is accepted;
//   2. one whose fingerprint is trusted for this host:port is accepted;
//   3. a different certificate for a host:port with a trusted entry is refused,
//      unless the person, warned that it changed, accepts the new one (which
//      then replaces the entry);
//   4. otherwise the person is asked: trust once (this connection only), trust
//      always (saved), or refuse.
// Without someone to ask (headless polling) rules 3 and 4 refuse, and the result
// says why, for the log.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "net/wsocket.h"
#include "platform/dialogs.h"

namespace talvik {

class TTlsTrustStore {
 public:
  static constexpr const char* kFileName = "vertraute_zertifikate";

  explicit TTlsTrustStore(std::string Path) : path_(std::move(Path)) {}

  // The entry key of a server: "host:port", without the blanks and control
  // characters around host and port (the connection ignores them too).
  static std::string Key(const std::string& Host, const std::string& Port);
  // Whether the text is a fingerprint as TTlsCertInfo gives it (32 hex pairs).
  static bool ValidFingerprint(const std::string& Sha256);
  // Whether the key can stand in the file and reads back the same: "host:port"
  // with neither part empty, no blank or control character, no leading '#'.
  static bool ValidKey(const std::string& Key);

  // Reads the file; a missing file is an empty list. False (and Error says why)
  // when it cannot be read or is malformed; the list is empty then.
  bool Load();
  // Writes the list (0600, atomic). False with Error when it cannot be written
  // or when the file was not readable at the last Load.
  bool Save();

  // The trusted fingerprint for key, if any.
  std::optional<std::string> Find(const std::string& Key) const;
  // Sets (or replaces) the entry and saves. False with Error when the save failed
  // (the entry stays in memory), and when key or fingerprint cannot stand in the
  // file (nothing changes then: such an entry would spoil the whole list).
  bool Trust(const std::string& Key, const std::string& Sha256);

  const std::string& Path() const { return path_; }
  const std::string& Error() const { return error_; }
  const std::map<std::string, std::string>& Entries() const { return entries_; }

 private:
  std::string path_;
  std::map<std::string, std::string> entries_;
  std::string error_;
  bool unusable_ = false;  // the file exists but could not be used
};

// German texts of the certificate window (the view shows them as given).
namespace tls_trust_texts {
inline constexpr const char* kCaption = "Zertifikat des Servers prüfen";
inline constexpr const char* kUnknownIntro =
    "Das Zertifikat des Servers konnte nicht bestätigt werden. Vertrauen Sie ihm nur, wenn Sie den "
    "Fingerabdruck auf einem sicheren Weg geprüft haben.";
inline constexpr const char* kChangedIntro =
    "WARNUNG: Der Server legt ein ANDERES Zertifikat vor als das, dem Sie vertraut haben. Das kann ein "
    "Angriff auf die Verbindung sein. Nehmen Sie das neue Zertifikat nur an, wenn Sie sicher wissen, "
    "dass der Server es gewechselt hat.";
inline constexpr const char* kTrustOnce = "Einmal vertrauen";
inline constexpr const char* kTrustAlways = "Immer vertrauen";
inline constexpr const char* kAcceptNew = "Neues Zertifikat annehmen";
inline constexpr const char* kCancel = "Abbrechen";
}  // namespace tls_trust_texts

// The question for the person, in the window's words.
TCertificatePrompt MakeCertificatePrompt(const std::string& Key, const TTlsCertInfo& Cert,
                                         const std::string& KnownSha256);
// Why a certificate did not verify, in German, with OpenSSL's words behind it.
std::string CertificateReasonText(const TTlsCertInfo& Cert);

struct TTlsTrustResult {
  bool Accept = false;
  // What happened, for the memo or the log ("" for a certificate that verified).
  std::string Why;
  // The answer could not be saved (trust always): the text of the failure.
  std::string StoreError;
};

// Asks the person; empty for headless use.
using TCertificateAsk = std::function<TCertificateAnswer(const TCertificatePrompt&)>;

// Decides for the server key (TTlsTrustStore::Key) with the store as loaded by
// the caller. Ask may pump the loop, so the certificate is taken as a copy (the
// socket that holds it may be gone when the person answers) and the store should
// be the caller's local one; the caller checks afterwards that it still exists
// before it uses the result.
TTlsTrustResult DecideTlsTrust(TTlsTrustStore& Store, const std::string& Key, TTlsCertInfo Cert,
                               const TCertificateAsk& Ask);

}  // namespace talvik
