/*
 * Turns the text of an HTTP request into values, and a request path into an open file, without
 * touching a socket. HttpParseRequestLine splits the first line, HttpParseHeaderLine fills
 * THttpRequestFields one line at a time, and HttpParseInteger checks the Content-Length value.
 * HttpDocumentName joins the document folder, the path and the default document, then
 * percent-decodes the result. HttpOpenDocument checks that name first by its text and then on disk
 * before opening it. HttpContentType and HttpDate supply header values for the answer.
 */
#include "web/http_request.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace talvik {

namespace {

// Lowers A to Z only, so comparisons never depend on the locale.
char LowerAZ(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares only the first Prefix.size() characters. The header prefixes include the colon, so
// "Accept:" never matches an "Accept-Language:" line.
bool StartsWithNoCase(std::string_view Line, std::string_view Prefix) {
  if (Line.size() < Prefix.size()) return false;
  for (size_t i = 0; i < Prefix.size(); ++i) {
    if (LowerAZ(Line[i]) != LowerAZ(Prefix[i])) return false;
  }
  return true;
}

// Removes control characters and blanks at both ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// Skips leading blanks and returns the text up to the next blank, leaving Rest at that blank. When
// no blank is left, the whole rest is the token and Rest becomes empty.
std::string_view NextToken(std::string_view& Rest) {
  while (!Rest.empty() && Rest.front() == ' ') Rest.remove_prefix(1);
  size_t end = Rest.find(' ');
  std::string_view token = Rest.substr(0, end);
  Rest.remove_prefix(end == std::string_view::npos ? Rest.size() : end);
  return token;
}

// Gives an empty string when realpath fails (for a missing file, a broken link or no permission).
// The buffer realpath allocates is freed by the unique_ptr.
std::string RealPath(const std::string& Path) {
  std::unique_ptr<char, decltype(&std::free)> p(::realpath(Path.c_str(), nullptr), &std::free);
  return p ? std::string(p.get()) : std::string();
}

}  // namespace

std::string HttpUpper(std::string_view Text) {
  std::string out(Text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The method is the text before the first blank, taken without skipping blanks. The URL and the
// version are the next blank-separated tokens, so extra blanks between them are passed over. A
// line with no blank is all method and gives an empty path.
THttpRequestLine HttpParseRequestLine(std::string_view Line) {
  THttpRequestLine r;
  std::string_view rest = Line;
  size_t blank = rest.find(' ');
  r.Method = HttpUpper(rest.substr(0, blank));
  rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank);
  std::string_view url = NextToken(rest);
  size_t q = url.find('?');
  if (q != std::string_view::npos) {
    r.Params = std::string(url.substr(q + 1));
    r.Path = std::string(url.substr(0, q));
  } else {
    r.Path = std::string(url);
  }
  // Trim drops a trailing CR or other control character, so "HTTP/1.1\r" becomes HTTP/1.1.
  r.Version = HttpUpper(Trim(NextToken(rest)));
  if (r.Version.empty()) r.Version = "HTTP/1.0";
  return r;
}

// The length check allows up to 19 digits. The loop test rejects any value above INT64_MAX before
// it is multiplied: "9223372036854775808" fails at its last digit. A lone "-" leaves an empty text
// and fails.
bool HttpParseInteger(std::string_view Text, int64_t& Value) {
  bool negative = false;
  if (!Text.empty() && Text.front() == '-') {
    negative = true;
    Text.remove_prefix(1);
  }
  if (Text.empty() || Text.size() > 19) return false;
  int64_t v = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return false;
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  Value = negative ? -v : v;
  return true;
}

void HttpParseHeaderLine(std::string_view Line, THttpRequestFields& F) {
  size_t colon = Line.find(':');
  if (colon == std::string_view::npos) return;
  // Only leading blanks of the value are skipped, and trailing ones stay in the stored text.
  // Content-Length is the exception: it is trimmed before parsing.
  std::string_view value = Line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (StartsWithNoCase(Line, "content-type:")) {
    F.ContentType = std::string(value);
  } else if (StartsWithNoCase(Line, "content-length:")) {
    int64_t n = 0;
    // No number at all: ContentLength64 is zeroed and ContentLength keeps whatever value it held
    // before.
    if (!HttpParseInteger(Trim(value), n)) {
      F.LengthState = THttpRequestFields::lsInvalid;
      F.ContentLength64 = 0;
    } else if (n < 0 || n > INT32_MAX) {
      F.LengthState = THttpRequestFields::lsOutOfRange;
      F.ContentLength64 = n;
    } else {
      F.LengthState = THttpRequestFields::lsValid;
      F.ContentLength64 = n;
      F.ContentLength = static_cast<int32_t>(n);
    }
  } else if (StartsWithNoCase(Line, "Accept:")) {
    F.Accept = std::string(value);
  } else if (StartsWithNoCase(Line, "Referer:")) {
    F.Referer = std::string(value);
  } else if (StartsWithNoCase(Line, "Accept-Language:")) {
    F.AcceptLanguage = std::string(value);
  } else if (StartsWithNoCase(Line, "Accept-Encoding:")) {
    F.AcceptEncoding = std::string(value);
  } else if (StartsWithNoCase(Line, "User-Agent:")) {
    F.UserAgent = std::string(value);
  } else if (StartsWithNoCase(Line, "Host:")) {
    F.Host = std::string(value);
  } else if (StartsWithNoCase(Line, "Connection:")) {
    F.Connection = std::string(value);
  }
}

std::string HttpUrlDecode(std::string_view Text) {
  // Digits count by their value, any other character by its low four bits plus 9
  // (so a to f and A to F give 10 to 15); the byte is the low eight bits of
  // first * 16 + second.
  auto digit = [](char c) { return (c >= '0' && c <= '9') ? c - '0' : (c & 0x0F) + 9; };
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    // A "%" needs two characters after it; "%4" at the very end is copied as it stands. Example:
    // "a%20b" gives "a", then 2 * 16 + 0 = 32 (a blank), then "b".
    if (Text[i] == '%' && i + 2 < Text.size()) {
      out += static_cast<char>((digit(Text[i + 1]) * 16 + digit(Text[i + 2])) & 0xFF);
      i += 2;
    } else {
      out += Text[i];
    }
  }
  return out;
}

std::string HttpDocumentName(const std::string& DocDir, const std::string& Path,
                             const std::string& DefaultDoc) {
  // Example: DocDir "/srv", Path "docs/" and DefaultDoc "x/index.htm" give "/srv/docs/index.htm".
  // An empty Path becomes "/" and so names the default document.
  std::string rel = Path;
  if (rel.empty() || rel.front() != '/') rel.insert(rel.begin(), '/');
  if (rel.back() == '/') {
    // Only the file name of the default document: a full path given there would
    // otherwise be glued onto the requested folder.
    size_t slash = DefaultDoc.find_last_of("/\\");
    rel += slash == std::string::npos ? DefaultDoc : DefaultDoc.substr(slash + 1);
  }
  // Decoding comes after the default document is added, and the decoded name is what
  // HttpOpenDocument checks. So "%2e%2e" or "%00" in a path is refused there as ".." or NUL.
  return DocDir + HttpUrlDecode(rel);
}

// Splits on "/" and looks at every segment, including empty ones at either end. Only a segment
// that is exactly ".." fails, so "..." or "a..b" pass.
bool HttpDocumentTextSafe(std::string_view Relative) {
  if (Relative.find('\0') != std::string_view::npos) return false;
  if (Relative.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= Relative.size()) {
    size_t end = Relative.find('/', start);
    if (end == std::string_view::npos) end = Relative.size();
    if (Relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

int HttpOpenDocument(const std::string& DocDir, const std::string& Document, struct stat& St) {
  // Document must start with DocDir as text before the disk is asked anything. Only the part after
  // DocDir is checked by HttpDocumentTextSafe.
  if (DocDir.empty() || Document.compare(0, DocDir.size(), DocDir) != 0) return -1;
  if (!HttpDocumentTextSafe(std::string_view(Document).substr(DocDir.size()))) return -1;
  const std::string root = RealPath(DocDir);
  if (root.empty()) return -1;
  const std::string real = RealPath(Document);
  if (real.empty()) return -1;
  // The resolved file must lie strictly below the resolved folder. The trailing "/" keeps
  // "/srv/docs2" from matching a root of "/srv/docs", and the length test refuses the root itself.
  const std::string prefix = root == "/" ? root : root + "/";
  if (real.compare(0, prefix.size(), prefix) != 0 || real.size() == prefix.size()) return -1;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOFOLLOW: the name
  // resolved above has no links left, one swapped in since then is refused.
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  // Only a regular file is accepted. O_NONBLOCK is then cleared again so that later reads of the
  // file block as usual.
  if (::fstat(fd, &St) != 0 || !S_ISREG(St.st_mode)) {
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Only a dot after the last "/" starts an extension, so "/a.b/readme" has none and is answered as
// application/binary.
std::string HttpContentType(const std::string& FileName) {
  size_t slash = FileName.find_last_of('/');
  size_t dot = FileName.find_last_of('.');
  std::string ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    for (char c : FileName.substr(dot + 1)) ext += LowerAZ(c);
  }
  if (ext == "htm" || ext == "html") return "text/html";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "txt") return "text/plain";
  return "application/binary";
}

// Each name list holds three letters per entry, and %.3s prints the three starting at the weekday
// or month index. An empty string on gmtime_r failure makes SendDocument leave out the
// Last-Modified line.
std::string HttpDate(std::time_t Time) {
  static const char kDays[] = "SunMonTueWedThuFriSat";
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm tm{};
  if (!::gmtime_r(&Time, &tm)) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3s, %2.2d %.3s %4.4d %2.2d:%2.2d:%2.2d", kDays + 3 * tm.tm_wday,
                tm.tm_mday, kMonths + 3 * tm.tm_mon, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace talvik
