/*
 * Decides from three locale values whether messages are German, and answers the help and version
 * options before anything else runs. MessagesInGerman lets the first set value decide;
 * AnswerCommandLine scans the arguments in order, the first help or version option wins, and
 * otherwise a default answer is returned.
 */
#include "app/command_line.h"

namespace talvik {

bool MessagesInGerman(const char* lc_all, const char* lc_messages, const char* lang) {
  // Only the first non-null, non-empty value counts, German or not: "C" followed by "de_DE" gives
  // false.
  for (const char* v : {lc_all, lc_messages, lang}) {
    if (v == nullptr || *v == '\0') continue;
    const std::string_view s(v);
    // "de", "de_AT.UTF-8" and "de@euro" match; "deu" does not, since the third character must end
    // the language part.
    return s.size() >= 2 && s.substr(0, 2) == "de" &&
           (s.size() == 2 || s[2] == '_' || s[2] == '.' || s[2] == '@');
  }
  return false;
}

namespace {

std::string HelpText(bool german) {
  if (german) {
    return "Aufruf: talvclient [OPTION]\n"
           "Talvik FTP Client: Dateien per FTP übertragen, mit Site-Profilen, Secure-Mode,\n"
           "automatischem Polling und Fernwartung.\n"
           "\n"
           "  -h, --help      diese Hilfe zeigen und beenden\n"
           "  -V, --version   die Version zeigen und beenden\n"
           "\n"
           "Ohne Option öffnet sich das Hauptfenster. Einstellungen: ~/.config/talvik/talvclient.ini,\n"
           "Logdateien: ~/.local/share/talvik/.\n";
  }
  return "Usage: talvclient [OPTION]\n"
         "Talvik FTP Client: transfer files by FTP, with site profiles, secure mode,\n"
         "automatic polling and remote maintenance.\n"
         "\n"
         "  -h, --help      show this help and exit\n"
         "  -V, --version   show the version and exit\n"
         "\n"
         "Without an option the main window opens. Settings: ~/.config/talvik/talvclient.ini,\n"
         "log files: ~/.local/share/talvik/.\n";
}

}  // namespace

TCommandLineAnswer AnswerCommandLine(const std::vector<std::string>& args, bool german) {
  for (const std::string& a : args) {
    // Arguments after "--" are not options, so "-- --help" yields the default answer.
    if (a == "--") break;
    // Options match only whole; each answer carries exit code 0.
    if (a == "--help" || a == "-h") return {true, HelpText(german), 0};
    if (a == "--version" || a == "-V")
      return {true, "Talvik FTP Client " + std::string(kProgramVersion) + "\n", 0};
  }
  return {};
}

}  // namespace talvik
