// The socket unit's text conversions under odd text: dotted addresses against
// a reference of their rules, and decimal ports and protocol numbers. Only
// texts that are never handed to a name lookup are used here (dotted
// addresses, digits and dots, ports and protocols that start with a digit).
#include <arpa/inet.h>

#include <regex>
#include <string>

#include "net/wsocket.h"
#include "support/fuzz_util.h"
#include "support/test_util.h"

namespace talvik {
namespace {

// Reference: blanks around it dropped, four decimal parts of at least one digit
// joined by dots, each at most 255; returns the address in network order.
bool ReferenceDotted(const std::string& text, uint32_t& addr) {
  const size_t b = text.find_first_not_of(' ');
  if (b == std::string::npos) return false;
  const std::string core = text.substr(b, text.find_last_not_of(' ') - b + 1);
  static const std::regex four(R"(^(\d+)\.(\d+)\.(\d+)\.(\d+)$)");
  std::smatch m;
  if (!std::regex_match(core, m, four)) return false;
  uint32_t host = 0;
  for (int i = 1; i <= 4; ++i) {
    std::string part = m[i].str();
    part.erase(0, part.find_first_not_of('0'));
    if (part.size() > 3 || (part.empty() ? 0 : std::stoul(part)) > 255) return false;
    host = host << 8 | static_cast<uint32_t>(part.empty() ? 0 : std::stoul(part));
  }
  addr = htonl(host);
  return true;
}

TEST(WSocketParsersFuzz, DottedAddressesMatchTheReference) {
  test::TMutator m(8080);
  int valid = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text = std::to_string(m.Below(300)) + "." + std::to_string(m.Below(256)) + "." +
                       std::to_string(m.Below(256)) + "." + std::to_string(m.Below(300));
    if (m.OneIn(4)) text = std::string(m.Below(3), ' ') + text + std::string(m.Below(3), ' ');
    if (m.OneIn(2)) text = m.Mutate(text, round % 50 == 0 ? 300 : 4);
    if (m.OneIn(10)) text.insert(m.Below(text.size() + 1), m.Below(12), '0');
    uint32_t want = 0;
    const bool ok = ReferenceDotted(text, want);
    ASSERT_EQ(WSocketIsDottedIP(text), ok) << "'" << test::ToHex(text) << "'";
    if (ok) ++valid;
    // Texts of digits, dots and blanks only never reach a name lookup: they
    // convert, or are refused as an invalid address.
    const bool plain = !text.empty() && text.size() < 257 &&
                       text.find_first_not_of("0123456789. ") == std::string::npos &&
                       text.find_first_not_of(' ') != std::string::npos;
    const std::string trimmed =
        plain ? text.substr(text.find_first_not_of(' '),
                            text.find_last_not_of(' ') - text.find_first_not_of(' ') + 1)
              : "";
    if (!plain || trimmed.find(' ') != std::string::npos) continue;
    try {
      const uint32_t got = WSocketResolveHost(text);
      ASSERT_TRUE(ok) << text;
      ASSERT_EQ(got, want) << text;
    } catch (const ESocketException& e) {
      ASSERT_FALSE(ok) << text;
      ASSERT_EQ(std::string(e.what()), "WSocketResolveHost: '" + text + "' Invalid IP address.");
    }
  }
  EXPECT_GT(valid, 1000);
}

TEST(WSocketParsersFuzz, DecimalPortsAndProtocolNumbers) {
  test::TMutator m(9090);
  for (int round = 0; round < 5000; ++round) {
    std::string text = std::string(m.Below(3), ' ') + std::to_string(m.Below(70000));
    if (m.OneIn(2)) text = m.Mutate(text, round % 50 == 0 ? 40 : 4);
    // Only texts that start with a digit after blanks: those are converted, never looked up.
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos || text[first] < '0' || text[first] > '9') continue;
    const size_t end = text.find_first_not_of("0123456789", first);
    std::string digits = text.substr(first, end == std::string::npos ? std::string::npos : end - first);
    digits.erase(0, digits.find_first_not_of('0'));
    const uint64_t value = digits.empty() ? 0 : digits.size() > 7 ? 10000000 : std::stoull(digits);
    if (text.size() >= 32) {
      EXPECT_THROW(WSocketResolvePort(text, "tcp"), ESocketException) << text;
      EXPECT_THROW(WSocketResolveProto(text), ESocketException) << text;
      continue;
    }
    if (value > 65535) {
      try {
        WSocketResolvePort(text, "tcp");
        ADD_FAILURE() << "no exception for " << text;
      } catch (const ESocketException& e) {
        EXPECT_EQ(std::string(e.what()), "WSocketResolvePort: Invalid Port.");
      }
    } else {
      EXPECT_EQ(WSocketResolvePort(text, "tcp"), value) << test::ToHex(text);
    }
    const int proto = WSocketResolveProto(text);
    EXPECT_GE(proto, 0) << text;
    if (value <= 1000000) {
      EXPECT_EQ(static_cast<uint64_t>(proto), value) << text;
    }
  }
}

}  // namespace
}  // namespace talvik
