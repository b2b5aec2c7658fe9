// Listing parser: single lines (table), whole listing files through ParseDir,
// listings captured from real servers, and live listings from pyftpdlib and
// vsftpd started on loopback.
#include "transfer/listing_parser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "support/test_util.h"

namespace talvik {
namespace {

namespace fs = std::filesystem;
using Row = std::array<std::string, 3>;
using Rows = std::vector<Row>;

// ---------------------------------------------------------------------------
// One line at a time.
// ---------------------------------------------------------------------------
struct EntryCase {
  // The raw listing line handed to ParseDirEntry, with no line end.
  std::string line;
  // Expected return value; when it is false the remaining fields are never compared (see the loop
  // below), so they are left empty.
  bool ok;
  // Compared exactly, so leading, trailing and inner blanks of the name count, and a link row
  // expects the name already cut before " ->".
  std::string name;
  // The size text as it stands in the line; a device row keeps "major, minor" with its own blanks,
  // e.g. "1,   3".
  std::string size;
  // The three date parts joined by single blanks: "Jan  5 12:00" in the line is expected as "Jan 5
  // 12:00".
  std::string date;
  // Expected directory flag; the rows below show it set for 'd' and 'D' rows and for link rows
  // without a dot in the name.
  bool dir;
};

// Worked link rule from the rows: "www -> /var/www" has no dot, so it is a folder named "www";
// "a.txt -> b.txt" and "lib -> ../lib" hold a dot, so they stay files with the arrow and target in
// the name.
const EntryCase kEntryCases[] = {
    {"drwxr-xr-x   2 user group 4096 Jan  5 12:00 Neuer Ordner", true, "Neuer Ordner", "4096", "Jan 5 12:00",
     true},
    {"-rw-r--r--   1 user group 1234 Mar 14  2001 report.txt", true, "report.txt", "1234", "Mar 14 2001",
     false},
    {"Drwxr-xr-x 2 user group 4096 Jan 5 12:00 Caps", true, "Caps", "4096", "Jan 5 12:00", true},
    {"lrwxrwxrwx 1 u g 8 Jan 1 12:00 www -> /var/www", true, "www", "8", "Jan 1 12:00", true},
    {"Lrwxrwxrwx 1 u g 8 Jan 1 12:00 www -> /var/www", true, "www", "8", "Jan 1 12:00", true},
    {"lrwxrwxrwx 1 u g 8 Jan 1 12:00 a.txt -> b.txt", true, "a.txt -> b.txt", "8", "Jan 1 12:00", false},
    {"lrwxrwxrwx 1 u g 8 Jan 1 12:00 lib -> ../lib", true, "lib -> ../lib", "8", "Jan 1 12:00", false},
    {"drwxr-xr-x 2 u g 0 Jan 1 12:00 x ->", true, "x ->", "0", "Jan 1 12:00", true},  // too short to cut
    {"lrwxrwxrwx 1 u g 0 Jan 1 12:00 a -> b -> c", true, "a", "0", "Jan 1 12:00", true},
    // Only a link row carries a target; a folder or file may hold " -> " in its name.
    {"drwxr-xr-x 2 u g 0 Jan 1 12:00 a -> b -> c", true, "a -> b -> c", "0", "Jan 1 12:00", true},
    {"drwxr-xr-x 2 u g 4096 Jan 1 12:00 folder -> arrow", true, "folder -> arrow", "4096", "Jan 1 12:00",
     true},
    {"-rw-r--r-- 1 u g 5 Jan 1 12:00 plain -> file", true, "plain -> file", "5", "Jan 1 12:00", false},
    // The name starts one blank after the time or year: leading blanks are part of it.
    {"-rw-r--r-- 1 u g 5 Jan 1 12:00  leading blank.txt", true, " leading blank.txt", "5", "Jan 1 12:00",
     false},
    {"-rw-r--r-- 1 u g 5 Mar 14  2001   three.txt", true, "  three.txt", "5", "Mar 14 2001", false},
    {"drwxr-xr-x 2 u g 4096 Jan 1 12:00  lead dir", true, " lead dir", "4096", "Jan 1 12:00", true},
    {"-rw-r--r-- 1 u g 5 Jan 1 12:00 name with trailing  ", true, "name with trailing  ", "5", "Jan 1 12:00",
     false},
    {"-rw-r--r-- 1 u g 5 Jan 1 12:00 two  inner  blanks", true, "two  inner  blanks", "5", "Jan 1 12:00",
     false},
    {"-rw-r--r-- 1 u g 5 Jan 1 12:00 ../../etc/passwd", true, "../../etc/passwd", "5", "Jan 1 12:00", false},
    {"drwxr-xr-x 2 u g 4096 Jan 1 12:00 ..", true, "..", "4096", "Jan 1 12:00", true},
    {"-rw-r--r-- 1 u g 5 Jan 1 12:00 a/b", true, "a/b", "5", "Jan 1 12:00", false},
    {"crw-rw-rw- 1 root root 1,   3 Jan 1 12:00 null", true, "null", "1,   3", "Jan 1 12:00", false},
    {"brw-rw---- 1 root disk 8, 0 Feb 29 2020 sda", true, "sda", "8, 0", "Feb 29 2020", false},
    {"prw-r--r-- 1 u g 0 Jan 1 12:00 pipe", true, "pipe", "0", "Jan 1 12:00", false},
    // A tab is no separator: the fields shift and the name is missing.
    {"-rw-r--r--\t1 user group 1234 Mar 14 2001 x", false, "", "", "", false},
    // DOS-style lines do not hold nine fields.
    {"01-02-03  10:00AM       <DIR>          name", false, "", "", "", false},
    {"01-02-03  10:00AM                 1234 file.txt", false, "", "", "", false},
    // Lines that end before the name.
    {"-rw-r--r-- 1 user group 1234 Mar 14 2001", false, "", "", "", false},
    {"-rw-r--r-- 1 user group 1234 Mar 14 2001     ", false, "", "", "", false},
    {"-rw-r--r-- 1 user group 1234", false, "", "", "", false},
    {"crw-rw-rw- 1 root root 1, 3 Jan 1 12:00", false, "", "", "", false},
    {"                              ", false, "", "", "", false},
    {"no_blanks_at_all_in_this_line_at_all", false, "", "", "", false},
};

// SCOPED_TRACE puts the line into every failure message, so a failing row of the table can be told
// apart from the others.
TEST(ParseDirEntry, LineTable) {
  for (const auto& c : kEntryCases) {
    SCOPED_TRACE("line: \"" + c.line + "\"");
    ListingEntry e;
    // ASSERT, not EXPECT: a wrong accept or reject ends the test before the fields of an entry
    // that was never filled are compared.
    ASSERT_EQ(ParseDirEntry(c.line, e), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(e.Name, c.name);
    EXPECT_EQ(e.Size, c.size);
    EXPECT_EQ(e.Date, c.date);
    EXPECT_EQ(e.IsDirectory, c.dir);
  }
}

// Every prefix of a valid line and of a device line: the scan must stop at the
// end of the given text (the sanitizer run catches a read past it).
TEST(ParseDirEntry, PrefixesNeverReadPastTheEnd) {
  // A plain folder line and a device line whose size "1, 3" spans two fields, so cuts fall inside
  // the joined size too.
  for (std::string full : {"drwxr-xr-x   2 user group 4096 Jan  5 12:00 Neuer Ordner",
                           "crw-rw-rw- 1 root root 1, 3 Jan 1 12:00 null"}) {
    for (size_t n = 0; n <= full.size(); ++n) {
      // The view covers only the first n bytes of cut, so any scan that runs on to the terminator
      // or beyond reads outside it.
      std::string cut = full.substr(0, n);  // own buffer, exactly n bytes
      TListingFields f;
      const bool ok = ParseDirEntry(std::string_view(cut.data(), cut.size()), f);
      // Rejecting a prefix is allowed for any n; only accepted prefixes must yield a name that is
      // non-empty and ends inside the cut.
      if (ok) {
        EXPECT_FALSE(f.Name.empty()) << cut;
        EXPECT_LE(f.Name.data() + f.Name.size(), cut.data() + cut.size());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Whole listing files.
// ---------------------------------------------------------------------------
// The wide field scan must agree with the plain one on every line: lines
// built from random fields, blank runs, tabs, commas, arrows and lengths
// around the 64-byte window.
TEST(ParseDirEntry, WideScanAgreesWithPlainScan) {
  // The pieces include a tab inside a field, a trailing comma that may join the next digits, an
  // arrow, an empty piece that yields doubled blanks and a 26-byte piece that pushes lines past 64
  // bytes.
  const char* const pieces[] = {"drwxr-xr-x",
                                "-rw-r--r--",
                                "lrwxrwxrwx",
                                "crw-rw----",
                                "1",
                                "12",
                                "user",
                                "group",
                                "4096",
                                "1,",
                                "3",
                                "Jan",
                                "5",
                                "12:00",
                                "2001",
                                "->",
                                "a.txt",
                                "www",
                                "x\ty",
                                "Neuer",
                                "Ordner",
                                "",
                                "0123456789abcdef0123456789"};
  // Fixed seed, so every run builds the same 20000 lines and a failure can be reproduced.
  uint32_t seed = 12345;
  auto next = [&seed] {
    // Linear congruential step modulo 2^32; the shift below drops the low bits, which repeat with
    // short periods in such a generator.
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  int checked = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line;
    // One line in eight starts with a blank, covering an empty first field.
    if (next() % 8 == 0) line += ' ';
    // Between 1 and 14 pieces per line, so many lines have fewer than the nine fields a listing
    // row needs.
    const int fields = 1 + static_cast<int>(next() % 14);
    for (int k = 0; k < fields; ++k) {
      // One to three blanks between pieces, so blank runs of every short length occur.
      if (k > 0) line.append(1 + next() % 3, ' ');
      line += pieces[next() % std::size(pieces)];
    }
    // One line in four gets zero to two trailing blanks.
    if (next() % 4 == 0) line.append(next() % 3, ' ');
    // Each line is checked at its full length, at half, and at 63, 64 and 65 bytes; a 50-byte
    // line, for example, is only checked at 50 and 25 because longer cuts are skipped below.
    for (size_t cut : {line.size(), line.size() / 2, size_t{63}, size_t{64}, size_t{65}}) {
      if (cut > line.size()) continue;
      const std::string_view v(line.data(), cut);
      TListingFields wide, plain;
      const bool ok_wide = ParseDirEntry(v, wide);
      const bool ok_plain = ParseDirEntryPlain(v, plain);
      // ASSERT stops at the first view where the two scans disagree on accepting, and the
      // bracketed view shows where blanks and tabs fall.
      ASSERT_EQ(ok_wide, ok_plain) << "[" << v << "]";
      if (!ok_plain) continue;
      ++checked;
      EXPECT_EQ(wide.Name, plain.Name) << "[" << v << "]";
      EXPECT_EQ(wide.Size, plain.Size) << "[" << v << "]";
      for (int d = 0; d < 3; ++d) EXPECT_EQ(wide.Date[d], plain.Date[d]) << "[" << v << "]";
      EXPECT_EQ(wide.IsDirectory, plain.IsDirectory) << "[" << v << "]";
    }
  }
  // Demands at least 5000 accepted views, so the field comparisons above are not run on nearly
  // nothing.
  EXPECT_GT(checked, 5000);
}

// Each test gets a fresh sandbox and grid; the folder list starts as {"stale"} so every check of
// dirs shows that ParseDir replaces the list instead of appending to it.
class ParseDirTest : public ::testing::Test {
 protected:
  // Writes the header row that GridRows checks after every parse.
  void SetUp() override { SetupListingGrid(grid); }

  std::string ListingPath() const { return box.File("ftpdir.txt"); }

  // Writes the listing, parses it and returns the rows below the header.
  Rows Parse(const std::string& content, const std::string& remote_dir = "/pub") {
    box.Write("ftpdir.txt", content);
    // Each parse writes the listing first, because ParseDir removes the file it read, as the next
    // line checks.
    EXPECT_TRUE(ParseDir(ListingPath(), remote_dir, grid, dirs));
    EXPECT_FALSE(fs::exists(ListingPath())) << "listing file must be deleted";
    return GridRows();
  }

  // Returns rows 1 to RowCount-1 as three cells each, after checking that exactly one fixed header
  // row with the German column names is in place.
  Rows GridRows() const {
    Rows rows;
    EXPECT_EQ(grid.FixedRows(), 1);
    EXPECT_EQ(grid.Cells(0, 0), "Dateiname");
    EXPECT_EQ(grid.Cells(1, 0), "Größe");
    EXPECT_EQ(grid.Cells(2, 0), "Datum");
    for (int r = 1; r < grid.RowCount(); ++r)
      rows.push_back({grid.Cell(0, r), grid.Cell(1, r), grid.Cell(2, r)});
    return rows;
  }

  test::TSandbox box;
  TStringGrid grid;
  // Marker value that must never survive a call to ParseDir.
  std::vector<std::string> dirs{"stale"};
};

// The "total 48" line and the empty line yield no rows; the grid opens with ".." and folders show
// "<DIR>" with an empty date.
TEST_F(ParseDirTest, UnixListingFillsGridAndFolderList) {
  const Rows rows = Parse(
      "total 48\n"
      "drwxr-xr-x   2 user group 4096 Jan  5 12:00 Neuer Ordner\n"
      "-rw-r--r--   1 user group 1234 Mar 14  2001 report.txt\n"
      "lrwxrwxrwx 1 u g 8 Jan 1 12:00 www -> /var/www\n"
      "lrwxrwxrwx 1 u g 8 Jan 1 12:00 a.txt -> b.txt\n"
      "\n"
      "-rw-r--r-- 1 u g 5 Jan 1 12:00 spaces at end  \n");
  EXPECT_EQ(rows, (Rows{{"..", "<DIR>", ""},
                        {"Neuer Ordner", "<DIR>", ""},
                        {"report.txt", "1234", "Mar 14 2001"},
                        {"www", "<DIR>", ""},
                        {"a.txt -> b.txt", "8", "Jan 1 12:00"},
                        {"spaces at end  ", "5", "Jan 1 12:00"}}));
  // Folders in listing order after "<up one dir>" and ".."; the files, including the link "a.txt
  // -> b.txt", stay out of the list.
  EXPECT_EQ(dirs, (std::vector<std::string>{"<up one dir>", "..", "Neuer Ordner", "www"}));
}

// Only "/" leaves out "<up one dir>"; an empty server folder and "//" are treated like any other
// folder.
TEST_F(ParseDirTest, FolderListDependsOnServerFolder) {
  const std::string line = "drwxr-xr-x 2 u g 4096 Jan 1 12:00 sub\n";
  struct {
    std::string remote;
    std::vector<std::string> want;
  } cases[] = {{"/", {"..", "sub"}},
               {"/pub", {"<up one dir>", "..", "sub"}},
               {"", {"<up one dir>", "..", "sub"}},
               {"//", {"<up one dir>", "..", "sub"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("server folder \"" + c.remote + "\"");
    // The same dirs vector is reused across cases, so an exact match also shows that the previous
    // case's entries were dropped.
    Parse(line, c.remote);
    EXPECT_EQ(dirs, c.want);
  }
}

// A CR right before the LF is dropped, a CR inside a name is kept, and a last line without a line
// end is still parsed.
TEST_F(ParseDirTest, LineEndingsAndLastLineWithoutNewline) {
  const Rows rows = Parse(
      "total 2\r\n"
      "-rw-r--r-- 1 u g 5 Jan 1 12:00 crlf.txt\r\n"
      "-rw-r--r-- 1 u g 6 Jan 1 12:00 cr\rinside\n"
      "-rw-r--r-- 1 u g 7 Jan 1 12:00 last.txt");
  EXPECT_EQ(rows, (Rows{{"..", "<DIR>", ""},
                        {"crlf.txt", "5", "Jan 1 12:00"},
                        {"cr\rinside", "6", "Jan 1 12:00"},
                        {"last.txt", "7", "Jan 1 12:00"}}));
}

// The grid had seven rows with old text in row 5; an empty listing must still cut it back and give
// only the ".." row.
TEST_F(ParseDirTest, EmptyFileGivesOnlyTheUpRow) {
  // The grid held an older listing: it is cut back to the header first.
  grid.SetRowCount(7);
  grid.SetCell(0, 5, "old");
  EXPECT_EQ(Parse(""), (Rows{{"..", "<DIR>", ""}}));
  EXPECT_EQ(dirs, (std::vector<std::string>{"<up one dir>", ".."}));
}

// A missing file gives false and a grid holding the header only, without even the ".." row; the
// folder list is reset all the same, to {"<up one dir>"} for "/pub" and to nothing for "/".
TEST_F(ParseDirTest, MissingFileLeavesHeaderOnly) {
  grid.SetRowCount(4);
  grid.SetCell(0, 2, "old");
  EXPECT_FALSE(ParseDir(ListingPath(), "/pub", grid, dirs));
  EXPECT_EQ(GridRows(), Rows{});
  EXPECT_EQ(dirs, (std::vector<std::string>{"<up one dir>"}));
  EXPECT_FALSE(ParseDir(ListingPath(), "/", grid, dirs));
  EXPECT_TRUE(dirs.empty());
}

// Something that is not a regular file under the listing's name: no hang, no
// row, and it is left alone.
TEST_F(ParseDirTest, NonRegularFileIsNoListing) {
  // A FIFO opened for reading would wait for a writer; the test expects false without blocking, no
  // rows, and the FIFO still in place.
  ASSERT_EQ(::mkfifo(ListingPath().c_str(), 0600), 0);
  EXPECT_FALSE(ParseDir(ListingPath(), "/pub", grid, dirs));
  EXPECT_EQ(GridRows(), Rows{});
  EXPECT_TRUE(fs::exists(ListingPath()));
  fs::remove(ListingPath());

  // A folder under the listing's name is also refused, and its contents are not touched.
  fs::create_directory(ListingPath());
  box.Write("ftpdir.txt/keep", "x");
  EXPECT_FALSE(ParseDir(ListingPath(), "/pub", grid, dirs));
  EXPECT_EQ(box.Read("ftpdir.txt/keep"), "x");
}

// Expected rows: "..", the 1 MiB name whole, then after.txt; the 1 MiB line without blanks and the
// line longer than kMaxListingLine give no row and do not spoil the line after them.
TEST_F(ParseDirTest, VeryLongLines) {
  const std::string long_name(1 << 20, 'n');
  const std::string no_blanks(1 << 20, 'x');
  std::string content = "-rw-r--r-- 1 u g 9 Jan 1 12:00 " + long_name + "\n";
  content += no_blanks + "\n";
  // Longer than any line that is still parsed: dropped, the next line is fine.
  content += "-rw-r--r-- 1 u g 9 Jan 1 12:00 " + std::string(kMaxListingLine + 5, 'z') + "\n";
  content += "-rw-r--r-- 1 u g 3 Jan 2 12:00 after.txt\n";
  const Rows rows = Parse(content);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], (Row{long_name, "9", "Jan 1 12:00"}));
  EXPECT_EQ(rows[2], (Row{"after.txt", "3", "Jan 2 12:00"}));
}

// Lines that straddle the read blocks come out whole.
TEST_F(ParseDirTest, LinesAcrossReadBlocks) {
  std::string content;
  std::vector<std::string> names;
  // Lines are added until the listing reaches 3 MiB; the name padding of i % 97 dots varies line
  // lengths, so line ends fall at ever different offsets relative to the read blocks.
  for (int i = 0; content.size() < (3u << 20); ++i) {
    names.push_back("file number " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), '.'));
    // The size field is the line's own index, so every row can be matched to its source line.
    content += "-rw-r--r-- 1 user group " + std::to_string(i) + " Jan 1 12:00 " + names.back() + "\n";
  }
  const Rows rows = Parse(content);
  // One extra row for the leading "..".
  ASSERT_EQ(rows.size(), names.size() + 1);
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_EQ(rows[i + 1][0], names[i]);
    ASSERT_EQ(rows[i + 1][1], std::to_string(i));
  }
}

// Three fixed seeds, so the junk is the same on every run.
TEST_F(ParseDirTest, BinaryJunkDoesNoHarm) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::string junk = test::RandomBytes(1 << 20, seed);
    // Make blanks and line ends common, so many lines get far into the scan.
    for (size_t i = 0; i < junk.size(); ++i) {
      const auto b = static_cast<unsigned char>(junk[i]);
      // With uniform bytes about 40 in 256 become blanks and 4 in 256 become line ends, so lines
      // average about 64 bytes and many of them get far into the field scan.
      if (b < 40)
        junk[i] = ' ';
      else if (b < 44)
        junk[i] = '\n';
    }
    // The valid tail line must come out last and unchanged, showing the junk left the reader in
    // step.
    const Rows rows = Parse(junk + "\n-rw-r--r-- 1 u g 3 Jan 2 12:00 tail.txt\n");
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows.back(), (Row{"tail.txt", "3", "Jan 2 12:00"}));
    // A row with an empty name would mean junk was accepted as an entry.
    for (const auto& r : rows) EXPECT_FALSE(r[0].empty());
  }
}

// ---------------------------------------------------------------------------
// Listings captured from real servers (curl LIST against pyftpdlib and vsftpd,
// on a folder made for it: names with blanks, trailing blanks, links, a FIFO, a
// character device, dates within and beyond six months).
// ---------------------------------------------------------------------------
std::string DataFile(const std::string& name) {
  // TALVIK_SOURCE_DIR is a macro set at build time, so the data files are found wherever the test
  // runs from.
  return std::string(TALVIK_SOURCE_DIR) + "/tests/transfer/data/" + name;
}

// The expected rows shared by both captures, in listing order; only the name with non-UTF-8 bytes
// differs, so it is passed in.
Rows CapturedRows(const std::string& latin1_name) {
  return {{"..", "<DIR>", ""},
          {"Neuer Ordner", "<DIR>", ""},
          {latin1_name, "1", "Dec 13 00:10"},
          {"a.txt -> b.txt", "5", "Dec 13 00:10"},
          {"b.txt", "5", "Dec 13 00:10"},
          {"name with  two  spaces.txt", "2", "Dec 13 00:10"},
          {"nulldev", "0", "Dec 13 00:10"},
          {"pipe", "0", "Dec 13 00:10"},
          {"recent.bin", "123456", "Dec 11 00:10"},
          {"report.txt", "10", "Mar 14 2001"},
          {"sub", "<DIR>", ""},
          {"trailing  ", "1", "Dec 13 00:10"},
          {"www", "<DIR>", ""}};
}

// Both captures list the server's root, so the expected folder list has no "<up one dir>".
TEST_F(ParseDirTest, CapturedServerListings) {
  struct {
    std::string file;
    Rows want;
  } cases[] = {
      // pyftpdlib replaces bytes that are not UTF-8 by "?"; vsftpd passes them on.
      {"pyftpdlib_list.txt", CapturedRows("Umlaut_???.txt")},
      {"vsftpd_list.txt", CapturedRows("Umlaut_\xe4\xf6\xfc.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Binary mode keeps bytes such as \xe4 and any CR exactly as captured.
    std::ifstream in(DataFile(c.file), std::ios::binary);
    ASSERT_TRUE(in) << "missing test data " << DataFile(c.file);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Parse(content, "/"), c.want);
    EXPECT_EQ(dirs, (std::vector<std::string>{"..", "Neuer Ordner", "sub", "www"}));
  }
}

// ---------------------------------------------------------------------------
// Live: the servers list a folder we made; curl writes the LIST answer to the
// listing file as the FTP engine would.
// ---------------------------------------------------------------------------
struct TLiveServer {
  // Shown in SCOPED_TRACE and in the start failure message.
  std::string name;
  // Starts the server on root at the given port and returns the child process, which the test
  // holds in peer while curl runs.
  std::function<std::unique_ptr<test::TChildProcess>(const test::TSandbox&, const std::string& root,
                                                     int port)>
      start;
};

// pyftpdlib serves root on loopback at the given port, with its output written to a log in the
// sandbox.
std::unique_ptr<test::TChildProcess> StartPyftpdlib(const test::TSandbox& box, const std::string& root,
                                                    int port) {
  return std::make_unique<test::TChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                               std::to_string(port), "-d", root},
      box.File("pyftpdlib.log"));
}

std::unique_ptr<test::TChildProcess> StartVsftpd(const test::TSandbox& box, const std::string& root,
                                                 int port) {
  // background=NO keeps vsftpd in the foreground as the child process itself, and
  // run_as_launching_user lets it run without root; access is anonymous and read-only with root as
  // the anonymous root, and passive mode stays on loopback.
  box.Write("vsftpd.conf",
            "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
                "\nbackground=NO\nrun_as_launching_user=YES\nanonymous_enable=YES\nlocal_enable=NO\n"
                "write_enable=NO\nno_anon_password=YES\nanon_root=" +
                root + "\nseccomp_sandbox=NO\npasv_enable=YES\npasv_address=127.0.0.1\nvsftpd_log_file=" +
                box.File("vsftpd.xfer.log") + "\n");
  return std::make_unique<test::TChildProcess>(std::vector<std::string>{"vsftpd", box.File("vsftpd.conf")},
                                               box.File("vsftpd.log"));
}

// Each server gets its own sandbox and a folder holding the same awkward names: blanks, a
// directory with an arrow in its name, two links and a FIFO.
TEST(ParseDirLive, ListingsFromRealServers) {
  const TLiveServer servers[] = {{"pyftpdlib", StartPyftpdlib}, {"vsftpd", StartVsftpd}};
  for (const auto& server : servers) {
    SCOPED_TRACE(server.name);
    test::TSandbox box;
    const std::string root = box.File("root");
    box.Write("root/report.txt", "0123456789");
    box.Write("root/name with  two  spaces.txt", "yy");
    box.Write("root/trailing  ", "x");
    box.Write("root/Neuer Ordner/inner.txt", "i");
    box.Write("root/b.txt", "bbbbb");
    box.Write("root/ leading blank.txt", "lb");
    fs::create_directory(root + "/folder -> arrow");
    // The link's target "b.txt" is 5 bytes long, so its listed size is expected to be 5.
    fs::create_symlink("b.txt", root + "/a.txt");
    fs::create_symlink("/var/www", root + "/www");
    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);

    // A fresh free port per server, so the two runs cannot collide.
    const int port = test::FreeTcpPort();
    auto peer = server.start(box, root, port);
    ASSERT_TRUE(test::WaitForTcpPort(port)) << server.name << " did not start (is it installed?)";

    const std::string listing = box.File("ftpdir.txt");
    // A URL ending in "/" makes curl ask for a directory listing, and -o writes the server's reply
    // to the listing file; --max-time bounds a stalled server.
    ASSERT_EQ(test::RunCommand("curl -s --max-time 20 -o '" + listing +
                               "' ftp://127.0.0.1:" + std::to_string(port) + "/"),
              0);
    TStringGrid grid;
    SetupListingGrid(grid);
    std::vector<std::string> dirs;
    ASSERT_TRUE(ParseDir(listing, "/", grid, dirs));
    EXPECT_FALSE(fs::exists(listing));

    // Keyed by name, so the order in which a server lists the entries does not matter.
    std::map<std::string, std::string> got;  // name -> size column
    for (int r = 1; r < grid.RowCount(); ++r) {
      got[grid.Cell(0, r)] = grid.Cell(1, r);
      // Folders have no date; every other row must have a date of exactly three blank-separated
      // parts.
      if (grid.Cells(1, r) != "<DIR>") {
        // "Mon DD HH:MM" or "Mon DD YYYY": three parts.
        const std::string date = grid.Cell(2, r);
        EXPECT_EQ(std::count(date.begin(), date.end(), ' '), 2) << date;
      }
    }
    // ".." comes from ParseDir itself; "www" has no dot in its name, so the link is shown as a
    // folder, while "a.txt -> b.txt" stays a file.
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"..", "<DIR>"},
                                                       {" leading blank.txt", "2"},
                                                       {"folder -> arrow", "<DIR>"},
                                                       {"Neuer Ordner", "<DIR>"},
                                                       {"a.txt -> b.txt", "5"},
                                                       {"b.txt", "5"},
                                                       {"name with  two  spaces.txt", "2"},
                                                       {"pipe", "0"},
                                                       {"report.txt", "10"},
                                                       {"trailing  ", "1"},
                                                       {"www", "<DIR>"}}));
    // Sorted because the servers may list the folders in different orders; byte order puts "Neuer
    // Ordner" before "folder -> arrow".
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ(dirs, (std::vector<std::string>{"..", "Neuer Ordner", "folder -> arrow", "www"}));
  }
}

}  // namespace
}  // namespace talvik
