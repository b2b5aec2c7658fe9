// The secure-mode handshake after login, shared by both FTP clients of the
// program (the interactive one and the poll cycle's).
//
// The driver of a client calls Secure() after a successful connect when its
// secure-mode option is on, then, in the request-done handler of request 42:
//   Error != 0  ->  Refused(c)    SecureMode off, the refusal box
//   Error == 0  ->  Accepted(c)   SecureMode on (when SessionIv is set), the key
//                                 block loaded, the day key set, the block fetched
//                                 when the server's checksum differs or it is missing
// and then goes on with its folder step either way.
//
// The key block file lives in the data folder as "keys.123456789", mode 0600. A
// fetch goes to a fresh file beside it; only a fetched block that was received
// whole, deciphered and holds 500 records replaces the old file (by rename), so
// a failed fetch or decipher never leaves a cut or garbled block in its place.
// The new block counts from the next handshake on; the running session keeps its key.
//
// Accepted may pump the event loop (the key entry window, the blocking Get of the
// fetch); the request-done handler of the client then runs for that Get with
// Fetching() true, and should leave it alone.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "ftp/ftp_client.h"
#include "ftp/secure_mode.h"
#include "platform/event_loop.h"

namespace talvik {

struct TSecureHandshakeDoors {
  // The secure-mode option ("Im Securemode verbinden").
  std::function<bool()> secure_option;
  // A line in the protocol memo only, and in the protocol and transfer memos.
  std::function<void(const std::string& line)> protocol_line;
  std::function<void(const std::string& line)> both_memos;
  // An information message box with an OK button.
  std::function<void(const std::string& text)> inform;
  // The key entry window, modal; it stores a typed key in the client's SessionKey.
  std::function<void(TSecureCustomFtpCli& client)> ask_key;
  // The folder that holds the key block file.
  std::function<std::string()> data_folder;
  // The current time (the day key depends on the local date).
  std::function<std::time_t()> now;
};

class TSecureHandshake {
 public:
  static constexpr const char* kRefusedText =
      "Der Securemode wird vom FTP Server nicht unterstützt. Verschlüsselte Verbindungen sind nur mit TALV "
      "PRO SECURE möglich. Es wird eine Klartextverbindung aufgebaut.";
  static constexpr const char* kEnteredLine = "FTP connection entered securemode";
  static constexpr const char* kKeyFileErrorText =
      "Fehler beim öffnen der Keyfiles. Alle Schlüssel wurden gelöscht.";
  static constexpr const char* kNewBlockLine =
      "Es wurde ein neuer Schlüsselblock gefunden. Er wird nun geladen und aktiviert.";
  static constexpr const char* kFetchLine = "Aktueller Schlüsselblock wurde geladen";
  static constexpr const char* kFetchFailedLine =
      "Der Schlüsselblock konnte nicht geladen werden; der bisherige bleibt erhalten.";
  static constexpr const char* kNoFetchLine =
      "Der Schlüsselblock wird nur im Securemode geladen (keine Sitzungsnummer).";

  // table: the key block in memory, shared by both clients.
  TSecureHandshake(TKeyTable& table, TSecureHandshakeDoors doors);
  TSecureHandshake(const TSecureHandshake&) = delete;
  TSecureHandshake& operator=(const TSecureHandshake&) = delete;

  void Refused(TSecureCustomFtpCli& c);
  void Accepted(TSecureFtpClient& c);

  // True while the key block is being fetched.
  bool Fetching() const { return fetching_; }
  std::string KeyBlockPath() const;

 private:
  void FetchKeyBlock(TSecureFtpClient& c);

  TKeyTable& table_;
  TSecureHandshakeDoors doors_;
  bool fetching_ = false;
  TLoopGuard guard_;
};

}  // namespace talvik
