// Listing parser under damaged and hostile input: every cut of valid lines,
// fixed-seed mutations (flipped bytes, NUL/CR/LF/0xFF, very long fields), both
// field scans against a reference built on a different idea (the line cut into
// blank-separated tokens first), and whole damaged listing files through
// ParseDir against that reference line by line.
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "support/fuzz_util.h"
#include "support/test_util.h"
#include "transfer/listing_parser.h"

namespace talvik {
namespace {

struct TExpected {
  std::string Name, Size, Date;
  bool IsDirectory = false;
};

// Reference: the fields of the line as tokens (runs of non-blanks); a line that
// starts with a blank has an empty first field. Four fields are skipped, the
// fifth is the size (a device's "major," joins its all-digit minor), three
// date fields follow and the name is the rest of the line from one blank after
// the last of them (a rest of blanks only is no name).
bool Reference(std::string_view s, TExpected& e) {
  if (s.empty()) return false;
  struct TToken {
    size_t begin, end;
  };
  std::vector<TToken> t;
  if (s[0] == ' ') t.push_back({0, 0});
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    const size_t b = i;
    while (i < s.size() && s[i] != ' ') ++i;
    t.push_back({b, i});
  }
  auto text = [&](const TToken& k) { return std::string(s.substr(k.begin, k.end - k.begin)); };
  const char kind = (s[0] >= 'A' && s[0] <= 'Z') ? static_cast<char>(s[0] - 'A' + 'a') : s[0];
  if (t.size() < 6) return false;
  size_t k = 4;
  e.Size = text(t[4]);
  auto all_digits = [](const std::string& v) {
    return !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
  };
  if (e.Size.size() > 1 && e.Size.back() == ',' && all_digits(text(t[5]))) {
    e.Size = std::string(s.substr(t[4].begin, t[5].end - t[4].begin));
    k = 5;
  }
  if (t.size() < k + 5) return false;
  e.Date = text(t[k + 1]) + " " + text(t[k + 2]) + " " + text(t[k + 3]);
  // The name starts one blank after the time or year, leading blanks included.
  e.Name = std::string(s.substr(t[k + 3].end + 1));
  e.IsDirectory = kind == 'd' || (kind == 'l' && e.Name.find('.') == std::string::npos);
  // Only a link row carries a target to cut.
  if (kind == 'l' && e.IsDirectory && e.Name.size() > 4) {
    for (size_t p = 4; p <= e.Name.size(); ++p) {
      if (e.Name.compare(p - 3, 3, " ->") == 0) {
        e.Name.resize(p - 3);
        break;
      }
    }
  }
  return true;
}

const char* const kValidLines[] = {
    "drwxr-xr-x   2 user group 4096 Jan  5 12:00 Neuer Ordner",
    "-rw-r--r--   1 user group 1234 Mar 14  2001 report.txt",
    "lrwxrwxrwx 1 u g 8 Jan 1 12:00 www -> /var/www",
    "lrwxrwxrwx 1 u g 8 Jan 1 12:00 a.txt -> b.txt",
    "crw-rw-rw- 1 root root 1,   3 Jan 1 12:00 null",
    "brw-rw---- 1 root disk 8, 0 Feb 29 2020 sda",
    "-rw-r--r-- 1 ftp ftp 1073741824 Dec 31 23:59 a name with a great many words in it, longer "
    "than sixty-four bytes.bin",
    "drwxr-xr-x 2 a-very-long-owner-name-that-pushes-fields-out a-very-long-group 0 Jan 1 1970 x",
    "d 1 2 3 4 5 6 7 8",
    " -rw-r--r-- 1 u g 5 Jan 1 12:00 lead",
};

// Checks one line: both scans give the same answer as the reference, and the
// views stay inside the line.
void CheckLine(const std::string& line) {
  // A copy of exactly the line's length, so a read past it is caught by the sanitizer.
  const std::unique_ptr<char[]> own(new char[line.size() + 1]);
  std::memcpy(own.get(), line.data(), line.size());
  const std::string_view v(own.get(), line.size());
  TExpected want;
  const bool ok = Reference(v, want);
  TListingFields wide, plain;
  ASSERT_EQ(ParseDirEntry(v, wide), ok) << test::ToHex(line);
  ASSERT_EQ(ParseDirEntryPlain(v, plain), ok) << test::ToHex(line);
  if (!ok) return;
  for (const TListingFields* f : {&wide, &plain}) {
    EXPECT_EQ(f->Name, want.Name) << test::ToHex(line);
    EXPECT_EQ(f->Size, want.Size) << test::ToHex(line);
    EXPECT_EQ(std::string(f->Date[0]) + " " + std::string(f->Date[1]) + " " + std::string(f->Date[2]),
              want.Date)
        << test::ToHex(line);
    EXPECT_EQ(f->IsDirectory, want.IsDirectory) << test::ToHex(line);
    EXPECT_FALSE(f->Name.empty());
    EXPECT_GE(f->Name.data(), v.data());
    EXPECT_LE(f->Name.data() + f->Name.size(), v.data() + v.size());
  }
  ListingEntry entry;
  ASSERT_TRUE(ParseDirEntry(line, entry));
  EXPECT_EQ(entry.Name, want.Name);
  EXPECT_EQ(entry.Date, want.Date);
}

TEST(ListingParserFuzz, EveryCutOfValidLinesMatchesTheTokenReference) {
  for (const char* full : kValidLines) {
    const std::string line = full;
    for (size_t n = 0; n <= line.size(); ++n) {
      SCOPED_TRACE(line.substr(0, n));
      CheckLine(line.substr(0, n));
      CheckLine(line.substr(0, n) + "\r");
    }
  }
}

TEST(ListingParserFuzz, MutatedLinesMatchTheTokenReferenceInBothScans) {
  test::TMutator m(20240611);
  int parsed = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string line = m.Mutate(kValidLines[m.Below(std::size(kValidLines))], round % 50 == 0 ? 5000 : 80);
    if (m.OneIn(5)) line = m.Mutate(line);
    TExpected want;
    parsed += Reference(line, want);
    CheckLine(line);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(parsed, 1500);  // the mutations keep many lines parsable
}

// Whole listing files: random valid and damaged lines with LF, CRLF and stray
// CR endings, large enough that lines cross the reader's blocks. The grid holds
// the header, "..", then exactly the rows the reference gives for the lines of
// 20 bytes or more, in order; the folder list follows the folder rows.
TEST(ListingParserFuzz, DamagedListingFilesGiveTheReferenceRows) {
  test::TSandbox box;
  test::TMutator m(777);
  for (int file = 0; file < 12; ++file) {
    SCOPED_TRACE(file);
    std::string content;
    std::vector<std::string> lines;
    const size_t target = file % 4 == 0 ? 700000 : 20000;
    while (content.size() < target) {
      std::string line = kValidLines[m.Below(std::size(kValidLines))];
      if (m.OneIn(2)) line = m.Mutate(line, file % 4 == 0 ? 300000 : 200);
      // Each LF ends a line, so the mutated text may hold several.
      content += line;
      content += m.OneIn(3) ? "\r\n" : "\n";
    }
    if (file % 2) content.resize(content.size() - 1 - m.Below(40));  // no final line end
    size_t start = 0;
    while (start < content.size()) {
      size_t nl = content.find('\n', start);
      if (nl == std::string::npos) nl = content.size();
      lines.push_back(content.substr(start, nl - start));
      start = nl + 1;
    }

    box.Write("ftpdir.txt", content);
    TStringGrid grid;
    SetupListingGrid(grid);
    std::vector<std::string> dirs;
    ASSERT_TRUE(ParseDir(box.File("ftpdir.txt"), "/pub", grid, dirs));

    std::vector<TExpected> want;
    for (std::string l : lines) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      TExpected e;
      if (l.size() >= 20 && Reference(l, e)) want.push_back(e);
    }
    ASSERT_LE(static_cast<size_t>(grid.RowCount()), lines.size() + 2);
    ASSERT_EQ(static_cast<size_t>(grid.RowCount()), want.size() + 2);
    EXPECT_EQ(grid.FixedRows(), 1);
    EXPECT_EQ(grid.Cells(0, 0), kGridHeaderName);
    std::vector<std::string> want_dirs{std::string(kUpOneDir), ".."};
    for (size_t r = 0; r < want.size(); ++r) {
      const int row = static_cast<int>(r) + 2;
      ASSERT_EQ(grid.Cells(0, row), want[r].Name) << "row " << row;
      if (want[r].IsDirectory) {
        EXPECT_EQ(grid.Cells(1, row), kDirMark);
        EXPECT_EQ(grid.Cells(2, row), "");
        want_dirs.push_back(want[r].Name);
      } else {
        EXPECT_EQ(grid.Cells(1, row), want[r].Size);
        EXPECT_EQ(grid.Cells(2, row), want[r].Date);
      }
    }
    EXPECT_EQ(dirs, want_dirs);
  }
}

}  // namespace
}  // namespace talvik
