// The engine's reply parsers under odd and hostile replies: fixed-seed random
// and mutated replies for the reply code, the quoted folder name and the 227
// reply, each against a reference of its rules, and round trips of generated
// replies.
#include <regex>
#include <string>

#include "ftp/ftp_client.h"
#include "support/fuzz_util.h"
#include "support/test_util.h"

namespace talvik {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Reference of the number parser: white space, one sign, then digits; a number
// too large for 64 bits stays at a large value of the right sign.
size_t ReferenceInteger(const std::string& t, size_t pos, int64_t& v, bool& exact, bool& neg) {
  while (pos < t.size() && IsSpace(t[pos])) ++pos;
  neg = false;
  if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) neg = t[pos++] == '-';
  const size_t digits = pos;
  while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
  std::string number = t.substr(digits, pos - digits);
  number.erase(0, number.find_first_not_of('0'));
  exact = number.size() <= 18;
  v = exact && !number.empty() ? std::stoll(number) : 0;
  if (neg) v = -v;
  return pos;
}

std::string Quote(const std::string& value) {
  std::string q = "\"";
  for (char c : value) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

const char* const kReplies[] = {
    "257 \"/pub\" is current directory.",
    "257 \"/a \"\"b\"\"\" created",
    "250 CWD command successful",
    "227 Entering Passive Mode (127,0,0,1,195,80).",
    "213 123456789",
    "-1",
};

TEST(FtpParsersFuzz, ReplyCodeMatchesTheReferenceOnMutatedReplies) {
  test::TMutator m(515);
  for (int round = 0; round < 5000; ++round) {
    std::string text = m.Mutate(kReplies[m.Below(std::size(kReplies))], round % 100 == 0 ? 400 : 20);
    if (round % 5 == 0) text = m.Bytes(m.Below(30));
    for (size_t start : {size_t{0}, m.Below(text.size() + 1)}) {
      int64_t got = 7, want = 0;
      bool exact = true, neg = false;
      const size_t end = GetInteger(text, start, got);
      ASSERT_EQ(end, ReferenceInteger(text, start, want, exact, neg)) << test::ToHex(text);
      ASSERT_LE(end, text.size());
      if (exact) {
        ASSERT_EQ(got, want) << test::ToHex(text);
      } else {
        ASSERT_GE(got < 0 ? -got : got, int64_t{1} << 58) << test::ToHex(text);
        ASSERT_EQ(got < 0, neg) << test::ToHex(text);
      }
    }
  }
}

TEST(FtpParsersFuzz, QuotedNamesRoundTripAndDamagedOnesStayInsideTheReply) {
  test::TMutator m(616);
  for (int round = 0; round < 4000; ++round) {
    // A generated reply: code, blanks, the quoted name, a tail.
    const std::string name = m.Mutate("/some/folder \"x\"", round % 100 == 0 ? 3000 : 20);
    const std::string tail = m.OneIn(2) ? " is current directory." : "";
    const std::string reply = "257 " + Quote(name) + tail;
    int64_t code = 0;
    std::string got = "stale";
    size_t p = GetInteger(reply, 0, code);
    ASSERT_EQ(code, 257);
    p = GetQuotedString(reply, p, got);
    ASSERT_EQ(got, name) << test::ToHex(reply);
    ASSERT_EQ(reply.substr(p), tail);

    // A damaged reply: the value never holds more than the reply.
    const std::string bad = m.Mutate(reply, 50);
    p = GetInteger(bad, 0, code);
    const size_t end = GetQuotedString(bad, p, got);
    ASSERT_LE(end, bad.size());
    ASSERT_GE(end, p);
    ASSERT_LE(got.size(), bad.size());
    const size_t first = bad.find_first_not_of(" \t\r\n", p);
    if (first == std::string::npos || bad[first] != '"') {
      ASSERT_EQ(got, "");
    }
  }
}

TEST(FtpParsersFuzz, PasvRepliesMatchTheReference) {
  // Everything after the first "(": six numbers of one to four digits, each at
  // most 255, comma-separated and closed by ")"; the port is not 0.
  const std::regex six(R"(^(\d{1,4}),(\d{1,4}),(\d{1,4}),(\d{1,4}),(\d{1,4}),(\d{1,4})\))");
  test::TMutator m(717);
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string reply;
    if (round % 2 == 0) {
      const unsigned h = static_cast<unsigned>(m.Below(256)), l = static_cast<unsigned>(m.Below(256));
      reply = "227 Entering Passive Mode (" + std::to_string(m.Below(256)) + ",0,0,1," + std::to_string(h) +
              "," + std::to_string(l) + ")" + (m.OneIn(2) ? "." : "");
      uint16_t port = 0;
      ASSERT_EQ(ParsePasvReply(reply, port), h * 256 + l != 0) << reply;
      if (h * 256 + l != 0) {
        ASSERT_EQ(port, h * 256 + l) << reply;
      }
    }
    if (round % 2 == 1 || m.OneIn(2)) reply = m.Mutate(round % 2 ? kReplies[3] : reply, 12);
    std::smatch match;
    const size_t open = reply.find('(');
    const std::string after = open == std::string::npos ? "" : reply.substr(open + 1);
    bool want = open != std::string::npos && std::regex_search(after, match, six);
    unsigned want_port = 0;
    if (want) {
      for (int i = 1; i <= 6; ++i)
        if (std::stoul(match[i].str()) > 255) want = false;
      if (want)
        want_port = static_cast<unsigned>(std::stoul(match[5].str()) * 256 + std::stoul(match[6].str()));
      want = want && want_port != 0;
    }
    uint16_t port = 0;
    ASSERT_EQ(ParsePasvReply(reply, port), want) << test::ToHex(reply);
    if (want) {
      ++accepted;
      ASSERT_EQ(port, want_port) << reply;
    }
  }
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace talvik
