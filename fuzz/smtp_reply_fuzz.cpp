// libFuzzer target: the SMTP reply-code parser on reply lines, and the header
// cleaner on texts from a person or a peer.
//
// Checked: the position stays inside the line and after the start, and a
// cleaned header text has no CR, LF or NUL left.
#include <cstdint>
#include <string>

#include "mail/smtp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace talvik;
  const std::string line(reinterpret_cast<const char*>(Data), Size);
  size_t pos = 0;
  (void)SmtpReplyCode(line, pos);
  if (pos > Size) __builtin_trap();
  const std::string one = SmtpOneLine(line);
  if (one.find_first_of(std::string("\r\n\0", 3)) != std::string::npos || one.size() > Size) __builtin_trap();
  return 0;
}
