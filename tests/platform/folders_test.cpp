/*
 * Checks how TFolders picks and makes the program's folders from the environment: XDG variables
 * with home-based fallbacks, a private temporary folder per run that copies share and that goes
 * with the last copy, explicit folders that are made but kept, and the slash helpers. TEnvOverride
 * sets HOME, the XDG variables and TMPDIR for one test and restores them in its destructor, so
 * each test sees only what it set. ModeOf reads back the permission bits the code under test gave
 * each folder.
 */
#include "platform/folders.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "support/test_util.h"

namespace talvik {
namespace {

using test::TSandbox;

// Returns -1 when stat fails, so a missing folder never matches an expected mode; the 07777 mask
// keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Sets environment variables for one test and puts the old values back.
class TEnvOverride {
 public:
  void Set(const char* name, const char* value) {
    // Only the first Set of a name records its old value, so XDG_CONFIG_HOME set and later unset
    // in one test is still restored to what it was before the test.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // nullopt marks a variable that was absent, so the destructor unsets it instead of setting
      // it to an empty string.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~TEnvOverride() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Folders, FollowTheXdgVariablesAndTheirDefaults) {
  TSandbox box;
  TEnvOverride env;
  env.Set("HOME", box.File("home").c_str());
  env.Set("XDG_CONFIG_HOME", box.File("cfg").c_str());
  // The trailing slash still yields data/talvik, with no doubled slash.
  env.Set("XDG_DATA_HOME", box.File("data/").c_str());
  TFolders f = TFolders::FromEnvironment();
  EXPECT_EQ(f.Home(), box.File("home"));
  EXPECT_EQ(f.Config(), box.File("cfg/talvik"));
  EXPECT_EQ(f.Data(), box.File("data/talvik"));
  // Made on demand, every new level with mode 0700.
  EXPECT_EQ(ModeOf(box.File("cfg")), 0700);
  EXPECT_EQ(ModeOf(box.File("cfg/talvik")), 0700);
  EXPECT_EQ(ModeOf(box.File("data/talvik")), 0700);

  // Unset or relative values fall back to the home folder.
  env.Set("XDG_CONFIG_HOME", nullptr);
  // A relative value is treated like an unset one and falls back to home/.local/share.
  env.Set("XDG_DATA_HOME", "relative/data");
  TFolders g = TFolders::FromEnvironment();
  EXPECT_EQ(g.Config(), box.File("home/.config/talvik"));
  EXPECT_EQ(g.Data(), box.File("home/.local/share/talvik"));
}

TEST(Folders, TheTemporaryFolderIsPrivatePerRunAndGoesWithTheLastCopy) {
  TSandbox box;
  TEnvOverride env;
  std::filesystem::create_directory(box.File("run"));
  env.Set("XDG_RUNTIME_DIR", box.File("run").c_str());
  std::string temp;
  {
    TFolders a = TFolders::FromEnvironment();
    TFolders b = a;  // copies share the one folder
    temp = a.Temp();
    EXPECT_EQ(b.Temp(), temp);
    EXPECT_EQ(temp.rfind(box.File("run/talvik-"), 0), 0u) << temp;
    EXPECT_EQ(ModeOf(temp), 0700);
    TFolders other = TFolders::FromEnvironment();
    EXPECT_NE(other.Temp(), temp);  // never a fixed name
    std::filesystem::create_directories(temp + "/view");
    { TFolders c = a; }
    EXPECT_TRUE(std::filesystem::exists(temp + "/view"));
  }
  // Once the last copy is gone, the whole folder is removed.
  EXPECT_FALSE(std::filesystem::exists(temp));

  // A runtime folder that does not exist, with TMPDIR unset, leads to a folder under /tmp.
  env.Set("XDG_RUNTIME_DIR", box.File("no-such-folder").c_str());
  env.Set("TMPDIR", nullptr);
  TFolders fallback = TFolders::FromEnvironment();
  EXPECT_EQ(fallback.Temp().rfind("/tmp/talvik-", 0), 0u) << fallback.Temp();
  EXPECT_EQ(ModeOf(fallback.Temp()), 0700);
}

// When no private folder can be made in the system's temporary folder, the run
// never takes a fixed name there: it makes one under the user's cache folder,
// and when that fails too, asking for the folder is an error.
TEST(Folders, NoFixedNameWhenTheTemporaryFolderIsUnusable) {
  TSandbox box;
  TEnvOverride env;
  env.Set("XDG_RUNTIME_DIR", nullptr);
  // TMPDIR points at a regular file, so no folder can be made below it and the cache folder must
  // be used.
  box.Write("tmp-is-a-file", "x");  // mkdtemp fails below it
  env.Set("TMPDIR", box.File("tmp-is-a-file").c_str());
  env.Set("XDG_CACHE_HOME", box.File("cache").c_str());
  std::string temp;
  {
    TFolders f = TFolders::FromEnvironment();
    temp = f.Temp();
    EXPECT_EQ(temp.rfind(box.File("cache/talvik/talvik-"), 0), 0u) << temp;
    EXPECT_EQ(ModeOf(temp), 0700);
    EXPECT_EQ(ModeOf(box.File("cache/talvik")), 0700);
    EXPECT_NE(TFolders::FromEnvironment().Temp(), temp);
  }
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_FALSE(std::filesystem::exists(box.File("tmp-is-a-file/talvik-unavailable")));

  // With the cache folder below the same file, no place is left, so asking for Temp() throws.
  env.Set("XDG_CACHE_HOME", box.File("tmp-is-a-file/cache").c_str());
  TFolders none = TFolders::FromEnvironment();
  EXPECT_THROW(none.Temp(), std::runtime_error);
}

TEST(Folders, ExplicitFoldersAreMadeButNeverRemoved) {
  TSandbox box;
  {
    TFolders f(box.File("c/"), box.File("d"), box.File("t"), box.Path());
    EXPECT_EQ(f.Config(), box.File("c"));
    EXPECT_EQ(f.Temp(), box.File("t"));
    EXPECT_EQ(ModeOf(box.File("t")), 0700);
  }
  // An explicit temporary folder outlives its TFolders, unlike one made from the environment.
  EXPECT_TRUE(std::filesystem::exists(box.File("t")));
  EXPECT_EQ(TFolders::Join("/a/", "b"), "/a/b");
  EXPECT_EQ(TFolders::Join("/a", "b"), "/a/b");
  box.Write("file", "x");
  // MakeFolders reports false when part of the path is a regular file.
  EXPECT_FALSE(TFolders::MakeFolders(box.File("file/sub")));
}

TEST(Folders, TrailingSlashes) {
  EXPECT_EQ(TFolders::WithTrailingSlash(""), "/");
  EXPECT_EQ(TFolders::WithTrailingSlash("/"), "/");
  EXPECT_EQ(TFolders::WithTrailingSlash("/a"), "/a/");
  EXPECT_EQ(TFolders::WithTrailingSlash("/a/"), "/a/");
  EXPECT_EQ(TFolders::WithoutTrailingSlash("/"), "/");
  // Every repeated trailing slash is stripped, but the root stays "/".
  EXPECT_EQ(TFolders::WithoutTrailingSlash("//"), "/");
  EXPECT_EQ(TFolders::WithoutTrailingSlash("/a//"), "/a");
  EXPECT_EQ(TFolders::WithoutTrailingSlash("a"), "a");
  EXPECT_EQ(TFolders::WithoutTrailingSlash(""), "");
}

}  // namespace
}  // namespace talvik
