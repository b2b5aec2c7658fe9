// Helpers shared by the socket's source files; not part of its interface.
#pragma once

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace talvik::wsocket_internal {

// Appended to the text of a failing bind when the port is in use.
extern const char kPortInUseNotice[];

inline std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Decimal conversion for ports and protocol numbers: blanks, then digits up to
// the first non-digit. Saturates instead of wrapping.
inline long Atoi(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  long v = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > 1000000) v = 1000000;
  }
  return v;
}

inline bool StartsWithDigit(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return i < s.size() && IsDigit(s[i]);
}

inline std::string Format(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return fmt;
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::string FormatS(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string FormatS(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = Format(fmt, ap);
  va_end(ap);
  return s;
}

// A dotted address already checked by WSocketIsDottedIP, parsed as four decimal
// parts (leading zeros do not make a part octal).
inline uint32_t ParseDotted(const std::string& text) {
  std::string s = Trim(text);
  uint32_t parts[4] = {0, 0, 0, 0};
  int idx = 0;
  for (char c : s) {
    if (c == '.') {
      if (++idx > 3) break;
    } else if (IsDigit(c)) {
      parts[idx] = parts[idx] * 10 + static_cast<uint32_t>(c - '0');
    } else {
      break;
    }
  }
  uint32_t host = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
  return htonl(host);
}

inline std::string DottedText(uint32_t net_addr) {
  char buf[INET_ADDRSTRLEN] = {0};
  in_addr a{};
  a.s_addr = net_addr;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace talvik::wsocket_internal
