// The daily log file: header, one line per call, the switch, the file name from
// the date format, failures.
#include <sys/stat.h>
#include <unistd.h>

#include "app/log_file.h"
#include "app_fixture.h"

namespace talvik::test {
namespace {

// The expected header for 05.12.2026 at 14:03:07: every line ends in CRLF, and the two lines
// holding a single blank close it.
const std::string kHeader05 =
    "The Talvik FTP CLIENT Logfile\r\n"
    "******************************\r\n"
    "Date: 05.12.2026 Time: 14:03:07\r\n"
    " \r\n"
    "Start logging messages :\r\n"
    "________________________________\r\n"
    " \r\n"
    " \r\n";

using TLogFileTest = TAppFixture;

TEST_F(TLogFileTest, FirstMessageOfADayWritesTheHeaderLaterOnesOneLineEach) {
  TForm1& f = Start();
  f.log.SetChecked(true);
  f.WriteLog("> USER anna");
  clock.long_time = "23:59:59";  // later calls write no new header
  f.WriteLog("< 331 Password required");
  // An empty message still adds its own CRLF line.
  f.WriteLog("");
  std::string path = sandbox.File("data/05-12-2026Log.TXT");
  EXPECT_EQ(sandbox.Read("data/05-12-2026Log.TXT"),
            kHeader05 + "> USER anna\r\n< 331 Password required\r\n\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The log file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next day goes on in a new file with its own header.
  clock.short_date = "06.12.2026";
  f.WriteLog("next day");
  std::string next = sandbox.Read("data/06-12-2026Log.TXT");
  // The header's first line is 29 characters, so 30 characters take in its '\r'.
  EXPECT_EQ(next.substr(0, 30), "The Talvik FTP CLIENT Logfile\r");
  EXPECT_NE(next.find("Date: 06.12.2026 Time: 23:59:59\r\n"), std::string::npos);
  // The last 10 characters are exactly "next day\r\n", with nothing after it.
  EXPECT_EQ(next.substr(next.size() - 10), "next day\r\n");
}

TEST_F(TLogFileTest, NothingIsWrittenWhileLoggingIsOff) {
  TForm1& f = Start();
  // The fixture starts with logging switched off.
  ASSERT_FALSE(f.log.Checked());
  for (int i = 0; i < 5; ++i) f.WriteLog("message");
  // A nonzero access() result means the file was never created.
  EXPECT_NE(::access(sandbox.File("data/05-12-2026Log.TXT").c_str(), F_OK), 0);
}

TEST_F(TLogFileTest, FileNameComesFromTheShortDateFormat) {
  struct TCase {
    const char* date;
    const char* name;
  } cases[] = {
      {"05.12.2026", "05-12-2026Log.TXT"},  // German
      {"12/05/2026", "12-05-2026Log.TXT"},  // US
      {"2026-12-05", "2026-12-05Log.TXT"},          {"5. 12. 2026", "5--12--2026Log.TXT"},
      {"05\\12:2026,x;y", "05-12-2026-x-yLog.TXT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TLogFile::FileNameFor(c.date), c.name);
    clock.short_date = c.date;
    TLogFile log(sandbox.File("data"), clock);
    // The data folder is made after the log object is built and before Append writes into it.
    TFolders::MakeFolders(sandbox.File("data"));
    log.Append("x");
    EXPECT_EQ(::access(sandbox.File(std::string("data/") + c.name).c_str(), F_OK), 0) << c.date;
  }
}

TEST_F(TLogFileTest, SystemClockUsesTheLocaleDateFormat) {
  TSystemClock c_locale("C");
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  // tm_mon counts from zero, so 11 is December.
  tm.tm_mon = 11;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 7;
  // With -1, mktime works out daylight saving itself, so the local time reads back as 14:03:07.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  EXPECT_EQ(c_locale.ShortDate(t), "12/05/26");  // the C locale's %x is the US order
  EXPECT_EQ(c_locale.LongTime(t), "14:03:07");
  EXPECT_EQ(TLogFile::FileNameFor(c_locale.ShortDate(t)), "12-05-26Log.TXT");
  TSystemClock unknown("xx_NOWHERE.UTF-8");  // unknown locale: falls back to C
  EXPECT_EQ(unknown.ShortDate(t), "12/05/26");
}

TEST_F(TLogFileTest, AFileThatCannotBeWrittenRaisesAnErrorShownByTheHandler) {
  // The data "folder" is a plain file.
  sandbox.Write("data", "x");
  TForm1& f = Start();
  f.log.SetChecked(true);
  // WriteLog raises; the handler shows one box naming the Logdatei, and the plain file keeps its
  // content.
  EXPECT_FALSE(RunHandler(dialogs, [&] { f.WriteLog("lost"); }));
  ASSERT_EQ(dialogs.messages.size(), 1u);
  EXPECT_NE(dialogs.messages[0].text.find("Logdatei"), std::string::npos);
  EXPECT_EQ(sandbox.Read("data"), "x");
}

TEST_F(TLogFileTest, APlantedLinkIsNotFollowed) {
  TFolders::MakeFolders(sandbox.File("data"));
  sandbox.Write("victim", "keep");
  // The day's log name is a link to another file, so writing through it must fail and leave the
  // target untouched.
  ASSERT_EQ(::symlink(sandbox.File("victim").c_str(), sandbox.File("data/05-12-2026Log.TXT").c_str()), 0);
  TForm1& f = Start();
  f.log.SetChecked(true);
  EXPECT_FALSE(RunHandler(dialogs, [&] { f.WriteLog("x"); }));
  EXPECT_EQ(sandbox.Read("victim"), "keep");
}

}  // namespace
}  // namespace talvik::test
