#include "transfer/listing_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvik {

namespace {

inline char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline size_t SkipField(std::string_view s, size_t i) {
  while (i < s.size() && s[i] != ' ') ++i;
  return i;
}

inline size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The name stands one blank after the time or year field and runs to the end of
// the line, blanks included: " leading blank.txt" keeps its first blank. A rest
// of blanks only is no name.
inline bool TakeName(std::string_view s, size_t date_end, TListingFields& f) {
  if (date_end + 1 >= s.size() || s[date_end] != ' ') return false;
  f.Name = s.substr(date_end + 1);
  return f.Name.find_first_not_of(' ') != std::string_view::npos;
}

// Tells links to folders and trims a folder link's target, the last steps of
// both scans. Only a link row carries a target: a folder or file whose own name
// holds " -> " keeps it.
inline void FinishEntry(char kind, TListingFields& f) {
  if (kind != 'l') return;
  if (f.Name.find('.') == std::string_view::npos) f.IsDirectory = true;
  if (f.IsDirectory && f.Name.size() > 4) {
    const size_t arrow = f.Name.find(" ->", 1);
    if (arrow != std::string_view::npos) f.Name = f.Name.substr(0, arrow);
  }
}

#if defined(__SSE2__)
// Bit i set where byte i of the 64 bytes at p is a blank.
inline uint64_t BlankMask(const char* p) {
  const __m128i blank = _mm_set1_epi8(' ');
  uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, blank))))
         << (16 * k);
  }
  return m;
}

// The field scan on the first 64 bytes at once: the blanks of the line as a bit
// mask, the field starts where a non-blank follows a blank. Returns false when
// the plain scan must decide (fewer than nine fields in the window, a line that
// starts with a blank, a device's "major, minor" size).
inline bool ParseDirEntryWide(std::string_view s, TListingFields& f) {
  const size_t n = s.size();
  if (n == 0 || s[0] == ' ') return false;
  uint64_t blanks;
  uint64_t valid = ~uint64_t{0};
  if (n >= 64) {
    blanks = BlankMask(s.data());
  } else {
    alignas(16) char pad[64] = {};
    std::memcpy(pad, s.data(), n);
    blanks = BlankMask(pad);
    valid = (uint64_t{1} << n) - 1;
  }
  const uint64_t text = ~blanks & valid;
  uint64_t starts = text & ~(text << 1);
  int pos[9];
  for (int& p : pos) {
    if (starts == 0) return false;
    p = __builtin_ctzll(starts);
    starts &= starts - 1;
  }
  auto field_end = [blanks](int start) { return __builtin_ctzll(blanks & (~uint64_t{0} << start)); };
  const int size_end = field_end(pos[4]);
  if (s[static_cast<size_t>(size_end - 1)] == ',') return false;
  const char kind = LowerAscii(s[0]);
  f.IsDirectory = kind == 'd';
  f.Size = s.substr(static_cast<size_t>(pos[4]), static_cast<size_t>(size_end - pos[4]));
  for (int k = 0; k < 3; ++k) {
    const int start = pos[5 + k];
    f.Date[k] = s.substr(static_cast<size_t>(start), static_cast<size_t>(field_end(start) - start));
  }
  if (!TakeName(s, static_cast<size_t>(field_end(pos[7])), f)) return false;
  FinishEntry(kind, f);
  return true;
}
#endif

// Collects the rows of one listing into the grid and the folder list.
class TListingSink {
 public:
  TListingSink(TStringGrid& grid, std::vector<std::string>& dirs) : grid_(grid), dirs_(dirs) {}

  void Line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 20 || line.size() > kMaxListingLine) return;
#if defined(__SSE2__)
    if (!ParseDirEntryWide(line, fields_) && !ParseDirEntryPlain(line, fields_)) return;
#else
    if (!ParseDirEntryPlain(line, fields_)) return;
#endif
    if (fields_.IsDirectory) {
      grid_.AppendRow({fields_.Name, kDirMark, {}});
      dirs_.emplace_back(fields_.Name);
      return;
    }
    // The date is joined in a small buffer, so the cell is built in one go.
    const auto& d = fields_.Date;
    const size_t date_len = d[0].size() + d[1].size() + d[2].size() + 2;
    if (date_len <= sizeof date_buf_) {
      // The parts are a few bytes each: a byte loop beats three calls to memmove.
      char* p = date_buf_;
      for (int k = 0; k < 3; ++k) {
        if (k > 0) *p++ = ' ';
        for (char c : d[k]) *p++ = c;
      }
      grid_.AppendRow({fields_.Name, fields_.Size, std::string_view(date_buf_, date_len)});
    } else {
      std::string date;
      date.reserve(date_len);
      date.append(d[0]).append(1, ' ').append(d[1]).append(1, ' ').append(d[2]);
      grid_.AppendRow({fields_.Name, fields_.Size, date});
    }
  }

 private:
  TStringGrid& grid_;
  std::vector<std::string>& dirs_;
  TListingFields fields_;
  char date_buf_[64];
};

// Reads the open file in large blocks and hands every line to the sink. A line
// that grows past kMaxListingLine is dropped as it is read, so memory stays
// bounded whatever the file holds.
void ReadLines(int fd, TListingSink& sink) {
  constexpr size_t kBlock = 256u << 10;  // stays in the cache while its lines are parsed
  std::unique_ptr<char[]> buf(new char[kBlock]);
  std::string carry;
  bool overlong = false;  // the line being carried is already too long
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* p = buf.get();
    const char* const end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!nl) {
        if (!overlong) {
          carry.append(p, end);
          if (carry.size() > kMaxListingLine + 1) {
            overlong = true;
            std::string().swap(carry);
          }
        }
        break;
      }
      if (overlong) {
        overlong = false;
      } else if (!carry.empty()) {
        carry.append(p, nl);
        sink.Line(carry);
        carry.clear();
      } else {
        sink.Line(std::string_view(p, static_cast<size_t>(nl - p)));
      }
      p = nl + 1;
    }
  }
  if (!overlong && !carry.empty()) sink.Line(carry);
}

}  // namespace

bool ParseDirEntryPlain(std::string_view s, TListingFields& f) {
  const size_t n = s.size();
  if (n == 0) return false;
  const char kind = LowerAscii(s[0]);
  f.IsDirectory = kind == 'd';

  // Permissions, link count, owner, group.
  size_t i = 0;
  for (int k = 0; k < 4; ++k) {
    i = SkipBlanks(s, SkipField(s, i));
    if (i >= n) return false;
  }

  size_t start = i;
  i = SkipField(s, i);
  f.Size = s.substr(start, i - start);
  i = SkipBlanks(s, i);
  if (i >= n) return false;
  // Device entries list "major, minor" where the size stands; keep both as the size.
  if (f.Size.size() > 1 && f.Size.back() == ',') {
    const size_t minor_end = SkipField(s, i);
    if (AllDigits(s.substr(i, minor_end - i))) {
      f.Size = s.substr(start, minor_end - start);
      i = SkipBlanks(s, minor_end);
      if (i >= n) return false;
    }
  }

  for (int k = 0; k < 3; ++k) {
    start = i;
    i = SkipField(s, i);
    f.Date[k] = s.substr(start, i - start);
    if (k == 2) break;
    i = SkipBlanks(s, i);
    if (i >= n) return false;
  }

  if (!TakeName(s, i, f)) return false;
  FinishEntry(kind, f);
  return true;
}

bool ParseDirEntry(std::string_view s, TListingFields& f) {
#if defined(__SSE2__)
  if (ParseDirEntryWide(s, f)) return true;
#endif
  return ParseDirEntryPlain(s, f);
}

bool ParseDirEntry(std::string_view line, ListingEntry& entry) {
  TListingFields f;
  if (!ParseDirEntry(line, f)) return false;
  entry.Name.assign(f.Name);
  entry.Size.assign(f.Size);
  entry.Date.assign(f.Date[0]).append(1, ' ').append(f.Date[1]).append(1, ' ').append(f.Date[2]);
  entry.IsDirectory = f.IsDirectory;
  return true;
}

void SetupListingGrid(TStringGrid& grid) {
  grid.BeginUpdate();
  grid.SetColCount(3);
  grid.SetRowCount(2);
  grid.SetFixedRows(1);
  grid.SetColWidths({100, 64, 80});
  grid.SetCell(0, 0, kGridHeaderName);
  grid.SetCell(1, 0, kGridHeaderSize);
  grid.SetCell(2, 0, kGridHeaderDate);
  grid.EndUpdate();
}

bool ParseDir(const std::string& listing_path, std::string_view remote_dir, TStringGrid& grid,
              std::vector<std::string>& remote_dir_list) {
  remote_dir_list.clear();
  if (remote_dir != "/") remote_dir_list.emplace_back(kUpOneDir);

  // One notification for the whole refill, whichever way this returns.
  struct TUpdate {
    TStringGrid& g;
    explicit TUpdate(TStringGrid& grid_) : g(grid_) { g.BeginUpdate(); }
    ~TUpdate() {
      g.SetFixedRows(1);
      g.EndUpdate();
    }
  } update(grid);
  if (grid.ColCount() < 3) grid.SetColCount(3);
  grid.SetRowCount(1);

  // O_NONBLOCK: a FIFO planted under the listing's name must not block the open.
  const int fd = ::open(listing_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }

  // Room for the rows a listing of this size usually holds (lines run 50 to
  // 80 bytes), so the columns rarely move while they grow.
  const auto expected_rows = static_cast<size_t>(st.st_size / 40);
  // The text of a column never exceeds the file; the room is only address
  // space until it is written.
  grid.ReserveRows(1 + std::min<size_t>(expected_rows, size_t{1} << 22),
                   std::min<size_t>(static_cast<size_t>(st.st_size), size_t{1} << 28));

  // Folders are usually a small part of a listing; room for a quarter of the
  // rows spares the list most of its moves.
  remote_dir_list.reserve(remote_dir_list.size() + 2 + std::min<size_t>(expected_rows, size_t{1} << 22) / 4);
  remote_dir_list.emplace_back("..");
  grid.AppendRow({"..", kDirMark, ""});

  TListingSink sink(grid, remote_dir_list);
  ReadLines(fd, sink);
  ::close(fd);
  ::unlink(listing_path.c_str());
  return true;
}

}  // namespace talvik
