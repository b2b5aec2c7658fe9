/*
 * Keeps a settings file as a vector of raw text lines and edits that vector instead of a parsed
 * tree, so comments and junk lines survive a rewrite. Reads go LoadLines, FindSection, FindKey,
 * each line being re-parsed by Classify; writes load, edit the vector and hand it to SaveLines,
 * which writes a temporary file beside the target and renames it over it. Between BeginUpdate and
 * Commit, LoadLines and SaveLines work on update_lines_ instead of the file.
 */
#include "platform/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/controls.h"

namespace talvik {

namespace {

// A settings file larger than this is not one of ours: it reads as empty and is not
// rewritten (so a stray huge file is never loaded whole nor replaced).
constexpr std::uintmax_t kMaxFileSize = 64u << 20;

// Section and key names compare with A to Z folded.
bool SameName(const std::string& a, const std::string& b) {
  // The length test comes first, so names of different length never reach CompareText.
  return a.size() == b.size() && CompareText(a, b) == 0;
}

// '\n' is absent because lines are already split on it; '\r' is included so the CR of a Windows
// line end is trimmed away.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Trims within [from, to), with to clamped to the string: Trim("  a = b ", 0, 4) narrows to index
// 2..3 and yields "a".
std::string Trim(const std::string& s, size_t from = 0, size_t to = std::string::npos) {
  if (to > s.size()) to = s.size();
  while (from < to && IsBlank(s[from])) ++from;
  while (to > from && IsBlank(s[to - 1])) --to;
  return s.substr(from, to - from);
}

enum class TLineKind { Other, Section, BrokenSection, Key };

struct TLine {
  TLineKind kind = TLineKind::Other;
  std::string name;   // section or key name
  std::string value;  // key value (whole, not yet cut)
};

// Example: "  Port = 80\r" becomes Key "Port" with value "80"; "[Mail] x" becomes Section "Mail",
// with text after the "]" ignored.
TLine Classify(const std::string& raw) {
  TLine l;
  size_t b = 0;
  while (b < raw.size() && IsBlank(raw[b])) ++b;
  if (b == raw.size()) return l;
  if (raw[b] == '[') {
    size_t e = raw.find(']', b + 1);
    // A header without "]" still counts as a header (see IsHeader), so it ends the section above
    // it.
    if (e == std::string::npos) {
      l.kind = TLineKind::BrokenSection;
    } else {
      l.kind = TLineKind::Section;
      l.name = Trim(raw, b + 1, e);
    }
    return l;
  }
  // Only ";" marks a comment; a line without "=" or with an empty name before it is also kept as
  // Other.
  if (raw[b] == ';') return l;
  size_t eq = raw.find('=', b);
  if (eq == std::string::npos) return l;
  l.name = Trim(raw, b, eq);
  if (l.name.empty()) return l;
  l.kind = TLineKind::Key;
  l.value = Trim(raw, eq + 1);
  return l;
}

// Both header kinds end a section, which is what leaves keys under a damaged header in no section.
bool IsHeader(const TLine& l) {
  return l.kind == TLineKind::Section || l.kind == TLineKind::BrokenSection;
}

// The line range [begin, end) of the first section named section: begin is the header.
bool FindSection(const std::vector<std::string>& lines, const std::string& section, size_t& begin,
                 size_t& end) {
  // Only the first matching header is returned; its range runs up to the next header of either
  // kind or the end of the file.
  for (size_t i = 0; i < lines.size(); ++i) {
    TLine l = Classify(lines[i]);
    if (l.kind != TLineKind::Section || !SameName(l.name, section)) continue;
    begin = i;
    end = i + 1;
    while (end < lines.size() && !IsHeader(Classify(lines[end]))) ++end;
    return true;
  }
  return false;
}

// Index of the first line holding key in [begin + 1, end), or npos.
size_t FindKey(const std::vector<std::string>& lines, size_t begin, size_t end, const std::string& key,
               TLine* found = nullptr) {
  // Starts after the header line; the first matching key wins, so later duplicates are never read.
  for (size_t i = begin + 1; i < end; ++i) {
    TLine l = Classify(lines[i]);
    if (l.kind == TLineKind::Key && SameName(l.name, key)) {
      if (found) *found = std::move(l);
      return i;
    }
  }
  return std::string::npos;
}

// A name with outer blanks, "]" or a line break would be read back differently by Classify, so
// such names are refused.
bool ValidSectionName(const std::string& s) {
  return !s.empty() && s.find_first_of("\r\n]") == std::string::npos && Trim(s) == s;
}

// A key starting with "[" would read back as a header and one starting with ";" as a comment.
bool ValidKeyName(const std::string& k) {
  return !k.empty() && k.find_first_of("\r\n=") == std::string::npos && Trim(k) == k && k[0] != '[' &&
         k[0] != ';';
}

std::string CleanValue(const std::string& v) {
  std::string out = v;
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

}  // namespace

// Calling folders.Config() here creates the configuration folder as a side effect.
TIniFile::TIniFile(const std::string& file_name, const TFolders& folders)
    : path_(file_name.find('/') == std::string::npos ? TFolders::Join(folders.Config(), file_name)
                                                     : file_name) {}

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {}

// A second BeginUpdate is ignored; LoadLines runs before updating_ is set, so it reads the file
// rather than the empty memory copy.
void TIniFile::BeginUpdate() {
  if (updating_) return;
  update_loaded_ = LoadLines(update_lines_);
  update_dirty_ = false;
  updating_ = true;
}

bool TIniFile::Commit() {
  if (!updating_) return true;
  // updating_ is cleared before SaveLines so that SaveLines writes the file instead of the memory
  // copy.
  updating_ = false;
  std::vector<std::string> lines = std::move(update_lines_);
  update_lines_.clear();
  if (!update_loaded_) return false;
  return !update_dirty_ || SaveLines(lines);
}

bool TIniFile::LoadLines(std::vector<std::string>& lines) const {
  if (updating_) {
    lines = update_lines_;
    return update_loaded_;
  }
  lines.clear();
  std::error_code ec;
  auto size = std::filesystem::file_size(path_, ec);
  // A missing file loads as no lines and succeeds, so the first write creates it.
  if (ec) return !std::filesystem::exists(path_, ec);  // a missing file is an empty one
  if (size > kMaxFileSize) return false;
  std::ifstream f(path_, std::ios::binary);
  if (!f) return false;
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return false;
  size_t start = 0;
  // "a\n\nb\n" splits into "a", "" and "b"; the final newline adds no empty line, and SaveLines
  // restores it.
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    lines.emplace_back(all, start, nl - start);
    start = nl + 1;
  }
  return true;
}

bool TIniFile::CommitFile(const std::string& temp_path, const std::string& target) {
  return ::rename(temp_path.c_str(), target.c_str()) == 0;
}

bool TIniFile::SaveLines(const std::vector<std::string>& lines) {
  if (updating_) {
    if (!update_loaded_) return false;
    update_lines_ = lines;
    update_dirty_ = true;
    return true;
  }
  // Write through a symbolic link to the file it names, instead of replacing the link.
  std::string target = path_;
  std::error_code ec;
  // Resolving the link first makes the temporary file and the rename land beside the real file,
  // leaving the link in place.
  if (std::filesystem::is_symlink(path_, ec)) {
    auto real = std::filesystem::weakly_canonical(path_, ec);
    if (ec) return false;
    target = real.string();
  }
  std::filesystem::path tp(target);
  // The temporary file sits in the target's own folder because rename cannot move a file across
  // file systems.
  std::string dir = tp.has_parent_path() ? tp.parent_path().string() : ".";
  std::string temp_name = ".";
  // For "talvik.ini" the template becomes ".talvik.ini.XXXXXX".
  temp_name.append(tp.filename().string()).append(".XXXXXX");
  std::string tmpl = TFolders::Join(dir, temp_name);
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkstemp(buf.data());  // mode 0600
  if (fd < 0) return false;
  std::string temp_path = buf.data();

  std::string all;
  for (const auto& l : lines) {
    all += l;
    all += '\n';
  }
  // The mode is set explicitly so the result is 0600 whatever mkstemp used.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  // Writes continue after partial writes and retry on EINTR; a zero-byte write is treated as
  // failure so the loop cannot spin.
  while (ok && done < all.size()) {
    ssize_t n = ::write(fd, all.data() + done, all.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the name never points at a file whose content is not
  // yet on disk.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = CommitFile(temp_path, target);
  // On any failure the temporary file is removed and the original stays untouched.
  if (!ok) {
    ::unlink(temp_path.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself durable; a failure here is ignored because the file
  // is already replaced.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
  std::vector<std::string> lines;
  size_t b = 0, e = 0;
  TLine l;
  if (!LoadLines(lines) || !FindSection(lines, section, b, e) ||
      FindKey(lines, b, e, key, &l) == std::string::npos)
    return def;
  // Values longer than kMaxValueLength are cut on read only; the file keeps the full text.
  if (l.value.size() > kMaxValueLength) l.value.resize(kMaxValueLength);
  return l.value;
}

bool TIniFile::ParseInteger(const std::string& text, int& out) {
  // "0x" alone has size 2 and falls through to the decimal path, where the "x" fails it.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t v = 0;
    for (size_t i = 2; i < text.size(); ++i) {
      char c = text[i];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return false;
      v = v * 16 + static_cast<uint64_t>(d);
      // Checking after each digit keeps v below 2^36, so leading zeros are allowed and the
      // uint64_t never overflows.
      if (v > 0xFFFFFFFFu) return false;
    }
    // Values above 0x7FFFFFFF wrap: "0x80000000" gives -2147483648.
    out = static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(v)));  // 0xFFFFFFFF is -1
    return true;
  }
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // The bound is 2147483648 so "-2147483648" parses; "2147483648" without a sign is refused
    // below.
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  if (v > 2147483647LL) return false;
  out = static_cast<int>(v);
  return true;
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key, int def) const {
  int v;
  // The empty default fails to parse, so a missing key and a non-number both yield def.
  return ParseInteger(ReadString(section, key, ""), v) ? v : def;
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
  // A text such as "yes" is not an integer and yields def.
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

bool TIniFile::SectionExists(const std::string& section) const {
  std::vector<std::string> lines;
  size_t b, e;
  return LoadLines(lines) && FindSection(lines, section, b, e);
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
  std::vector<std::string> lines;
  size_t b, e;
  return LoadLines(lines) && FindSection(lines, section, b, e) &&
         FindKey(lines, b, e, key) != std::string::npos;
}

// Every key line is listed, so a key written twice in the section appears twice.
std::vector<std::string> TIniFile::ReadSection(const std::string& section) const {
  std::vector<std::string> lines, keys;
  size_t b, e;
  if (!LoadLines(lines) || !FindSection(lines, section, b, e)) return keys;
  for (size_t i = b + 1; i < e; ++i) {
    TLine l = Classify(lines[i]);
    if (l.kind == TLineKind::Key) keys.push_back(l.name);
  }
  return keys;
}

bool TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  if (!ValidSectionName(section) || !ValidKeyName(key)) return false;
  std::vector<std::string> lines;
  if (!LoadLines(lines)) return false;
  const std::string entry = key + "=" + CleanValue(value);
  size_t b, e;
  if (!FindSection(lines, section, b, e)) {
    // A blank line separates the new section unless the file is empty or already ends with a blank
    // line.
    if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
    lines.push_back("[" + section + "]");
    lines.push_back(entry);
    return SaveLines(lines);
  }
  TLine old;
  size_t at = FindKey(lines, b, e, key, &old);
  if (at != std::string::npos) {
    lines[at] = old.name + "=" + CleanValue(value);  // keep the key as the file spells it
  } else {
    // With lines "[S]", "a=1", "" and a next header, the new entry goes after "a=1", keeping the
    // blank line before the next section.
    size_t insert = e;  // after the section's last non-blank line
    while (insert > b + 1 && Trim(lines[insert - 1]).empty()) --insert;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert), entry);
  }
  return SaveLines(lines);
}

bool TIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
  return WriteString(section, key, std::to_string(value));
}

bool TIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  return WriteString(section, key, value ? "1" : "0");
}

bool TIniFile::DeleteKey(const std::string& section, const std::string& key) {
  std::vector<std::string> lines;
  size_t b, e;
  if (!LoadLines(lines)) return false;
  // A missing section or key counts as success and writes nothing; only the first copy of a
  // duplicated key is removed.
  if (!FindSection(lines, section, b, e)) return true;
  size_t at = FindKey(lines, b, e, key);
  if (at == std::string::npos) return true;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
  return SaveLines(lines);
}

bool TIniFile::EraseSection(const std::string& section) {
  std::vector<std::string> lines;
  if (!LoadLines(lines)) return false;
  bool changed = false;
  size_t b, e;
  // Each pass removes one copy of the section, header through its last line including comments and
  // blanks, until none is left.
  while (FindSection(lines, section, b, e)) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(b),
                lines.begin() + static_cast<std::ptrdiff_t>(e));
    changed = true;
  }
  return !changed || SaveLines(lines);
}

std::string TIniFile::IniFileNameFor(const std::string& program_file) {
  // Both "/" and "\\" count as separators, so "C:\\Prog\\TALVClient.exe" yields "talvclient.ini".
  size_t slash = program_file.find_last_of("/\\");
  const std::string name =
      LowerCase(slash == std::string::npos ? program_file : program_file.substr(slash + 1));
  // "talvclient.exe" has its extension replaced; a Linux program name has none to replace.
  if (name.size() >= 4 && name[name.size() - 4] == '.') return name.substr(0, name.size() - 3) + "ini";
  return name + ".ini";
}

}  // namespace talvik
