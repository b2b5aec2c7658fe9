// Real mail through python3-aiosmtpd: the mail window sends, the sink keeps the
// bytes, and Python's email package reads them back.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "form_fixture.h"
#include "mail/smtp_test_form.h"
#include "support/test_util.h"

namespace talvik::test {
namespace {

using Strings = std::vector<std::string>;

// The folder holding the Python helper scripts the sink and parser run.
const std::string kPeers = std::string(TALVIK_SOURCE_DIR) + "/tests/mail/peers";
const char* const kPython = "/usr/bin/python3";

// A missing or unopened file yields an empty string. The port poll in TSmtpSink treats that as
// "not written yet".
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The text is split at '\n'. A trailing newline adds no empty entry, and any '\r' stays at the end
// of its line.
Strings SplitLines(const std::string& text) {
  Strings out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The aiosmtpd sink, started on a free loopback port for one test.
class TSmtpSink {
 public:
  explicit TSmtpSink(const TSandbox& box) : box_(box) {
    TFolders::MakeFolders(box_.File("mail"));
    // The sink script gets the port file and the mail folder as arguments. Its output goes to
    // sink.log, which the failure messages show.
    proc_ = std::make_unique<TChildProcess>(
        std::vector<std::string>{kPython, kPeers + "/smtp_sink.py", box_.File("port"), box_.File("mail")},
        box_.File("sink.log"));
    // The port file is polled up to 200 times, 50 ms apart (about 10 s), stopping early if the
    // process exits. port_ stays 0 on failure, and each test checks that with ASSERT_GT.
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      const std::string text = ReadFile(box_.File("port"));
      if (!text.empty()) port_ = std::atoi(text.c_str());
      if (!proc_->Running()) break;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  int Port() const { return port_; }
  bool Running() { return proc_->Running(); }
  std::string Log() const { return ReadFile(box_.File("sink.log")); }
  // Messages are numbered from 1 in sending order. Each has a raw .eml file and an .env file
  // listing sender and recipients one per line.
  std::string MessagePath(int n) const { return box_.File("mail/msg" + std::to_string(n) + ".eml"); }
  Strings Envelope(int n) const {
    return SplitLines(ReadFile(box_.File("mail/msg" + std::to_string(n) + ".env")));
  }
  // The facts parse_mail.py prints about message n.
  Strings Parsed(int n) const {
    std::string out;
    // The parser's lines carry tags such as "HEADER ", "TEXT ", "DATE " and "ATTACH ", which
    // WithPrefix selects.
    RunCommand(std::string(kPython) + " " + kPeers + "/parse_mail.py " + MessagePath(n), &out);
    return SplitLines(out);
  }

 private:
  const TSandbox& box_;
  std::unique_ptr<TChildProcess> proc_;
  int port_ = 0;
};

// Keeps only the lines that start with `prefix`, with the prefix removed.
Strings WithPrefix(const Strings& lines, const std::string& prefix) {
  Strings out;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
  return out;
}

class SmtpInteropTest : public TFormFixture {
 protected:
  void SetUp() override {
    // TZ is saved here because DateOffsetFollowsTheTimeZone changes it. TearDown puts it back, or
    // unsets it, and calls tzset so later tests see the original zone.
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) old_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_)
      ::setenv("TZ", old_tz_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // Fills the window for the sink and sends.
  void Send(TSmtpSink& sink, const std::vector<std::string>& files = {}) {
    // Repeated calls reuse the same form, so several mails can go out from one window.
    TSmtpTestForm& f = form ? *form : Start();
    f.HostEdit.SetText("127.0.0.1");
    f.PortEdit.SetText(std::to_string(sink.Port()));
    f.FromEdit.SetText("anna@example.org");
    f.ToEdit.SetText("bert@example.org; carl@example.org");
    f.SubjectEdit.SetText("Bericht vom Abruf");
    // Non-ASCII text checks the declared charset. A line starting with "." checks dot doubling,
    // which the reader must undo.
    f.MsgMemo.SetLines({"Grüße aus Kiel, schöne Äpfel für 5 €.", ".punkt am Anfang", "", "Letzte Zeile"});
    if (!files.empty()) f.SmtpClient.SetEmailFiles(files);
    // The send command. It returns only after the whole send has finished.
    f.RxSpeedButton1Click();
  }

  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(SmtpInteropTest, MailReadBackByPythonsEmailPackage) {
  TSmtpSink sink(sandbox);
  ASSERT_GT(sink.Port(), 0) << "python3-aiosmtpd sink did not start: " << sink.Log();
  ASSERT_TRUE(sink.Running());
  // Taken before sending, this is the lower bound for the epoch in the Date header.
  const std::time_t before = std::time(nullptr);
  Send(sink);
  ASSERT_EQ(log.lines, Strings{"Benachrichtigung per Mail erfolgreich gesendet"}) << sink.Log();

  const std::string raw = ReadFile(sink.MessagePath(1));
  // The header names in their order, as sent.
  Strings names;
  // Each header name is the text of a HEADER line up to its first ':'.
  for (const auto& l : WithPrefix(sink.Parsed(1), "HEADER ")) names.push_back(l.substr(0, l.find(':')));
  EXPECT_EQ(names,
            (Strings{"From", "Comments", "To", "Subject", "Sender", "Mime-Version", "Content-Type", "Date"}));
  const Strings parsed = sink.Parsed(1);
  const Strings headers = WithPrefix(parsed, "HEADER ");
  EXPECT_EQ(headers[0], "From: anna@example.org");
  EXPECT_EQ(headers[1], "Comments: This is a test");
  // The "To" text goes out as typed (Python reads only its first address).
  EXPECT_NE(raw.find("\r\nTo: bert@example.org; carl@example.org\r\n"), std::string::npos);
  EXPECT_EQ(headers[3], "Subject: Bericht vom Abruf");
  // The declared charset matches the bytes: the umlauts read back as typed.
  EXPECT_EQ(WithPrefix(parsed, "PART "), Strings{"text/plain utf-8"});
  EXPECT_EQ(WithPrefix(parsed, "TEXT "),
            (Strings{"Grüße aus Kiel, schöne Äpfel für 5 €.", ".punkt am Anfang", "", "Letzte Zeile"}));
  EXPECT_EQ(WithPrefix(parsed, "DEFECTS "), Strings{"0"});
  // Both recipients of the "To" text reached the envelope.
  EXPECT_EQ(sink.Envelope(1), (Strings{"anna@example.org", "bert@example.org", "carl@example.org"}));
  // The Date header is valid and names the moment of sending.
  const Strings date = WithPrefix(parsed, "DATE ");
  ASSERT_EQ(date.size(), 1u);
  long ok = 0, epoch = 0;
  char offset[16] = {0};
  // The DATE line holds a validity flag, the zone offset (read here as text) and the epoch
  // seconds.
  ASSERT_EQ(std::sscanf(date[0].c_str(), "%ld %15s %ld", &ok, offset, &epoch), 3) << date[0];
  EXPECT_EQ(ok, 1) << date[0];
  // The epoch may lie 1 s outside the span from before sending to now.
  EXPECT_GE(epoch, before - 1);
  EXPECT_LE(epoch, std::time(nullptr) + 1);
  EXPECT_NE(raw.find("\r\nDate: "), std::string::npos);
}

// The zone offset under two time zones (POSIX rules, no zone files needed): east of
// UTC gives "+", west gives "-", each with the zone's offset at that moment.
TEST_F(SmtpInteropTest, DateOffsetFollowsTheTimeZone) {
  TSmtpSink sink(sandbox);
  ASSERT_GT(sink.Port(), 0) << "python3-aiosmtpd sink did not start: " << sink.Log();
  int n = 0;
  // Each pass sends one more mail, so n is both the message number and the expected count of log
  // lines.
  for (const char* tz : {"CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0"}) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    Send(sink);
    ++n;
    ASSERT_EQ(log.lines.size(), size_t(n)) << ::testing::PrintToString(memo) << sink.Log();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // want is minutes east of UTC at this moment. For example, CET in winter gives 3600 s, so 60,
    // and EST gives -18000 s, so -300.
    const long want = local.tm_gmtoff / 60;
    const Strings date = WithPrefix(sink.Parsed(n), "DATE ");
    ASSERT_EQ(date.size(), 1u) << tz;
    long ok = 0, offset = 0, epoch = 0;
    ASSERT_EQ(std::sscanf(date[0].c_str(), "%ld %ld %ld", &ok, &offset, &epoch), 3) << date[0];
    EXPECT_EQ(ok, 1) << tz;
    EXPECT_EQ(offset, want) << tz;
    // The Date epoch must be within 5 s of now.
    EXPECT_LE(std::labs(epoch - now), 5) << tz;
    const std::string raw = ReadFile(sink.MessagePath(n));
    const size_t at = raw.find("\r\nDate: ");
    ASSERT_NE(at, std::string::npos);
    // The Date line is cut out of the raw bytes between its leading and trailing CRLF.
    const std::string line = raw.substr(at + 2, raw.find("\r\n", at + 2) - at - 2);
    // The character five from the end is the sign of a trailing "+hhmm" or "-hhmm". An offset of 0
    // would expect "-", and neither zone here has that offset.
    EXPECT_EQ(line.substr(line.size() - 5, 1), want > 0 ? "+" : "-") << line;
  }
}

TEST_F(SmtpInteropTest, AttachmentDecodesToTheOriginalBytes) {
  TSmtpSink sink(sandbox);
  ASSERT_GT(sink.Port(), 0) << "python3-aiosmtpd sink did not start: " << sink.Log();
  // 100000 bytes span many base64 lines.
  const std::string data = RandomBytes(100'000, 11);
  sandbox.Write("bericht.bin", data);
  sandbox.Write("leer.txt", "");
  Send(sink, {sandbox.File("bericht.bin"), sandbox.File("leer.txt")});
  ASSERT_EQ(log.lines, Strings{"Benachrichtigung per Mail erfolgreich gesendet"}) << sink.Log();
  const Strings parsed = sink.Parsed(1);
  EXPECT_EQ(WithPrefix(parsed, "ATTACH "), (Strings{"bericht.bin " +
                                                        [&] {
                                                          std::string hex;
                                                          static const char* d = "0123456789abcdef";
                                                          for (unsigned char c : data) {
                                                            hex += d[c >> 4];
                                                            hex += d[c & 15];
                                                          }
                                                          return hex;
                                                        }(),
                                                    "leer.txt "}));
  // The attachments do not displace the text part: its first line is still the first memo line.
  EXPECT_EQ(WithPrefix(parsed, "TEXT ")[0], "Grüße aus Kiel, schöne Äpfel für 5 €.");
  EXPECT_EQ(WithPrefix(parsed, "DEFECTS "), Strings{"0"});
}

}  // namespace
}  // namespace talvik::test
