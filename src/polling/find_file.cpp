/*
 * Lists a local folder, or its whole subtree, into the parallel Files and Sizes lists, and turns
 * list items back into paths. Execute resets the results of the last run, calls the hooks, and
 * picks SearchFolder or SearchTree. SearchTree keeps a queue of folders; for each one it queues
 * the subfolders it finds, then lets SearchFolder filter and record that folder's entries.
 * Aborted, which OnNewPath sets, is checked after each folder, so setting it stops the walk.
 */
#include "polling/find_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "platform/folders.h"

namespace talvik {

namespace {

// Each constant is bit 1 << option, the same layout TAttrOptions::Mask returns, so a test such as
// mask & kMaskHidden reads one attribute.
constexpr int kMaskHidden = 1 << ffHidden;
constexpr int kMaskSystem = 1 << ffSystem;
constexpr int kMaskDirectory = 1 << ffDirectory;

bool IsDotOrDotDot(const char* name) {
  // Only "." and ".." match; a name such as "..a" does not.
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Closes a DIR* when leaving the scope.
class TDirHandle {
 public:
  // When opendir fails, for example because the folder is missing or unreadable, dir_ is null;
  // callers check Get() and then skip the folder.
  explicit TDirHandle(const std::string& path) : dir_(::opendir(path.c_str())) {}
  ~TDirHandle() {
    if (dir_) ::closedir(dir_);
  }
  TDirHandle(const TDirHandle&) = delete;
  TDirHandle& operator=(const TDirHandle&) = delete;
  DIR* Get() const { return dir_; }

 private:
  DIR* dir_;
};

}  // namespace

void TFindFile::Execute() {
  const int mask = Attributes.Mask();
  // Results and counters are reset before BeforeExecute runs. With an empty Directory nothing is
  // searched, but both hooks still run.
  Sizes.clear();
  Files.clear();
  TotalSize = 0;
  DirCount = 0;
  FileCount = 0;
  Aborted = false;
  if (BeforeExecute) BeforeExecute(*this);
  if (!Directory.empty()) {
    if (Recurse)
      SearchTree(mask);
    else
      SearchFolder(Directory, mask);
  }
  if (AfterExecute) AfterExecute(*this);
}

void TFindFile::SearchFolder(const std::string& folder, int mask) {
  const std::string path = TFolders::WithTrailingSlash(folder);
  if (OnNewPath) OnNewPath(*this, path, Aborted);
  if (Aborted) return;

  TDirHandle dir(path);
  if (!dir.Get()) return;
  const int dfd = ::dirfd(dir.Get());
  // For these two filters the fnmatch call is skipped, because they accept every name.
  const bool match_all = Filter == "*.*" || Filter == "*";
  while (const dirent* e = ::readdir(dir.Get())) {
    const char* name = e->d_name;
    if (IsDotOrDotDot(name)) continue;
    if (!match_all && ::fnmatch(Filter.c_str(), name, 0) != 0) continue;

    struct stat st {};
    bool is_dir = false;
    bool is_system = false;
    // stat follows symbolic links, so a link to a folder counts as a folder. If stat fails, lstat
    // shows whether the entry is a broken link or is gone.
    if (::fstatat(dfd, name, &st, 0) == 0) {
      is_dir = S_ISDIR(st.st_mode);
      is_system = !is_dir && !S_ISREG(st.st_mode);
    } else if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      is_system = true;  // a link to nowhere, or one we may not follow
    } else {
      continue;  // vanished while we were looking
    }
    // Hidden status comes from a leading dot in the name alone. A folder is dropped without
    // ffDirectory even if it is also hidden.
    if ((name[0] == '.' && !(mask & kMaskHidden)) || (is_system && !(mask & kMaskSystem)) ||
        (is_dir && !(mask & kMaskDirectory)))
      continue;

    if (is_dir) {
      ++DirCount;
      Files.push_back(ListMode ? "***" + path + name + "^0" : path + name);
      Sizes.emplace_back("0");
    } else {
      const int64_t size = st.st_size;
      ++FileCount;
      TotalSize += size;
      std::string size_text = std::to_string(size);
      Files.push_back(ListMode ? path + name + "^" + size_text : path + name);
      Sizes.push_back(std::move(size_text));
    }
  }
}

void TFindFile::SearchTree(int mask) {
  std::deque<std::string> work{TFolders::WithTrailingSlash(Directory)};
  while (!work.empty()) {
    const std::string path = work.front();
    {
      TDirHandle dir(path);
      if (dir.Get()) {
        const int dfd = ::dirfd(dir.Get());
        while (const dirent* e = ::readdir(dir.Get())) {
          if (IsDotOrDotDot(e->d_name)) continue;
          // d_type describes the entry itself, so a link to a folder reads DT_LNK and the walk
          // never descends through it. DT_UNKNOWN is resolved with lstat for the same reason.
          bool is_dir = e->d_type == DT_DIR;
          if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
          }
          if (is_dir) work.push_back(path + e->d_name + "/");
        }
      }
    }
    // The handle is closed in the block above before SearchFolder opens the same folder again.
    // Subfolders are queued first, but their entries come after this folder's.
    SearchFolder(path, mask);
    work.pop_front();
    if (Aborted) break;
  }
}

std::string LocalItemPath(std::string_view item) {
  if (item.starts_with("***")) {
    item.remove_prefix(3);
    if (item.ends_with("^0")) item.remove_suffix(2);
    return std::string(item);
  }
  const size_t caret = item.rfind('^');
  if (caret == std::string_view::npos) return {};
  return std::string(item.substr(0, caret));
}

}  // namespace talvik
