// Terminal options: which locale gives German, and which arguments are answered.
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace talvik::test {
namespace {

// Each row gives LC_ALL, LC_MESSAGES and LANG in that order. The first variable that is set and
// not empty decides, and German is chosen only for the code "de" on its own or followed by "_" or
// "@". So "dexyz" stays English.
TEST(CommandLineTest, LocaleChoosesLanguageByPrecedence) {
  struct TCase {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    bool german;
  } cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", true},
      {nullptr, nullptr, "de", true},
      {nullptr, nullptr, "de_AT@euro", true},
      {nullptr, nullptr, "en_GB.UTF-8", false},
      {nullptr, nullptr, nullptr, false},  // nothing set: English
      {nullptr, nullptr, "C.UTF-8", false},
      {nullptr, nullptr, "dexyz", false},              // not a language code
      {"en_US.UTF-8", "de_DE.UTF-8", "de_DE", false},  // LC_ALL wins
      {"", "de_CH.UTF-8", "en_US", true},              // empty LC_ALL counts as unset
      {nullptr, "C", "de_DE.UTF-8", false},            // LC_MESSAGES before LANG
  };
  for (const auto& c : cases) {
    // Null entries are printed as "-" because streaming a null char pointer is undefined.
    EXPECT_EQ(MessagesInGerman(c.lc_all, c.lc_messages, c.lang), c.german)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

// The bool picks German or English for the help text. The version line is the same in both
// languages, and "-V" gives the same text as "--version".
TEST(CommandLineTest, HelpAndVersionAnsweredInTheChosenLanguage) {
  const auto de_help = AnswerCommandLine({"--help"}, true);
  ASSERT_TRUE(de_help.handled);
  EXPECT_EQ(de_help.exit_code, 0);
  EXPECT_NE(de_help.text.find("Aufruf: talvclient"), std::string::npos);
  EXPECT_NE(de_help.text.find("--version"), std::string::npos);
  const auto en_help = AnswerCommandLine({"-h"}, false);
  ASSERT_TRUE(en_help.handled);
  EXPECT_NE(en_help.text.find("Usage: talvclient"), std::string::npos);
  for (bool german : {true, false}) {
    const auto v = AnswerCommandLine({"--version"}, german);
    ASSERT_TRUE(v.handled);
    EXPECT_EQ(v.text, "Talvik FTP Client 0.9 [BETA 3]\n");
    EXPECT_EQ(AnswerCommandLine({"-V"}, german).text, v.text);
  }
}

// When handled is false, the arguments pass on untouched to the window system.
TEST(CommandLineTest, OtherArgumentsAreLeftForTheWindowSystem) {
  EXPECT_FALSE(AnswerCommandLine({}, true).handled);
  EXPECT_FALSE(AnswerCommandLine({"-platform", "offscreen"}, false).handled);
  EXPECT_FALSE(AnswerCommandLine({"--", "--help"}, false).handled);  // after "--" nothing is an option
  // Neither counts as an option: "--helpme" is not a prefix match for "--help", and lowercase "-v"
  // is not "-V".
  EXPECT_FALSE(AnswerCommandLine({"--helpme", "-v"}, false).handled);
  // The first of the two options counts.
  EXPECT_NE(AnswerCommandLine({"-style", "fusion", "--version", "--help"}, false).text.find("0.9"),
            std::string::npos);
}

}  // namespace
}  // namespace talvik::test
