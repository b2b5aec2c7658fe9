// Terminal options of the program (--help, --version), answered before any
// window system is touched, in German or English after the person's locale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvik {

// The version the program's windows show.
inline constexpr std::string_view kProgramVersion = "0.9 [BETA 3]";

// True when the locale that messages follow is German: the first non-empty of
// LC_ALL, LC_MESSAGES and LANG starts with "de" ("de", "de_DE.UTF-8", "de_AT@euro").
// A null pointer counts as unset.
bool MessagesInGerman(const char* lc_all, const char* lc_messages, const char* lang);

struct TCommandLineAnswer {
  bool handled = false;  // true: print `text`, end with `exit_code`, start no window
  std::string text;
  int exit_code = 0;
};

// Looks through the arguments after the program name. "--help"/"-h" and
// "--version"/"-V" are answered (the first of them counts); a "--" ends the
// search. Other arguments are left for the window system (its own options).
TCommandLineAnswer AnswerCommandLine(const std::vector<std::string>& args, bool german);

}  // namespace talvik
