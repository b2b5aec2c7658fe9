// The pure parts of the HTTP server: request line and header field parsing, the
// percent decoding of paths, the document a path names and the safe opening of
// that document, content types and the date of "Last-Modified".
//
// None of this touches a socket, so the request parser and the document rule can
// be tested and fuzzed on their own.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace talvik {

// Limits of what a client may send (see THttpConnection).
constexpr int32_t kHttpMaxLine = 8192;          // one request or header line, line end included
constexpr int32_t kHttpMaxHeaderBytes = 32768;  // request line and every header line together
constexpr int32_t kHttpMaxHeaderLines = 100;
constexpr int32_t kHttpMaxBody = 65536;  // posted data

struct THttpRequestLine {
  std::string Method;   // upper case (A to Z only)
  std::string Path;     // the URL up to the first "?"
  std::string Params;   // the text after the first "?", not decoded
  std::string Version;  // upper case; "HTTP/1.0" when the line has none
};

// "get /a%20b.htm?x=1 http/1.1" -> GET, /a%20b.htm, x=1, HTTP/1.1.
THttpRequestLine HttpParseRequestLine(std::string_view Line);

// The header fields the server recognises, by the start of the line.
struct THttpRequestFields {
  std::string ContentType;
  int32_t ContentLength = 0;  // stays 0 when the value cannot be parsed
  std::string Accept, Referer, AcceptLanguage, AcceptEncoding, UserAgent, Host, Connection;
  // How the last Content-Length line looked: absent, a number that fits, a number
  // below 0 or above what 32 bits hold, or no number at all.
  enum TLengthState { lsAbsent, lsValid, lsOutOfRange, lsInvalid } LengthState = lsAbsent;
  int64_t ContentLength64 = 0;  // the value as read, for lsValid and lsOutOfRange
};

// Stores the value of a recognised header line (compared without regard to case,
// blanks after the first ":" skipped); other lines change nothing.
void HttpParseHeaderLine(std::string_view Line, THttpRequestFields& Fields);

// Decimal integer with an optional "-", nothing else. False when it is no number
// or does not fit in 64 bits.
bool HttpParseInteger(std::string_view Text, int64_t& Value);

// Percent decoding: "%" followed by two more characters becomes the byte those two
// give as hexadecimal digits (letters by their low four bits plus 9, digits by
// their value); a "%" among the last two characters stays.
std::string HttpUrlDecode(std::string_view Text);

// The file name a path names: DocDir + Path ("/" in between when Path does not
// start with one), the file name of DefaultDoc appended when the path ends in
// "/", the path part percent-decoded.
std::string HttpDocumentName(const std::string& DocDir, const std::string& Path,
                             const std::string& DefaultDoc);

// The part of Document below DocDir is acceptable by its text alone: no NUL, no
// backslash, no ".." segment. (Where it leads on disk is checked on opening.)
bool HttpDocumentTextSafe(std::string_view Relative);

// Opens Document for reading when it is a regular file inside DocDir after every
// symbolic link has been followed; returns the descriptor (with its status in St)
// or -1. Anything else (outside DocDir, a folder, a device, a FIFO, missing,
// unreadable, a text refused by HttpDocumentTextSafe) gives -1.
int HttpOpenDocument(const std::string& DocDir, const std::string& Document, struct stat& St);

// Content type by extension, compared in lower case: htm/html, gif, bmp, jpg/jpeg,
// txt, else "application/binary".
std::string HttpContentType(const std::string& FileName);

// "Sun, 13 Dec 2026 03:25:35" for a calendar time, in UTC.
std::string HttpDate(std::time_t Time);

// Upper-cases A to Z only.
std::string HttpUpper(std::string_view Text);

}  // namespace talvik
