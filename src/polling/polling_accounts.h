// Polling accounts: the unattended uploads read from the settings file.
//
// Section "POLLINGACCOUNTS" lists the account names under "Name0", "Name1", ...;
// the first missing or empty key ends the list. Each name is a section of its own
// with the keys "Ordner", "Intervall", "Server", "User", "Pass", "Port",
// "Automail", "Emailto", "Mode" and "TlsMode" (FTP over TLS: 0 plain, 1 TLS if
// offered, 2 TLS required, 3 implicit TLS; plain when missing). The texts are stored scrambled (Base64 of the
// scrambled value, crypto/scramble.h); the numbers as plain decimal. A missing
// section or key gives the defaults: empty texts, interval -1, no mail, mode 0.
// Values are not checked here; the poll cycle decides what a value means.
//
// The system only reads these sections; it never writes them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ini_file.h"

namespace talvik {

struct TPolling {
  std::string Section;
  std::string Folder;            // "Ordner"
  int32_t IntervalMinutes = -1;  // "Intervall"
  std::string Server;
  std::string User;
  std::string Password;  // "Pass"
  std::string Port;
  int32_t AutoMail = 0;  // "Automail": 1 sends a report mail
  std::string MailTo;    // "Emailto"
  int32_t Mode = 0;      // 1 deletes what was sent
  int32_t TlsMode = 0;   // TFtpTlsMode; anything else counts as plain
};

class TPollingAccounts {
 public:
  static constexpr int kMaxAccounts = 51;
  static constexpr const char* kListSection = "POLLINGACCOUNTS";

  // The account names in list order, as many as the file holds (the hidden list
  // `polllist`); a gap in the numbering ends the list.
  static std::vector<std::string> ReadNames(const TIniFile& ini);

  // Fills the table from the names, in their order; names after the 51st are
  // ignored, so the table is never written past its end.
  void Load(const TIniFile& ini, const std::vector<std::string>& names);

  // The index of the last account, -1 when there is none.
  int LastIndex() const { return last_index_; }
  const TPolling& operator[](int i) const { return table_.at(static_cast<size_t>(i)); }
  TPolling& operator[](int i) { return table_.at(static_cast<size_t>(i)); }

  // A text as the settings file stores it for these sections, and back.
  static std::string ReadScrambled(const TIniFile& ini, const std::string& section, const std::string& key);
  static std::string ScrambledForm(const std::string& value);

 private:
  std::array<TPolling, kMaxAccounts> table_{};
  int last_index_ = -1;
};

}  // namespace talvik
