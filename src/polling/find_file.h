// File search: lists the entries of a local folder, or of its whole subtree,
// into two parallel string lists, the paths (`Files`) and the sizes (`Sizes`).
// The search runs synchronously in Execute().
//
// Entry formats in Files (path = searched folder with a trailing "/", then the
// entry name):
//   ListMode off: file "path", folder "path"
//   ListMode on:  file "path^size", folder "***path^0"   (the local list items)
// Sizes holds the file size as decimal text, "0" for a folder.
//
// Attributes choose which entries besides plain files and symbolic links to
// them are returned, with the attribute bits mapped to Linux:
//   ffHidden    names beginning with "." (dot-files and dot-folders)
//   ffSystem    entries that are neither regular files nor folders: devices,
//               FIFOs, sockets, and symbolic links whose target is missing
//   ffDirectory folders (a symbolic link to a folder counts as a folder)
//   ffVolumeID  nothing on Linux
//   ffReadOnly, ffArchive   accepted, do not filter (every file passes)
// Filter is a shell pattern (fnmatch) matched against the entry name only, so it
// can never widen the search beyond the folder; "*.*" and "*" match every name.
//
// With Recurse the tree is searched breadth first: a folder's own entries come
// before those of its subfolders, and each level in enumeration order. The walk
// descends into every subfolder whatever Filter and Attributes say (hidden ones
// too), but never through a symbolic link, so a link loop cannot make it endless.
//
// OnNewPath runs before each folder is searched; setting Abort stops the search
// before that folder's entries are read, and no further folder is searched.
// Execute clears Aborted when it starts. A folder that does not exist or cannot
// be read yields no entries and no message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talvik {

enum TAttrOption : uint8_t { ffReadOnly, ffHidden, ffSystem, ffVolumeID, ffDirectory, ffArchive };

// A set of TAttrOption.
class TAttrOptions {
 public:
  constexpr TAttrOptions() = default;
  constexpr TAttrOptions(std::initializer_list<TAttrOption> opts) {
    for (auto o : opts) bits_ = static_cast<uint8_t>(bits_ | (1u << o));
  }
  constexpr bool Has(TAttrOption o) const { return (bits_ >> o) & 1u; }
  constexpr void Include(TAttrOption o) { bits_ = static_cast<uint8_t>(bits_ | (1u << o)); }
  constexpr void Exclude(TAttrOption o) { bits_ = static_cast<uint8_t>(bits_ & ~(1u << o)); }
  // The search mask: ffReadOnly 1, ffHidden 2, ffSystem 4, ffVolumeID 8, ffDirectory 16, ffArchive 32.
  constexpr int Mask() const { return bits_; }
  constexpr bool operator==(const TAttrOptions&) const = default;

 private:
  uint8_t bits_ = 0;
};

class TFindFile {
 public:
  using TNotifyEvent = std::function<void(TFindFile& sender)>;
  using TNewPathEvent = std::function<void(TFindFile& sender, const std::string& new_path, bool& abort)>;

  TFindFile() = default;

  // Published properties.
  bool Recurse = false;
  std::string Directory;
  std::string Filter = "*.*";
  std::vector<std::string> Files;
  std::vector<std::string> Sizes;
  TAttrOptions Attributes{ffReadOnly, ffHidden, ffSystem, ffArchive};
  TNotifyEvent BeforeExecute;
  TNotifyEvent AfterExecute;
  TNewPathEvent OnNewPath;

  // Public state of the last search.
  bool Aborted = false;
  int64_t TotalSize = 0;  // sum of the file sizes (folders count 0)
  int32_t DirCount = 0;
  int32_t FileCount = 0;
  bool ListMode = false;

  void Execute();

 private:
  void SearchFolder(const std::string& path, int mask);
  void SearchTree(int mask);
};

// The second name under which the same search is used by the local file lists.
using Tfindfileb = TFindFile;

// Turns a local list item back into its path: for "***path^0" the path, for
// "path^size" the text before the last "^" (a file name may hold "^" itself),
// for an item without "^" an empty string.
std::string LocalItemPath(std::string_view item);

}  // namespace talvik
