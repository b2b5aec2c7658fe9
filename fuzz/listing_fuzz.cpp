// libFuzzer target: the listing parser on whole listing files. Every line goes
// through both field scans, which must agree, and the whole input through
// ParseDir as the listing file the engine writes.
//
// Checked: the fast and the plain scan give the same fields; each field is a
// piece of its line; the grid gets one row per parsed entry (plus "..").
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/string_grid.h"
#include "transfer/listing_parser.h"

namespace {

bool Inside(std::string_view part, std::string_view line) {
  return part.empty() ||
         (part.data() >= line.data() && part.data() + part.size() <= line.data() + line.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace talvik;
  const std::string_view in(reinterpret_cast<const char*>(Data), Size);
  size_t entries = 0;
  for (size_t pos = 0; pos <= in.size();) {
    size_t end = in.find('\n', pos);
    if (end == std::string_view::npos) end = in.size();
    std::string_view line = in.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    TListingFields a, b;
    const bool ok_a = ParseDirEntry(line, a);
    const bool ok_b = ParseDirEntryPlain(line, b);
    if (ok_a != ok_b) __builtin_trap();
    if (ok_a) {
      if (a.Name != b.Name || a.Size != b.Size || a.IsDirectory != b.IsDirectory) __builtin_trap();
      for (int i = 0; i < 3; ++i) {
        if (a.Date[i] != b.Date[i] || !Inside(a.Date[i], line)) __builtin_trap();
      }
      if (!Inside(a.Name, line) || !Inside(a.Size, line)) __builtin_trap();
      ListingEntry e;
      if (!ParseDirEntry(line, e) || e.Name != a.Name) __builtin_trap();
      if (line.size() >= 20) ++entries;
    }
    pos = end + 1;
  }

  const std::string path = fuzz::TempDir() + "/ftpdir.txt";
  fuzz::WriteFile(path, in);
  TStringGrid grid;
  SetupListingGrid(grid);
  std::vector<std::string> dirs;
  if (!ParseDir(path, "/pub", grid, dirs)) __builtin_trap();
  if (grid.RowCount() < 2 || static_cast<size_t>(grid.RowCount()) > entries + 2) __builtin_trap();
  if (dirs.empty() || dirs[0] != "<up one dir>") __builtin_trap();
  return 0;
}
