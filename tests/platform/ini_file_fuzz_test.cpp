// Settings file service under damaged files: every cut of a valid file and
// fixed-seed mutations of it (flipped bytes, NUL/CR/LF/0xFF, very long lines)
// read within their bounds and consistently, and a write into a damaged file
// reads back and leaves every other value as it was.
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "support/fuzz_util.h"
#include "support/test_util.h"

namespace talvik {
namespace {

const char kValidFile[] =
    "; settings\n"
    "[Profiles]\n"
    "Name0=ZETA\r\n"
    "\n"
    "[zeta]\n"
    "HostName = ftp.example.org \r\n"
    "Port=0x15\n"
    "LastUsed=-42\n"
    "mini=\n"
    "[Einstellungen]\n"
    "mini=1\n"
    "LastUsed=2147483647\n"
    "[x y]\n"
    "k=v=w\n";

const char* const kSections[] = {"Profiles", "zeta", "Einstellungen", "x y", "Profile"};
const char* const kKeys[] = {"Name0", "HostName", "Port", "LastUsed", "mini", "k"};
const std::string kDefault = "\x01<def>";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// What a written value reads back as: CR and LF as blanks, blanks around it
// dropped, at most 2047 characters.
std::string ReadBackOf(std::string v) {
  for (char& c : v)
    if (c == '\r' || c == '\n') c = ' ';
  size_t b = 0, e = v.size();
  while (b < e && IsBlank(v[b])) ++b;
  while (e > b && IsBlank(v[e - 1])) --e;
  v = v.substr(b, e - b);
  if (v.size() > TIniFile::kMaxValueLength) v.resize(TIniFile::kMaxValueLength);
  return v;
}

using TSnapshot = std::vector<std::string>;

// Reads every probe and checks the read rules; returns the values read.
TSnapshot CheckReads(const TIniFile& ini) {
  TSnapshot snap;
  for (const char* section : kSections) {
    const bool section_exists = ini.SectionExists(section);
    for (const std::string key : kKeys) {
      const std::string v = ini.ReadString(section, key, kDefault);
      const bool exists = ini.ValueExists(section, key);
      if (exists) {
        EXPECT_TRUE(section_exists) << section;
      }
      if (!exists) {
        EXPECT_EQ(v, kDefault) << section << "/" << key;
      } else {
        EXPECT_LE(v.size(), TIniFile::kMaxValueLength);
        EXPECT_EQ(v.find('\n'), std::string::npos);
        if (!v.empty()) {
          EXPECT_FALSE(IsBlank(v.front())) << test::ToHex(v);
          if (v.size() < TIniFile::kMaxValueLength) {
            EXPECT_FALSE(IsBlank(v.back())) << test::ToHex(v);
          }
        }
      }
      int parsed = 0;
      const bool is_int = exists && TIniFile::ParseInteger(v, parsed);
      EXPECT_EQ(ini.ReadInteger(section, key, -12345), is_int ? parsed : -12345) << section << "/" << key;
      snap.push_back(v);
    }
    for (const std::string& key : ini.ReadSection(section)) {
      EXPECT_TRUE(ini.ValueExists(section, key)) << section << "/" << test::ToHex(key);
      EXPECT_NE(ini.ReadString(section, key, kDefault), kDefault);
    }
  }
  return snap;
}

TEST(IniFileFuzz, EveryCutOfAValidFileReadsWithinTheRules) {
  test::TSandbox box;
  const std::string full = kValidFile;
  TIniFile ini(box.File("cut.ini"));
  for (size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    box.Write("cut.ini", full.substr(0, n));
    CheckReads(ini);
    if (HasFailure()) return;
  }
}

TEST(IniFileFuzz, DamagedFilesReadWithinTheRulesAndWritesTouchOnlyTheirValue) {
  test::TSandbox box;
  test::TMutator m(31337);
  TIniFile ini(box.File("bad.ini"));
  int written = 0;
  for (int round = 0; round < 120; ++round) {
    SCOPED_TRACE(round);
    std::string content = m.Mutate(kValidFile, round % 12 == 0 ? 9000 : 60);
    if (m.OneIn(3)) content = m.Mutate(content);
    box.Write("bad.ini", content);
    const TSnapshot before = CheckReads(ini);
    if (HasFailure()) return;
    // Every third file also takes a write (writes sync the disk, so fewer of them).
    if (round % 3 != 0) continue;

    // One write of an odd value under a probe name.
    const size_t s = m.Below(std::size(kSections)), k = m.Below(std::size(kKeys));
    std::string value = m.Mutate("some value", round % 10 == 0 ? 4000 : 20);
    ASSERT_TRUE(ini.WriteString(kSections[s], kKeys[k], value)) << test::ToHex(content);
    ++written;
    const TSnapshot after = CheckReads(ini);
    for (size_t i = 0; i < after.size(); ++i) {
      if (i == s * std::size(kKeys) + k)
        EXPECT_EQ(after[i], ReadBackOf(value)) << test::ToHex(content) << "\nvalue " << test::ToHex(value);
      else
        EXPECT_EQ(after[i], before[i]) << "probe " << i << " in " << test::ToHex(content);
    }
    // Erasing a section takes it away and leaves the other sections' values.
    const size_t e = m.Below(std::size(kSections));
    ASSERT_TRUE(ini.EraseSection(kSections[e]));
    EXPECT_FALSE(ini.SectionExists(kSections[e]));
    const TSnapshot erased = CheckReads(ini);
    for (size_t i = 0; i < erased.size(); ++i) {
      if (i / std::size(kKeys) == e)
        EXPECT_EQ(erased[i], kDefault);
      else
        EXPECT_EQ(erased[i], after[i]) << "probe " << i << " in " << test::ToHex(content);
    }
    if (HasFailure()) return;
  }
  EXPECT_EQ(written, 40);
}

// Names and values of random bytes: a write is refused exactly for the names
// that cannot be stored, and a stored value reads back by the rules.
TEST(IniFileFuzz, RandomNamesAndValuesRoundTripOrAreRefused) {
  test::TSandbox box;
  test::TMutator m(4242);
  TIniFile ini(box.File("names.ini"));
  box.Write("names.ini", kValidFile);
  auto storable_section = [](const std::string& n) {
    return !n.empty() && n.find_first_of(std::string("\r\n]", 3)) == std::string::npos &&
           !IsBlank(n.front()) && !IsBlank(n.back());
  };
  auto storable_key = [](const std::string& n) {
    return !n.empty() && n.find_first_of(std::string("\r\n=", 3)) == std::string::npos &&
           !IsBlank(n.front()) && !IsBlank(n.back()) && n[0] != '[' && n[0] != ';';
  };
  int stored = 0;
  for (int round = 0; round < 150; ++round) {
    const std::string section = m.Mutate("Sect", 10), key = m.Mutate("Key", 10);
    const std::string value = m.Mutate("value", 50);
    const bool ok = ini.WriteString(section, key, value);
    ASSERT_EQ(ok, storable_section(section) && storable_key(key))
        << test::ToHex(section) << " / " << test::ToHex(key);
    if (!ok) continue;
    ++stored;
    EXPECT_EQ(ini.ReadString(section, key, kDefault), ReadBackOf(value))
        << test::ToHex(section) << " / " << test::ToHex(key) << " = " << test::ToHex(value);
  }
  EXPECT_GT(stored, 25);
}

}  // namespace
}  // namespace talvik
