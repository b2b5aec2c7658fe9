// libFuzzer target: the reply parsers of the FTP engine on single lines (the
// reply code, the quoted folder name of 257, the address of 227). The engine's
// handling of whole and multi-line replies is fuzzed by ftp_client_fuzz.cpp.
//
// Checked: positions stay inside the line, a quoted name is no longer than the
// line, and a 227 reply is only accepted with six numbers in it.
#include <cstdint>
#include <string>

#include "ftp/ftp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace talvik;
  const std::string line(reinterpret_cast<const char*>(Data), Size);
  for (size_t start : {size_t{0}, Size / 2, Size}) {
    int64_t v = 0;
    const size_t end = GetInteger(line, start, v);
    if (end > Size || end < start) __builtin_trap();
    std::string q;
    const size_t qend = GetQuotedString(line, start, q);
    if (qend > Size || qend < start || q.size() > Size) __builtin_trap();
  }
  uint16_t port = 0;
  if (ParsePasvReply(line, port)) {
    size_t commas = 0;
    for (char c : line) commas += c == ',';
    if (commas < 5) __builtin_trap();
  }
  return 0;
}
