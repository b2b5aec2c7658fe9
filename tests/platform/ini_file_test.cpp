/*
 * Exercises TIniFile, the INI reader and writer, against real files in a TSandbox folder. The
 * tests check two things: the values the three readers return, and the exact bytes left on disk
 * after writes. Reads compare section and key names without regard to case, fall back to defaults
 * on missing or unparsable input, and cut values at 2047 characters. Writes keep untouched lines,
 * comments and the original key spelling, refuse names that would break the format, and leave the
 * file at mode 0600. Inside BeginUpdate and Commit, changes stay in memory and reach the file
 * through a single overridable CommitFile call.
 */
#include "platform/ini_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_util.h"

namespace talvik {
namespace {

using namespace std::string_literals;
using test::TSandbox;

// Returns the permission bits (07777 keeps setuid, setgid and sticky too) or -1 when stat fails,
// so a missing file fails the mode check instead of comparing garbage; a file with 0600 gives 384
// decimal.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Fixture text for number parsing and layout: hex with both prefix cases, signs, 2147483648 just
// past int range, 0xFFFFFFFF, a bare "0x", a value padded with blanks and CR, a repeated Port
// whose first value 0x15 (21) must win, and a section header with no blank line before it.
const char* const kProfiles =
    "; written by hand\n"
    "[Profiles]\n"
    "Name0=ZETA\n"
    "\n"
    "[zeta]\n"
    "HostName = ftp.example.org \r\n"
    "Port=0x15\n"
    "PortUpper=0X1f\n"
    "BadPort=abc\n"
    "EmptyPort=\n"
    "Neg=-42\n"
    "Plus=+7\n"
    "Huge=2147483648\n"
    "AllOnes=0xFFFFFFFF\n"
    "JustPrefix=0x\n"
    "InitialLocalDir=\n"
    "ForceLower=0\n"
    "AutoDir=2\n"
    "Port=99\n"
    "[Einstellungen]\n"
    "mini=1\n";

// One row of expectations; a key that should fall back shows the three defaults "<def>", -7 and
// true.
struct TReadCase {
  const char* section;
  const char* key;
  const char* str;  // expected ReadString with default "<def>"
  int integer;      // expected ReadInteger with default -7
  bool boolean;     // expected ReadBool with default true
};

TEST(IniFile, ReadsByTheFileRules) {
  // Each row is checked with all three readers on the same object. Hex is taken as a 32-bit
  // pattern, so 0xFFFFFFFF reads as -1, while the decimal 2147483648 does not fit and falls back
  // to -7; unparsable text such as "abc" also gives the integer default and the bool default.
  const TReadCase cases[] = {
      {"Profiles", "Name0", "ZETA", -7, true},
      {"PROFILES", "name0", "ZETA", -7, true},            // names compare without regard to case
      {"ZETA", "HOSTNAME", "ftp.example.org", -7, true},  // blanks and CR around the value dropped
      {"zeta", "Port", "0x15", 21, true},                 // first of two keys counts; hex rule
      {"zeta", "PortUpper", "0X1f", 31, true},
      {"zeta", "BadPort", "abc", -7, true},
      {"zeta", "EmptyPort", "", -7, true},  // present but empty: empty string, integer default
      {"zeta", "Neg", "-42", -42, true},
      {"zeta", "Plus", "+7", 7, true},
      {"zeta", "Huge", "2147483648", -7, true},  // outside 32 bits
      {"zeta", "AllOnes", "0xFFFFFFFF", -1, true},
      {"zeta", "JustPrefix", "0x", -7, true},
      {"zeta", "InitialLocalDir", "", -7, true},
      {"zeta", "ForceLower", "0", 0, false},
      {"zeta", "AutoDir", "2", 2, true},  // any non-zero value is true
      {"zeta", "Missing", "<def>", -7, true},
      {"Nowhere", "Port", "<def>", -7, true},
      {"Einstellungen", "mini", "1", 1, true},
      {"Einstellungen", "Name0", "<def>", -7, true},  // keys do not leak across sections
  };
  TSandbox box;
  box.Write("t.ini", kProfiles);
  TIniFile ini(box.File("t.ini"));
  for (const auto& c : cases) {
    // Labels a failure with section and key, since EXPECT output alone does not show which table
    // row broke.
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.str);
    EXPECT_EQ(ini.ReadInteger(c.section, c.key, -7), c.integer);
    EXPECT_EQ(ini.ReadBool(c.section, c.key, true), c.boolean);
  }
  // With default false the missing key gives false, proving the true values in the table come from
  // the default and not from parsing.
  EXPECT_FALSE(ini.ReadBool("zeta", "Missing", false));
  // ValueExists is true for a key that is present but empty, although the integer reader falls
  // back for it.
  EXPECT_TRUE(ini.ValueExists("ZETA", "initiallocaldir"));
  EXPECT_FALSE(ini.ValueExists("zeta", "Missing"));
}

TEST(IniFile, MissingFileGivesDefaultsAndLongValuesAreCut) {
  TSandbox box;
  TIniFile missing(box.File("none.ini"));
  EXPECT_EQ(missing.ReadString("A", "B", "dflt"), "dflt");
  EXPECT_EQ(missing.ReadInteger("A", "B", 21), 21);
  EXPECT_TRUE(missing.ReadBool("A", "B", true));
  EXPECT_FALSE(missing.SectionExists("A"));

  // The N value is "0x" plus 2990 zeros plus "15"; cut to 2047 characters it keeps "0x" and 2045
  // zeros, so it parses as 0 rather than 21 or the default 5.
  const std::string long_value(3000, 'v');
  box.Write("long.ini", "[S]\nK=" + long_value + "\nN=0x" + std::string(2990, '0') + "15\n");
  TIniFile ini(box.File("long.ini"));
  EXPECT_EQ(ini.ReadString("S", "K", ""), std::string(2047, 'v'));
  EXPECT_EQ(ini.ReadInteger("S", "N", 5), 0);  // cut at 2047 characters: "15" is gone, zeros remain
}

TEST(IniFile, WritingKeepsForeignSectionsCommentsAndKeySpelling) {
  TSandbox box;
  box.Write("t.ini",
            "; keep me\n"
            "[Mail]\r\n"
            "Host=smtp\r\n"
            "\n"
            "[Profile]\n"
            "LastUsed=3\n"
            "# odd line\n"
            "\n"
            "[Other]\n"
            "x=1\n");
  TIniFile ini(box.File("t.ini"));
  // The replaced line keeps the file's spelling "LastUsed" and its "[Profile]" header; the
  // appended key goes after the last non-blank line of the section, before the blank line. The new
  // section follows a blank separator, and CRLF lines are kept byte for byte.
  ASSERT_TRUE(ini.WriteInteger("PROFILE", "lastused", 0));  // replaces, keeps "LastUsed"
  ASSERT_TRUE(ini.WriteString("profile", "Extra", "a=b"));  // appended to the section
  ASSERT_TRUE(ini.WriteBool("New", "On", true));            // new section at the end
  EXPECT_EQ(box.Read("t.ini"),
            "; keep me\n"
            "[Mail]\r\n"
            "Host=smtp\r\n"
            "\n"
            "[Profile]\n"
            "LastUsed=0\n"
            "# odd line\n"
            "Extra=a=b\n"
            "\n"
            "[Other]\n"
            "x=1\n"
            "\n"
            "[New]\n"
            "On=1\n");
  EXPECT_EQ(ini.ReadString("profile", "EXTRA", ""), "a=b");
  EXPECT_TRUE(ini.ReadBool("new", "on", false));
}

TEST(IniFile, AValueCannotInjectLinesAndBadNamesAreRefused) {
  TSandbox box;
  TIniFile ini(box.File("t.ini"));
  // Each CR and each LF in a value becomes one space, so "x\r\n" turns into "x" plus two spaces
  // and the value cannot start a new line or section.
  ASSERT_TRUE(ini.WriteString("S", "K", "x\r\n[Evil]\nA=1"));
  EXPECT_FALSE(ini.SectionExists("Evil"));
  EXPECT_EQ(ini.ReadString("S", "K", ""), "x  [Evil] A=1");
  EXPECT_FALSE(ini.WriteString("S]x", "K", "v"));
  EXPECT_FALSE(ini.WriteString("S", "K=1", "v"));
  EXPECT_FALSE(ini.WriteString("", "K", "v"));
  EXPECT_FALSE(ini.WriteString("S", "", "v"));
  EXPECT_EQ(box.Read("t.ini"), "[S]\nK=x  [Evil] A=1\n");
}

TEST(IniFile, EraseSectionRemovesEveryCopyAndKeepsTheRest) {
  TSandbox box;
  box.Write("t.ini",
            "[Profiles]\nName0=A\n; inside\n[Keep]\nk=1\n[profiles]\nName0=STALE\nName1=B\n[Tail]\nt=2\n");
  TIniFile ini(box.File("t.ini"));
  // Removes both the "[Profiles]" and "[profiles]" copies with their comment lines, keeping the
  // sections between and after them.
  ASSERT_TRUE(ini.EraseSection("PROFILES"));
  EXPECT_EQ(box.Read("t.ini"), "[Keep]\nk=1\n[Tail]\nt=2\n");
  // Rewriting the list afterwards must not bring back a stale duplicate.
  ASSERT_TRUE(ini.WriteString("Profiles", "Name0", "ALPHA"));
  EXPECT_EQ(ini.ReadString("Profiles", "Name0", ""), "ALPHA");
  EXPECT_EQ(ini.ReadString("Profiles", "Name1", "<none>"), "<none>");
  // Erasing a section that is not there still reports success.
  EXPECT_TRUE(ini.EraseSection("NotThere"));
  // DeleteKey removes the key but leaves the section header, so SectionExists stays true.
  ASSERT_TRUE(ini.DeleteKey("keep", "K"));
  EXPECT_FALSE(ini.ValueExists("Keep", "k"));
  EXPECT_TRUE(ini.SectionExists("Keep"));
}

TEST(IniFile, FilesEndUpWithMode0600) {
  TSandbox box;
  TIniFile fresh(box.File("new.ini"));
  ASSERT_TRUE(fresh.WriteString("S", "K", "v"));
  // A new file is created with 0600, and a rewrite of an existing 0644 file also ends at 0600.
  EXPECT_EQ(ModeOf(box.File("new.ini")), 0600);

  box.Write("old.ini", "[S]\nK=v\n");
  ::chmod(box.File("old.ini").c_str(), 0644);
  TIniFile old(box.File("old.ini"));
  ASSERT_TRUE(old.WriteString("S", "K", "w"));
  EXPECT_EQ(ModeOf(box.File("old.ini")), 0600);
}

// Counts the replacements of the file.
class TCountingIniFile : public TIniFile {
 public:
  using TIniFile::TIniFile;
  // Number of CommitFile calls, that is, of file replacements.
  int commits = 0;

 protected:
  // Counts, then delegates, so the real replacement still happens.
  bool CommitFile(const std::string& temp_path, const std::string& target) override {
    ++commits;
    return TIniFile::CommitFile(temp_path, target);
  }
};

TEST(IniFile, ATransactionLoadsOnceAndWritesOnce) {
  TSandbox box;
  const std::string before = "; kept\n[Profiles]\nName0=ZETA\nName1=ALPHA\n[Profile]\nLastUsed=1\n";
  box.Write("t.ini", before);
  TCountingIniFile ini(box.File("t.ini"));
  // From here, writes change an in-memory copy; reads see it, but the file keeps its old bytes
  // until Commit.
  ini.BeginUpdate();
  EXPECT_TRUE(ini.Updating());
  EXPECT_TRUE(ini.EraseSection("Profiles"));
  for (int k = 0; k < 50; ++k)
    EXPECT_TRUE(ini.WriteString("Profiles", "Name" + std::to_string(k), "P" + std::to_string(k)));
  EXPECT_TRUE(ini.WriteInteger("Profile", "LastUsed", 7));
  // Reads see the changes; the file does not, until the commit.
  EXPECT_EQ(ini.ReadString("Profiles", "Name49", ""), "P49");
  EXPECT_EQ(ini.ReadInteger("Profile", "LastUsed", 0), 7);
  EXPECT_EQ(box.Read("t.ini"), before);
  EXPECT_EQ(ini.commits, 0);
  // One erase, 50 writes and an integer write end in exactly one CommitFile call.
  EXPECT_TRUE(ini.Commit());
  EXPECT_FALSE(ini.Updating());
  EXPECT_EQ(ini.commits, 1);
  TIniFile check(box.File("t.ini"));
  EXPECT_EQ(check.ReadSection("Profiles").size(), 50u);
  EXPECT_EQ(check.ReadString("Profiles", "Name0", ""), "P0");
  // The leading comment line survives the erase and rewrite of the transaction.
  EXPECT_EQ(box.Read("t.ini").rfind("; kept\n", 0), 0u);

  // Nothing changed: no write. Dropped without a commit: the file stays.
  ini.BeginUpdate();
  // A transaction with no change makes no CommitFile call.
  EXPECT_TRUE(ini.Commit());
  EXPECT_EQ(ini.commits, 1);
  const std::string now = box.Read("t.ini");
  {
    // Destroyed while updating and never committed, so the erase never reaches the file.
    TCountingIniFile dropped(box.File("t.ini"));
    dropped.BeginUpdate();
    EXPECT_TRUE(dropped.EraseSection("Profiles"));
  }
  EXPECT_EQ(box.Read("t.ini"), now);

  // A file that cannot be read is never replaced by a transaction.
  std::filesystem::create_directory(box.File("dir.ini"));
  TCountingIniFile unreadable(box.File("dir.ini"));
  unreadable.BeginUpdate();
  EXPECT_FALSE(unreadable.WriteString("A", "b", "c"));
  EXPECT_FALSE(unreadable.Commit());
  EXPECT_EQ(unreadable.commits, 0);
  EXPECT_TRUE(std::filesystem::is_directory(box.File("dir.ini")));
}

// A writer that dies after writing its temporary file but before the rename.
class TDyingIniFile : public TIniFile {
 public:
  using TIniFile::TIniFile;

 protected:
  // Fails the replacement without calling the base, so the temporary file is written but never
  // renamed.
  bool CommitFile(const std::string&, const std::string&) override { return false; }
};

TEST(IniFile, AFailedReplaceLeavesTheOldFileAndNoTemporaryFile) {
  TSandbox box;
  const std::string before = "[Profiles]\nName0=ZETA\nName1=ALPHA\n";
  box.Write("t.ini", before);
  TDyingIniFile ini(box.File("t.ini"));
  // Both kinds of write report failure; the file keeps its bytes and, as the count below shows,
  // the sandbox holds only t.ini, so no temporary file is left behind.
  EXPECT_FALSE(ini.EraseSection("Profiles"));
  EXPECT_FALSE(ini.WriteString("Profiles", "Name0", "X"));
  EXPECT_EQ(box.Read("t.ini"), before);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(box.Path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);

  // An unwritable folder: the write reports failure, reading still works.
  TIniFile nowhere(box.File("missing-folder/t.ini"));
  EXPECT_FALSE(nowhere.WriteString("S", "K", "v"));
}

TEST(IniFile, WritesThroughASymbolicLink) {
  TSandbox box;
  box.Write("real.ini", "[S]\nK=1\n");
  // The file is reached through a symbolic link; the write must update the target and keep the
  // link a link.
  std::filesystem::create_symlink(box.File("real.ini"), box.File("link.ini"));
  TIniFile ini(box.File("link.ini"));
  ASSERT_TRUE(ini.WriteInteger("S", "K", 2));
  EXPECT_TRUE(std::filesystem::is_symlink(box.File("link.ini")));
  EXPECT_EQ(box.Read("real.ini"), "[S]\nK=2\n");
}

TEST(IniFile, DamagedFilesReadWithDefaults) {
  TSandbox box;
  std::string junk;
  // Fixed arbitrary bytes, used only as content that is no valid INI line.
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 131 + 7) & 0xFF);
  const std::string mega(1 << 20, 'x');
  box.Write("bad.ini", junk + "\n[Profile\nLastUsed=5\n" + mega + "\n[Profile]\nLastUsed=2\n" + mega + "=" +
                           mega + "\n[Profile]\nLastUsed=9\n\0\0\n[Einstellungen]\nmini=1\n"s);
  TIniFile ini(box.File("bad.ini"));
  // "[Profile" without its closing bracket is not a header, so the first LastUsed=5 belongs to no
  // section and 2 from the first proper header wins.
  EXPECT_EQ(ini.ReadInteger("Profile", "LastUsed", 0), 2);  // broken header ignored, first proper one counts
  EXPECT_EQ(ini.ReadInteger("Einstellungen", "mini", 0), 1);
  // The 1 MiB key is still found, and its 1 MiB value comes back cut to 2047 characters.
  EXPECT_EQ(ini.ReadString("Profile", mega, "d").size(), 2047u);
  EXPECT_EQ(ini.ReadString("Profiles", "Name0", "d"), "d");
  // A write keeps the damaged lines it does not touch.
  ASSERT_TRUE(ini.WriteInteger("Einstellungen", "log", 1));
  const std::string after = box.Read("bad.ini");
  EXPECT_NE(after.find(junk), std::string::npos);
  EXPECT_NE(after.find("[Profile\nLastUsed=5\n"), std::string::npos);
  EXPECT_EQ(ini.ReadInteger("Einstellungen", "log", 0), 1);

  // A file of junk alone gives the default.
  box.Write("only-junk.ini", junk);
  TIniFile only(box.File("only-junk.ini"));
  EXPECT_EQ(only.ReadInteger("Profile", "LastUsed", 4), 4);
}

TEST(IniFile, ABareNameLivesInTheConfigFolder) {
  TSandbox box;
  // The first folder is the config folder that bare names resolve into.
  TFolders folders(box.File("cfg/talvik"), box.File("data"), box.File("tmp"), box.Path());
  TIniFile ini("talvclient.ini", folders);
  EXPECT_EQ(ini.FileName(), box.File("cfg/talvik/talvclient.ini"));
  ASSERT_TRUE(ini.WriteString("S", "K", "v"));
  EXPECT_EQ(box.Read("cfg/talvik/talvclient.ini"), "[S]\nK=v\n");
  // The config folder is created for the write, with mode 0700.
  EXPECT_EQ(ModeOf(box.File("cfg/talvik")), 0700);
  TIniFile by_path(box.File("elsewhere.ini"), folders);
  // A name with a folder is used as given.
  EXPECT_EQ(by_path.FileName(), box.File("elsewhere.ini"));

  // The name is the last component after either "\" or "/", with its extension replaced by or
  // extended with ".ini". Only A to Z are lowered, so "TALVClient.exe" becomes "talvclient.ini"
  // and "Ä" stays as it is.
  EXPECT_EQ(TIniFile::IniFileNameFor("C:\\Prog\\TALVClient.exe"), "talvclient.ini");
  EXPECT_EQ(TIniFile::IniFileNameFor("/usr/bin/talvclient"), "talvclient.ini");
  EXPECT_EQ(TIniFile::IniFileNameFor("ÄBC.EXE"), "Äbc.ini");  // only A to Z are lowered
}

}  // namespace
}  // namespace talvik
