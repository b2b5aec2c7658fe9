// Parser of server folder listings (the answer to LIST in the Unix long-listing
// layout: permissions, links, owner, group, size, month, day, time or year, name).
//
// ParseDir reads the listing file the FTP engine wrote, fills the server grid
// (three columns "Dateiname", "Größe", "Datum" under one header row) and the
// hidden list of folder names used for change-folder, and deletes the file.
// Rows keep the order the server sent them in; nothing is sorted.
//
// Names are reported exactly as the server wrote them (inner and trailing
// blanks kept, no character set conversion). A name may therefore hold "/",
// "..", control characters or anything else: whoever turns a name into a local
// path has to refuse such names; nothing here interprets them.
//
// Lines are ended by LF; one CR before the LF is dropped. Lines shorter than 20
// bytes (the "total N" line, blank lines) and lines that do not hold nine
// blank-separated fields (DOS-style listings, junk) produce no row. Lines
// longer than kMaxListingLine bytes are dropped too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/controls.h"
#include "platform/string_grid.h"

namespace talvik {

// The file name of the listing inside the program's temporary folder.
inline constexpr std::string_view kListingFileName = "ftpdir.txt";
// Texts of the server grid.
inline constexpr std::string_view kGridHeaderName = "Dateiname";
inline constexpr std::string_view kGridHeaderSize = "Größe";
inline constexpr std::string_view kGridHeaderDate = "Datum";
inline constexpr std::string_view kDirMark = "<DIR>";
inline constexpr std::string_view kUpOneDir = "<up one dir>";
// Longest listing line that is still parsed; longer ones are skipped.
inline constexpr size_t kMaxListingLine = 16u << 20;

// One parsed listing line.
struct ListingEntry {
  std::string Name;  // as the server wrote it, blanks kept
  std::string Size;  // the fifth field as written ("1, 3" for a device's major, minor)
  std::string Date;  // fields six to eight joined by single blanks: "Jan 1 12:00", "Mar 14 2001"
  bool IsDirectory = false;
};

// The same as views into the line, for callers that avoid copies.
struct TListingFields {
  std::string_view Name;
  std::string_view Size;
  std::string_view Date[3];
  bool IsDirectory = false;
};

// Cuts one line into its fields. Returns false, leaving `entry` unspecified,
// when the line ends before the name field starts; never reads past the line.
// Only the blank separates fields (a tab is part of a field).
// Symbolic links: a link whose text holds no "." counts as a folder; a folder
// name is cut before its first " -> " (so "www -> /var/www" becomes "www").
bool ParseDirEntry(std::string_view line, TListingFields& entry);
// The same by the plain byte-by-byte field scan (ParseDirEntry takes a faster
// path where it can; both give the same result for every line).
bool ParseDirEntryPlain(std::string_view line, TListingFields& entry);
bool ParseDirEntry(std::string_view line, ListingEntry& entry);

// Sets a grid up as the server grid: three columns of widths 100, 64 and 80,
// two rows, one fixed header row with the header texts.
void SetupListingGrid(TStringGrid& grid);

// Refills `grid` and `remote_dir_list` from the listing file at `listing_path`
// and deletes the file afterwards.
//  - remote_dir_list gets "<up one dir>" unless remote_dir is exactly "/", then
//    ".." when the file exists, then every folder name in listing order;
//  - the grid keeps its header row and gets the row "..", "<DIR>", "" when the
//    file exists, then one row per entry: folders as name, "<DIR>", "", files
//    as name, size, date.
// A missing listing file (or one that is not a regular file) leaves the grid
// with its header row only. The grid's listeners hear of the refill once. Read errors end the listing early.
// Returns true when a listing file was read.
bool ParseDir(const std::string& listing_path, std::string_view remote_dir, TStringGrid& grid,
              std::vector<std::string>& remote_dir_list);

}  // namespace talvik
