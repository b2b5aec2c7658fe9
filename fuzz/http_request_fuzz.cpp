// libFuzzer target: the request line and header parser and the document rule.
// The input's first line is a request line, the following lines header lines;
// the path is turned into a document below a folder that holds a link and a
// linked folder pointing outside it. Any byte from outside that is served, or a
// broken parser invariant, stops the run.
//
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "web/http_request.h"

namespace {

std::string g_base;
std::string g_root;
const char kSecret[] = "SECRET-OUTSIDE";

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_base = talvik::fuzz::TempDir() + "/http";
  g_root = g_base + "/root";
  std::filesystem::create_directories(g_root + "/sub");
  Write(g_root + "/index.html", "inside");
  Write(g_root + "/sub/index.html", "inside too");
  Write(g_base + "/secret.txt", kSecret);
  if (::symlink((g_base + "/secret.txt").c_str(), (g_root + "/out").c_str()) != 0) std::abort();
  if (::symlink(g_base.c_str(), (g_root + "/up").c_str()) != 0) std::abort();
  if (::symlink("index.html", (g_root + "/in").c_str()) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace talvik;
  const std::string_view in(reinterpret_cast<const char*>(Data), Size);
  size_t eol = in.find('\n');
  std::string_view first = in.substr(0, eol);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);

  const THttpRequestLine r = HttpParseRequestLine(first);
  for (char c : r.Method) {
    if (c >= 'a' && c <= 'z') __builtin_trap();
  }
  if (r.Version.empty() || r.Path.find('?') != std::string::npos) __builtin_trap();
  if (r.Path.size() + r.Params.size() > first.size()) __builtin_trap();

  THttpRequestFields f;
  size_t pos = eol == std::string_view::npos ? in.size() : eol + 1;
  while (pos < in.size()) {
    size_t end = in.find('\n', pos);
    if (end == std::string_view::npos) end = in.size();
    HttpParseHeaderLine(in.substr(pos, end - pos), f);
    pos = end + 1;
  }
  if (f.LengthState == THttpRequestFields::lsValid &&
      (f.ContentLength < 0 || f.ContentLength != f.ContentLength64)) {
    __builtin_trap();
  }

  if (HttpUrlDecode(in).size() > in.size()) __builtin_trap();

  const std::string doc = HttpDocumentName(g_root, r.Path, "index.html");
  if (doc.compare(0, g_root.size(), g_root) != 0) __builtin_trap();
  struct stat st {};
  const int fd = HttpOpenDocument(g_root, doc, st);
  if (fd >= 0) {
    if (!HttpDocumentTextSafe(std::string_view(doc).substr(g_root.size()))) __builtin_trap();
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).find(kSecret) != std::string_view::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
