// The pure rules below the server: percent decoding, the document name, the text
// check of a document path, the content length and the "Last-Modified" date.
#include "web/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvik {
namespace {

// Each "%" followed by two characters consumes both as hex digits valued by their low four bits,
// plus 9 for a non-digit. In "%%41" the second "%" (0x25) gives 5 + 9 = 14 and "4" gives 4, so
// "%%4" becomes 0xE4 and "1" stays.
TEST(HttpRequestRules, PercentDecodingFollowsTheTwoCharacterRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a%20b.htm", "/a b.htm"},
      {"%41%42", "AB"},
      {"%4a%4A", "JJ"},
      {"/x%4", "/x%4"},  // "%" among the last two characters stays
      {"/x%", "/x%"},
      {"%41%", "A%"},
      {"%%41", std::string(1, static_cast<char>(0xE4)) + "1"},  // "%" counts by its low bits plus 9
      {"%2e%2E", ".."},
      {"%00", std::string(1, '\0')},
      {"%zz", std::string(1, static_cast<char>(((('z' & 15) + 9) * 16 + ('z' & 15) + 9) & 0xFF))},
      {"%252e", "%2e"},  // decoded once only
      {"", ""},
  };
  // The input is streamed into a failing check so the case can be found.
  for (const auto& [in, want] : cases) EXPECT_EQ(HttpUrlDecode(in), want) << in;
}

// A relative path gets a leading slash and a trailing slash gets the default name. Of a default
// given with backslashes, only the part after the last one is used.
TEST(HttpRequestRules, DocumentNameAndItsTextCheck) {
  EXPECT_EQ(HttpDocumentName("/srv/www", "/a%20b.htm", "index.html"), "/srv/www/a b.htm");
  EXPECT_EQ(HttpDocumentName("/srv/www", "/", "index.html"), "/srv/www/index.html");
  EXPECT_EQ(HttpDocumentName("/srv/www", "rel", "index.html"), "/srv/www/rel");
  EXPECT_EQ(HttpDocumentName("/srv/www", "/d/", "c:\\web\\start.htm"), "/srv/www/d/start.htm");
  EXPECT_EQ(HttpDocumentName("/srv/%41", "/x", "index.html"), "/srv/%41/x");  // the folder is not decoded

  // Only a whole ".." segment is refused, so "...", "..a" and ".. " pass, while a backslash or NUL
  // byte is refused anywhere.
  const std::vector<std::pair<std::string, bool>> texts = {
      {"/a/b.htm", true}, {"/..", false},   {"/../x", false},
      {"/a/../x", false}, {"/a/..", false}, {"/...", true},
      {"/..a", true},     {"/a\\b", false}, {std::string("/a\0b", 4), false},
      {"//x", true},      {"/./x", true},   {"/.. /x", true},
      {"..", false},
  };
  for (const auto& [text, safe] : texts) EXPECT_EQ(HttpDocumentTextSafe(text), safe) << text;
}

// Out of range covers negatives and values past the 32-bit maximum. A value too long to read at
// all, a sign, trailing text or nothing is invalid, and only a valid length sets ContentLength.
TEST(HttpRequestRules, ContentLengthStates) {
  struct TCase {
    const char* line;
    THttpRequestFields::TLengthState state;
    int32_t length;
  };
  const std::vector<TCase> cases = {
      {"Content-Length: 12", THttpRequestFields::lsValid, 12},
      {"CONTENT-LENGTH:12 ", THttpRequestFields::lsValid, 12},
      {"content-length: -5", THttpRequestFields::lsOutOfRange, 0},
      {"content-length: 2147483648", THttpRequestFields::lsOutOfRange, 0},
      {"content-length: 12abc", THttpRequestFields::lsInvalid, 0},
      {"content-length: ", THttpRequestFields::lsInvalid, 0},
      {"content-length: +3", THttpRequestFields::lsInvalid, 0},
      {"content-length: 99999999999999999999", THttpRequestFields::lsInvalid, 0},
      {"X-Content-Length: 5", THttpRequestFields::lsAbsent, 0},
  };
  for (const auto& c : cases) {
    // A fresh THttpRequestFields per line, so a line that sets nothing shows the defaults lsAbsent
    // and 0.
    THttpRequestFields f;
    HttpParseHeaderLine(c.line, f);
    EXPECT_EQ(f.LengthState, c.state) << c.line;
    EXPECT_EQ(f.ContentLength, c.length) << c.line;
  }
}

// HttpDate gives UTC without a zone name; the server appends " GMT" itself. The last case lands on
// a leap day.
TEST(HttpRequestRules, LastModifiedDateIsUtc) {
  EXPECT_EQ(HttpDate(0), "Thu, 01 Jan 1970 00:00:00");
  EXPECT_EQ(HttpDate(1767323045), "Fri, 02 Jan 2026 03:04:05");
  EXPECT_EQ(HttpDate(951782400), "Tue, 29 Feb 2000 00:00:00");
}

}  // namespace
}  // namespace talvik
