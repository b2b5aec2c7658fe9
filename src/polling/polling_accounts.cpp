/*
 * Reads the polling account names from the settings file and fills the fixed account table from
 * them. ReadNames gives the names in list order; Load takes such a list and copies each named
 * section into the table slot with the same index. Texts pass through ReadScrambled, which
 * Base64-decodes and then applies StrDecrypt; numbers are read as integers with their defaults.
 */
#include "polling/polling_accounts.h"

#include <algorithm>

#include "crypto/scramble.h"

namespace talvik {

std::vector<std::string> TPollingAccounts::ReadNames(const TIniFile& ini) {
  std::vector<std::string> names;
  // The first empty value ends the list, so a missing "Name0" gives no accounts even when "Name1"
  // exists.
  for (int i = 0;; ++i) {
    std::string name = ini.ReadString(kListSection, "Name" + std::to_string(i), "");
    if (name.empty()) break;
    names.push_back(std::move(name));
  }
  return names;
}

std::string TPollingAccounts::ReadScrambled(const TIniFile& ini, const std::string& section,
                                            const std::string& key) {
  return StrDecrypt(Base64Decode(ini.ReadString(section, key, "")));
}

std::string TPollingAccounts::ScrambledForm(const std::string& value) {
  return Base64Encode(StrEncrypt(value));
}

void TPollingAccounts::Load(const TIniFile& ini, const std::vector<std::string>& names) {
  // The count is capped at kMaxAccounts: 60 names give 51 accounts and last_index_ 50, while no
  // names give -1.
  const int count = static_cast<int>(std::min<size_t>(names.size(), kMaxAccounts));
  // Every slot is reset first, so accounts from an earlier Load do not survive beyond the new
  // count.
  table_.fill(TPolling{});
  last_index_ = count - 1;
  for (int i = 0; i < count; ++i) {
    TPolling& p = table_[static_cast<size_t>(i)];
    const std::string& s = names[static_cast<size_t>(i)];
    p.Section = s;
    p.Folder = ReadScrambled(ini, s, "Ordner");
    p.IntervalMinutes = ini.ReadInteger(s, "Intervall", -1);
    p.Server = ReadScrambled(ini, s, "Server");
    p.User = ReadScrambled(ini, s, "User");
    p.Password = ReadScrambled(ini, s, "Pass");
    p.Port = ReadScrambled(ini, s, "Port");
    p.AutoMail = ini.ReadInteger(s, "Automail", 0);
    p.MailTo = ReadScrambled(ini, s, "Emailto");
    p.Mode = ini.ReadInteger(s, "Mode", 0);
    p.TlsMode = ini.ReadInteger(s, "TlsMode", 0);
  }
}

}  // namespace talvik
