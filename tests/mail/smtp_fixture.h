// A blocking SMTP client on the test's own loop, with everything it reports
// recorded: trace lines, commands, replies and request-done events.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/smtp_client.h"
#include "platform/event_loop.h"
#include "support/smtp_script_peer.h"

namespace talvik::test {

using namespace smtp;

struct TSmtpDone {
  TSmtpRequest rq;
  uint16_t error;
  bool operator==(const TSmtpDone&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const TSmtpDone& d) {
  return os << "{rq " << static_cast<int>(d.rq) << ", error " << d.error << "}";
}

class TSmtpFixture : public ::testing::Test {
 protected:
  TSmtpFixture() {
    client.Timeout = 5;
    client.OnDisplay = [this](TCustomSmtpClient*, const std::string& m) { display.push_back(m); };
    client.OnRequestDone = [this](TCustomSmtpClient*, TSmtpRequest rq, uint16_t e) {
      done.push_back({rq, e});
    };
    client.SignOn = "tester.example";
  }
  void Use(const TSmtpScriptPeer& peer) {
    client.Host = "127.0.0.1";
    client.Port = peer.PortText();
  }
  // The lines the peer received from the one after `after` on (all when empty).
  static std::vector<std::string> After(const std::vector<std::string>& lines, const std::string& after) {
    if (after.empty()) return lines;
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i] == after) return std::vector<std::string>(lines.begin() + long(i) + 1, lines.end());
    return {};
  }

  TEventLoop loop;
  TSyncSmtpCli client{loop};
  std::vector<std::string> display;
  std::vector<TSmtpDone> done;
};

// The dialogue of a good Open: banner, HELO and its reply.
inline std::vector<TSmtpStep> OpenSteps() {
  return {Out("220 test ESMTP\r\n"), In("HELO tester.example"), Out("250 hello\r\n")};
}

inline std::vector<TSmtpStep> Join(std::vector<TSmtpStep> a, const std::vector<TSmtpStep>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace talvik::test
