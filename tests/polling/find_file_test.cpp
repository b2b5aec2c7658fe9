// File search: the worked tree example, list mode, attribute masks on Linux,
// breadth-first order, abort, and the local list item format.
#include "polling/find_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <type_traits>

#include "support/test_util.h"

namespace talvik {
namespace {

namespace fs = std::filesystem;
using Set = std::multiset<std::string>;

// Tfindfileb and TFindFile must stay one and the same type.
static_assert(std::is_same_v<Tfindfileb, TFindFile>);

// A multiset compares results regardless of enumeration order within a folder, yet still counts
// duplicates.
Set AsSet(const std::vector<std::string>& v) {
  return Set(v.begin(), v.end());
}

// The folder "p" with "a.txt" (10 bytes) and "s/b.txt" (5 bytes).
class FindFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box.Write("p/a.txt", "0123456789");
    box.Write("p/s/b.txt", "abcde");
    p = box.File("p");
  }
  test::TSandbox box;
  std::string p;
  TFindFile ff;
};

TEST_F(FindFileTest, DefaultsAndTreeWithFolders) {
  // The default attributes give a mask of 1+2+4+32 = 39, which leaves out folders.
  EXPECT_EQ(ff.Filter, "*.*");
  EXPECT_EQ(ff.Attributes, (TAttrOptions{ffReadOnly, ffHidden, ffSystem, ffArchive}));
  EXPECT_EQ(ff.Attributes.Mask(), 1 + 2 + 4 + 32);
  EXPECT_FALSE(ff.Recurse);
  EXPECT_FALSE(ff.ListMode);

  // With or without a trailing slash, the paths come out with one slash between folder and name.
  for (const std::string& dir : {p, p + "/"}) {
    SCOPED_TRACE(dir);
    ff.Directory = dir;
    ff.Recurse = true;
    ff.Attributes.Include(ffDirectory);
    ff.Execute();
    ASSERT_EQ(ff.Files.size(), 3u);
    ASSERT_EQ(ff.Sizes.size(), 3u);
    // The folder's own entries (in enumeration order) come before the subfolder's.
    EXPECT_EQ(AsSet({ff.Files[0], ff.Files[1]}), (Set{p + "/a.txt", p + "/s"}));
    EXPECT_EQ(ff.Files[2], p + "/s/b.txt");
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(ff.Sizes[i], ff.Files[i].ends_with("a.txt")   ? "10"
                             : ff.Files[i].ends_with("b.txt") ? "5"
                                                              : "0");
    // Folders are listed with size "0" and counted apart: 2 files of 10 and 5 bytes give TotalSize
    // 15.
    EXPECT_EQ(ff.FileCount, 2);
    EXPECT_EQ(ff.DirCount, 1);
    EXPECT_EQ(ff.TotalSize, 15);
  }
}

TEST_F(FindFileTest, ListModeItems) {
  ff.Directory = p;
  ff.ListMode = true;
  ff.Attributes.Include(ffDirectory);
  ff.Execute();
  // A list item is "path^size"; folder items also start with "***".
  EXPECT_EQ(AsSet(ff.Files), (Set{p + "/a.txt^10", "***" + p + "/s^0"}));
  EXPECT_EQ(AsSet(ff.Sizes), (Set{"10", "0"}));
  for (const auto& item : ff.Files) {
    const std::string path = LocalItemPath(item);
    EXPECT_TRUE(path == p + "/a.txt" || path == p + "/s") << item;
  }
}

// An empty Directory clears the earlier results and fires BeforeExecute and AfterExecute but never
// OnNewPath.
TEST_F(FindFileTest, EmptyDirectoryOnlyClearsAndFiresEvents) {
  ff.Files = {"old"};
  ff.Sizes = {"1"};
  std::vector<std::string> events;
  ff.BeforeExecute = [&](TFindFile&) { events.push_back("before"); };
  ff.AfterExecute = [&](TFindFile&) { events.push_back("after"); };
  ff.OnNewPath = [&](TFindFile&, const std::string& path, bool&) { events.push_back(path); };
  ff.Execute();
  EXPECT_TRUE(ff.Files.empty());
  EXPECT_TRUE(ff.Sizes.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"before", "after"}));

  // A folder that is not there: no entries, no complaint.
  events.clear();
  ff.Directory = box.File("missing");
  ff.Recurse = true;
  ff.Execute();
  EXPECT_TRUE(ff.Files.empty());
  // A missing folder is still announced to OnNewPath with a trailing slash, then yields nothing.
  EXPECT_EQ(events, (std::vector<std::string>{"before", box.File("missing") + "/", "after"}));
}

// Which entries each attribute set returns on Linux.
TEST(FindFileAttributes, MaskTable) {
  test::TSandbox box;
  box.Write("d/plain.txt", "1");
  box.Write("d/.hidden", "22");
  box.Write("d/sub/x", "");
  box.Write("d/.hiddendir/x", "");
  const std::string d = box.File("d");
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  fs::create_symlink("plain.txt", d + "/link-to-file");
  fs::create_symlink("sub", d + "/link-to-dir");
  fs::create_symlink("nowhere", d + "/broken-link");
  // Mode 0444 makes plain.txt read-only; it is still returned with an empty mask.
  ASSERT_EQ(::chmod((d + "/plain.txt").c_str(), 0444), 0);  // read-only files are plain files too

  struct {
    TAttrOptions attrs;
    Set want;
  } cases[] = {
      {{}, {"plain.txt", "link-to-file"}},
      {{ffReadOnly, ffArchive, ffVolumeID}, {"plain.txt", "link-to-file"}},
      {{ffHidden}, {"plain.txt", "link-to-file", ".hidden"}},
      {{ffSystem}, {"plain.txt", "link-to-file", "fifo", "broken-link"}},
      {{ffDirectory}, {"plain.txt", "link-to-file", "sub", "link-to-dir"}},
      {{ffHidden, ffDirectory}, {"plain.txt", "link-to-file", ".hidden", "sub", "link-to-dir", ".hiddendir"}},
      {{ffReadOnly, ffHidden, ffSystem, ffVolumeID, ffDirectory, ffArchive},
       {"plain.txt", "link-to-file", ".hidden", "sub", "link-to-dir", ".hiddendir", "fifo", "broken-link"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mask " + std::to_string(c.attrs.Mask()));
    TFindFile ff;
    ff.Directory = d;
    ff.Attributes = c.attrs;
    ff.Execute();
    Set names;
    // Strips the folder and its slash, leaving the entry name.
    for (const auto& f : ff.Files) names.insert(f.substr(d.size() + 1));
    EXPECT_EQ(names, c.want);
    // Each returned entry is counted either as a file or as a folder.
    EXPECT_EQ(ff.FileCount + ff.DirCount, static_cast<int>(c.want.size()));
  }
}

TEST(FindFileFilter, PatternAppliesToEntriesNotToTheWalk) {
  test::TSandbox box;
  box.Write("t/a.txt", "1");
  box.Write("t/a.doc", "1");
  box.Write("t/noext", "1");
  box.Write("t/sub/b.txt", "1");
  box.Write("t/sub.txt/c.txt", "1");
  TFindFile ff;
  ff.Directory = box.File("t");
  ff.Recurse = true;
  ff.Attributes.Include(ffDirectory);
  ff.Filter = "*.txt";
  ff.Execute();
  const std::string t = box.File("t");
  // The filter tests entry names only: the folder "sub.txt" matches, and the walk still enters
  // "sub", which does not match.
  EXPECT_EQ(AsSet(ff.Files), (Set{t + "/a.txt", t + "/sub.txt", t + "/sub/b.txt", t + "/sub.txt/c.txt"}));

  // Here "*.*" also matches "noext", giving the five entries a.txt, a.doc, noext, sub and sub.txt.
  ff.Filter = "*.*";  // every name, with or without a dot
  ff.Recurse = false;
  ff.Execute();
  EXPECT_EQ(ff.Files.size(), 5u);
}

// Breadth first: folders are searched level by level, each folder's entries
// come as one block, and the walk goes into hidden folders but not through links.
TEST(FindFileTree, BreadthFirstOrder) {
  test::TSandbox box;
  box.Write("r/f0", "1");
  box.Write("r/x/f1", "22");
  box.Write("r/x/y/f2", "333");
  box.Write("r/x/y/z/f3", "4444");
  box.Write("r/w/f1b", "55555");
  box.Write("r/.h/f1c", "666666");
  const std::string r = box.File("r");
  // A link to the parent folder; the walk visits each real folder once, which proves links are not
  // entered.
  fs::create_symlink("..", r + "/x/loop");  // would be endless if followed

  TFindFile ff;
  ff.Directory = r;
  ff.Recurse = true;
  std::vector<std::string> visited;
  ff.OnNewPath = [&](TFindFile&, const std::string& path, bool&) { visited.push_back(path); };
  ff.Execute();

  // Depth counts the slashes after the root prefix.
  auto depth = [&](const std::string& path) { return std::count(path.begin() + r.size(), path.end(), '/'); };
  ASSERT_EQ(visited.size(), 6u);
  EXPECT_EQ(visited[0], r + "/");
  // The three first-level folders may come in any order, but all of them come before the deeper
  // "y" and "z".
  EXPECT_EQ(AsSet({visited[1], visited[2], visited[3]}), (Set{r + "/x/", r + "/w/", r + "/.h/"}));
  EXPECT_EQ(visited[4], r + "/x/y/");
  EXPECT_EQ(visited[5], r + "/x/y/z/");

  // Files appear in the order of the folders that hold them.
  std::vector<std::string> file_folders;
  for (const auto& f : ff.Files) file_folders.push_back(f.substr(0, f.rfind('/') + 1));
  std::vector<std::string> with_files;
  for (const auto& v : visited)
    if (std::find(file_folders.begin(), file_folders.end(), v) != file_folders.end()) with_files.push_back(v);
  std::vector<std::string> order;
  for (const auto& f : file_folders)
    if (order.empty() || order.back() != f) order.push_back(f);
  // Collapsing runs of equal folders must give the visited folders that hold files, in visit
  // order; a folder split into two blocks would fail here.
  EXPECT_EQ(order, with_files) << "each folder's entries must come as one block, in search order";
  // Depth never falls from one file to the next.
  for (size_t i = 1; i < ff.Files.size(); ++i) EXPECT_LE(depth(ff.Files[i - 1]), depth(ff.Files[i]));
  EXPECT_EQ(ff.FileCount, 6);  // the link "loop" is a folder and folders are not asked for
  EXPECT_EQ(ff.TotalSize, 1 + 2 + 3 + 4 + 5 + 6);
}

TEST(FindFileTree, AbortStopsBeforeTheFolderIsRead) {
  test::TSandbox box;
  box.Write("r/f0", "1");
  box.Write("r/a/f1", "1");
  box.Write("r/a/b/f2", "1");
  TFindFile ff;
  ff.Directory = box.File("r");
  ff.Recurse = true;
  int calls = 0;
  // The second OnNewPath call is for the first subfolder; aborting there leaves only the root's
  // file.
  ff.OnNewPath = [&](TFindFile&, const std::string&, bool& abort) {
    if (++calls == 2) abort = true;
  };
  ff.Execute();
  EXPECT_TRUE(ff.Aborted);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(ff.Files, (std::vector<std::string>{box.File("r/f0")}));

  // Aborting the only folder of a flat search leaves nothing; the next search starts afresh.
  ff.Recurse = false;
  // Starting at 1 makes the very first call the second, so the root folder itself is aborted.
  calls = 1;
  ff.Execute();
  EXPECT_TRUE(ff.Files.empty());
  ff.OnNewPath = nullptr;
  ff.Recurse = true;
  // Clearing the handler and searching again resets Aborted and finds all three files.
  ff.Execute();
  EXPECT_FALSE(ff.Aborted);
  EXPECT_EQ(ff.Files.size(), 3u);
}

// Sizes beyond 32 bits are reported as they are.
TEST(FindFileSizes, LargeSparseFile) {
  test::TSandbox box;
  box.Write("big/small", "12");
  const std::string big = box.File("big/huge.bin");
  box.Write("big/huge.bin", "");
  // A sparse file of 5,000,000,000 bytes is larger than 32 bits but takes no real disk space.
  fs::resize_file(big, 5'000'000'000ull);
  TFindFile ff;
  ff.Directory = box.File("big");
  ff.ListMode = true;
  ff.Execute();
  EXPECT_EQ(AsSet(ff.Files), (Set{big + "^5000000000", box.File("big/small") + "^2"}));
  // 5,000,000,000 plus 2 bytes: the total is kept in 64 bits.
  EXPECT_EQ(ff.TotalSize, 5'000'000'002ll);
}

TEST(LocalItemPath, Items) {
  struct {
    std::string item, path;
  } cases[] = {
      {"/home/u/brief.doc^2048", "/home/u/brief.doc"},
      {"***/home/u/archiv^0", "/home/u/archiv"},
      {"/home/u/a^b.txt^7", "/home/u/a^b.txt"},  // a "^" in the name stays in the path
      {"***/home/u/x^0^0", "/home/u/x^0"},
      {"..", ""},
      {"", ""},
  };
  // The path runs up to the last "^", with any leading "***" removed; "^" signs earlier in the
  // name stay. Items without "^", such as ".." or "", give an empty path.
  for (const auto& c : cases) EXPECT_EQ(LocalItemPath(c.item), c.path) << c.item;
}

}  // namespace
}  // namespace talvik
