// The synchronous resolution functions: dotted addresses, host names, service
// names and protocol names, and the local host name.
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "net/wsocket.h"
#include "net/wsocket_internal.h"

namespace talvik {

using namespace wsocket_internal;

bool WSocketIsDottedIP(const std::string& Text) {
  size_t i = 0;
  const size_t n = Text.size();
  while (i < n && Text[i] == ' ') ++i;
  if (i < n && Text[i] == '.') return false;
  int dots = 0;
  int part = 0;
  for (; i < n; ++i) {
    char c = Text[i];
    if (c == '.') {
      if (++dots > 3) return false;
      // Requiring a digit after each dot refuses empty parts and a trailing dot.
      if (i + 1 >= n || !IsDigit(Text[i + 1])) return false;
      part = 0;
    } else if (IsDigit(c)) {
      // The part value is built digit by digit and fails as soon as it passes 255. Leading zeros
      // are accepted: "010" counts as 10.
      part = part * 10 + (c - '0');
      if (part > 255) return false;
    } else {
      while (i < n && Text[i] == ' ') ++i;
      if (i < n) return false;
      break;
    }
  }
  return dots == 3 && part <= 255;
}

// Returns the IPv4 address in network byte order. Text must be 1 to 256 characters long. Dotted
// text is converted by ParseDotted without a lookup. Any other trimmed name goes to getaddrinfo,
// and the first IPv4 result is used.
uint32_t WSocketResolveHost(const std::string& Text) {
  if (Text.empty() || Text.size() >= 257) {
    throw ESocketException("WSocketResolveHost: '" + Text + "' Invalid Hostname.");
  }
  if (WSocketIsDottedIP(Text)) return ParseDotted(Text);
  // A text made of digits and dots only that is not a valid address is refused
  // instead of being handed to the resolver.
  std::string t = Trim(Text);
  if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return IsDigit(c) || c == '.'; })) {
    throw ESocketException("WSocketResolveHost: '" + Text + "' Invalid IP address.");
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // The hints restrict the lookup to AF_INET, which makes the sockaddr_in cast below valid.
  int rc = getaddrinfo(t.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    // A call that reports success but returns an empty list is given EAI_NONAME, so the message
    // always carries a failure code.
    int code = WSocketErrorCode(rc != 0 ? rc : EAI_NONAME);
    if (res) freeaddrinfo(res);
    throw ESocketException(
        FormatS("WSocketResolveHost: Cannot convert host address '%s', Error #%d", Text.c_str(), code));
  }
  uint32_t addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return addr;
}

// Returns the port in host byte order. Port and Proto must each be 1 to 31 characters. Numeric
// text is converted directly, and a name is looked up in the service database for Proto.
uint16_t WSocketResolvePort(const std::string& Port, const std::string& Proto) {
  if (Port.empty() || Port.size() >= 32) throw ESocketException("WSocketResolvePort: Invalid Port.");
  if (Proto.empty() || Proto.size() >= 32) throw ESocketException("WSocketResolvePort: Invalid Proto.");
  if (StartsWithDigit(Port)) {
    long v = Atoi(Port);
    // Only the upper bound is checked: "70000" is refused, while "8080" gives 8080.
    if (v > 65535) throw ESocketException("WSocketResolvePort: Invalid Port.");
    return static_cast<uint16_t>(v);
  }
  servent se{};
  servent* found = nullptr;
  char buf[1024];
  std::string name = Trim(Port), proto = Trim(Proto);
  // The reentrant lookup works in a caller-owned 1024-byte buffer. An error and a name that is not
  // found both give WSANO_DATA.
  if (getservbyname_r(name.c_str(), proto.c_str(), &se, buf, sizeof buf, &found) != 0 || found == nullptr) {
    throw ESocketException(
        FormatS("WSocketResolvePort: Cannot convert port '%s', Error #%d", Port.c_str(), WSANO_DATA));
  }
  // s_port holds the port in network order, so it is narrowed to 16 bits and then swapped.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

int WSocketResolveProto(const std::string& Proto) {
  if (Proto.empty() || Proto.size() >= 32) throw ESocketException("WSocketResolveProto: Invalid Protocol.");
  if (StartsWithDigit(Proto)) return static_cast<int>(Atoi(Proto));
  std::string name = Trim(Proto);
  protoent pe{};
  protoent* found = nullptr;
  char buf[1024];
  if (getprotobyname_r(name.c_str(), &pe, buf, sizeof buf, &found) == 0 && found != nullptr)
    return found->p_proto;
  // Machines without a protocols database still know the two we use.
  std::string lower = name;
  // Lowering the name makes "TCP" and "Udp" match too.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "tcp") return IPPROTO_TCP;
  if (lower == "udp") return IPPROTO_UDP;
  throw ESocketException(
      FormatS("WSocketResolveProto: Cannot convert protocol '%s', Error #%d", Proto.c_str(), WSANO_DATA));
}

// gethostname gets 64 of the 65 bytes, and byte 64 is forced to zero, so a name cut at 64 bytes
// still ends.
std::string LocalHostName() {
  char buf[65] = {0};
  if (gethostname(buf, 64) != 0) throw ESocketException("Winsock.GetHostName failed");
  buf[64] = 0;
  return buf;
}

}  // namespace talvik
