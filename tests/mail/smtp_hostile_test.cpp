// Bad input for the SMTP client: hostile servers, huge texts and texts that try to
// smuggle a header, a recipient or a command. Each ends with a clear result and
// nothing injected reaches the server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "crypto/scramble.h"
#include "mail/smtp_client.h"
#include "smtp_fixture.h"
#include "support/test_util.h"

namespace talvik::test {
namespace {

using Strings = std::vector<std::string>;

// The MAIL FROM and single RCPT exchange, both answered 250. Tests that send a body to one
// recipient place it between OpenSteps and DATA.
const std::vector<TSmtpStep> kEnvelopeOk = {In("MAIL FROM:<a@x>"), Out("250 ok\r\n"), In("RCPT TO:<b@x>"),
                                            Out("250 ok\r\n")};

TEST_F(TSmtpFixture, ReplyLineOf100KBWithoutLineEnd) {
  // The start of the line counts as the reply (a broken code: an error); the rest is
  // dropped up to its end, and the next reply is read as usual.
  TSmtpScriptPeer peer(Join(OpenSteps(), {In("MAIL FROM:<a@x>"), Out(std::string(100 * 1024, 'x')), Wait(50),
                                          Out("\r\n"), In("RSET"), Out("250 reset\r\n")}));
  // The peer sends 100 KiB with no line end, waits 50 ms and only then sends the CRLF, so the
  // client must decide about the reply before the line is complete.
  Use(peer);
  client.FromName = "a@x";
  ASSERT_TRUE(client.OpenSync());
  // The overlong start of the line is taken as the reply and has no valid code, so MAIL FROM fails
  // with result 999.
  EXPECT_FALSE(client.MailFromSync());
  EXPECT_EQ(client.RequestResult(), 999);
  // The error message is capped at 4095 characters of the 100 KiB line, not the whole line.
  EXPECT_EQ(client.ErrorMessage().size(), 4095u);
  // RSET succeeding with "250 reset" shows that the tail of the long line, up to its late CRLF,
  // was thrown away and not read as the next reply.
  EXPECT_TRUE(client.RsetSync());
  EXPECT_EQ(client.LastResponse(), "250 reset");
  EXPECT_EQ(peer.Errors(), "");
}

TEST_F(TSmtpFixture, BannerLineOf100KBThatNeverEndsIsRefused) {
  // "220" is followed by 100 KiB of '-' and never ends. The peer's 3 s silence outlasts the 2 s
  // timeout set below, so only the timeout can end the Open.
  TSmtpScriptPeer peer({Out("220" + std::string(100 * 1024, '-')), Silence(3000)});
  Use(peer);
  client.Timeout = 2;
  EXPECT_FALSE(client.OpenSync());
  // Only a nonzero result is required here. The client must also not stay connected after giving
  // up.
  EXPECT_NE(client.RequestResult(), 0);
  EXPECT_FALSE(client.Connected());
}

TEST_F(TSmtpFixture, EndlessContinuationLinesEndAtTheTimeout) {
  // There are 2000 lines of "220-still talking", each 19 bytes, about 38 KB in all. No final line
  // without the hyphen ever arrives, so the banner reply never completes.
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += "220-still talking\r\n";
  TSmtpScriptPeer peer({Out(flood), Silence(4000)});
  Use(peer);
  client.Timeout = 1;
  EXPECT_FALSE(client.OpenSync());
  // The reply is still open when the 1 s timeout fires during the 4 s silence, and the client
  // reports 426 with the text "426 Timeout".
  EXPECT_EQ(client.StatusCode(), 426);
  EXPECT_EQ(client.ErrorMessage(), "426 Timeout");
}

TEST_F(TSmtpFixture, ServerThatNeverSendsABanner) {
  TSmtpScriptPeer peer({Silence(4000)});
  Use(peer);
  client.Timeout = 1;
  EXPECT_FALSE(client.ConnectSync());
  EXPECT_EQ(client.StatusCode(), 426);
  // After the timeout the client is back in smtpReady and not left in a connecting state.
  EXPECT_EQ(client.State(), smtpReady);
}

TEST_F(TSmtpFixture, ServerClosingRightAfterTheBanner) {
  // The peer reads HELO and then hangs up before any reply, so OpenSync fails with result 10004
  // and the connection is dropped.
  TSmtpScriptPeer peer({Out("220 ok\r\n"), In("HELO tester.example"), Hangup()});
  Use(peer);
  EXPECT_FALSE(client.OpenSync());
  EXPECT_EQ(client.RequestResult(), 10004);
  EXPECT_FALSE(client.Connected());
}

TEST_F(TSmtpFixture, ReplyCodesThatAreNoCodes) {
  // Each case gets its own loop and client, so one broken reply cannot leave state behind for the
  // next case.
  for (const char* reply : {"+250 signed\r\n", "0 zero\r\n", "99999999999999999999 huge\r\n", "\t250x\r\n"}) {
    TSmtpScriptPeer peer(Join(OpenSteps(), {In("RSET"), Out(reply)}));
    TEventLoop l2;
    TSyncSmtpCli c2(l2);
    c2.Host = "127.0.0.1";
    c2.Port = peer.PortText();
    c2.SignOn = "tester.example";
    ASSERT_TRUE(c2.OpenSync());
    const bool ok = c2.RsetSync();
    // "+250" and a tab before "250x" read as 250; the others are broken codes.
    const std::string r = reply;
    // Worked cases: "+250 signed" contains 250 and no "huge", so it must succeed. "0 zero" has no
    // 250, so it must fail with 999. The twenty-digit code has no 250 and also contains "huge", so
    // it fails too.
    const bool want = r.find("250") != std::string::npos && r.find("huge") == std::string::npos;
    EXPECT_EQ(ok, want) << r;
    if (!want) {
      EXPECT_EQ(c2.RequestResult(), 999) << r;
    }
  }
}

TEST_F(TSmtpFixture, TenThousandRecipients) {
  TSmtpScriptPeer peer(
      Join(OpenSteps(), {In("MAIL FROM:<a@x>"), Out("250 ok\r\n"), Repeat(10000, "RCPT TO:<r", "250 ok\r\n"),
                         In("DATA"), Out("354 go\r\n"), InMessage(), Out("250 queued\r\n")}));
  Use(peer);
  // 10000 round trips need far more than the 5 s the fixture sets.
  client.Timeout = 60;
  client.FromName = "a@x";
  std::string to;
  for (int i = 0; i < 10000; ++i) {
    client.RcptName.push_back("r" + std::to_string(i) + "@x");
    to += "r" + std::to_string(i) + "@x;";
  }
  // The To text is roughly 80 KB, so the header has to be cut.
  client.HdrTo = to;
  ASSERT_TRUE(client.OpenSync());
  EXPECT_TRUE(client.MailSync());
  const Strings lines = peer.Lines();
  int rcpt = 0;
  for (const auto& l : lines)
    if (l.rfind("RCPT TO:", 0) == 0) ++rcpt;
  EXPECT_EQ(rcpt, 10000);
  // lines[0] is HELO and lines[1] is MAIL FROM, so RCPT number i sits at index 2 + i. The last
  // one, r9999, is at index 10001, which proves the recipients went out in order.
  EXPECT_EQ(lines[1 + 10000], "RCPT TO:<r9999@x>");
  // The To header line is kept to its buffer of 1024 bytes.
  std::string to_line;
  for (const auto& l : peer.MessageLines())
    if (l.rfind("To: ", 0) == 0) to_line = l;
  // The whole To line, "To: " included, is 1023 characters long.
  EXPECT_EQ(to_line.size(), 1023u);
  EXPECT_EQ(peer.Errors(), "");
}

TEST_F(TSmtpFixture, BodyLineOfOneMegabyteIsCutByTheClient) {
  TSmtpScriptPeer peer(Join(
      OpenSteps(), Join(kEnvelopeOk, {In("DATA"), Out("354 go\r\n"), InMessage(), Out("250 queued\r\n")})));
  Use(peer);
  client.FromName = "a@x";
  client.RcptName = {"b@x"};
  const std::string huge(1 << 20, 'y');
  // Only the first call (n == 1) hands over the 1 MiB line. The next call clears `more`, which
  // ends the body after that single line.
  client.OnGetData = [&](TCustomSmtpClient*, int n, std::string& line, int, bool& more) {
    if (n == 1)
      line = huge;  // more than MaxLen: the client keeps MaxLen bytes
    else
      more = false;
  };
  ASSERT_TRUE(client.OpenSync());
  EXPECT_TRUE(client.MailSync());
  const Strings msg = peer.MessageLines();
  ASSERT_GE(msg.size(), 2u);
  // The last message line is the "." terminator, so the line before it is the cut body line: 1023
  // bytes of 'y'.
  EXPECT_EQ(msg[msg.size() - 2], std::string(1023, 'y'));
}

// CR, LF and NUL in header texts and addresses never start a header, a recipient
// or a command of their own; body lines with line breaks become several body lines.
TEST_F(TSmtpFixture, InjectedHeadersRecipientsAndCommandsNeverReachTheServer) {
  // CR and LF are removed from addresses, so the would-be RCPT and DATA commands stay inside the
  // MAIL FROM and RCPT TO lines as plain text.
  TSmtpScriptPeer peer(Join(
      OpenSteps(),
      {In("MAIL FROM:a@xRCPT TO:<evil@x>"), Out("250 ok\r\n"), In("RCPT TO:<b@xDATA>"), Out("250 ok\r\n"),
       In("DATA"), Out("354 go\r\n"), InMessage(), Out("250 queued\r\n"), In("QUIT"), Out("221 bye\r\n")}));
  Use(peer);
  // The length 21 covers exactly "a@x", CRLF and the 16-character RCPT text.
  client.FromName = std::string("a@x\r\nRCPT TO:<evil@x>", 21);
  client.RcptName = {"b@x\r\nDATA"};
  client.HdrFrom = "a@x\nBcc: evil@x";
  client.HdrTo = "b@x\r\nCc: evil@x";
  // An explicit length of 24 keeps the NUL and the "X-Cut" text after it. Building the string from
  // a C string would stop at the NUL.
  client.HdrSubject = std::string("Hi\r\nBcc: evil@x\0X-Cut: 1", 24);
  client.HdrReplyTo = "r@x\rX-Injected: 1";
  client.CharSet = "utf-8\"\r\nX-Injected: 2";
  // The second text holds a dot line and commands after CRLFs. The third holds a NUL within its 8
  // bytes.
  client.MailMessage = {"harmless", "x\r\n.\r\nRSET\r\nMAIL FROM:<evil@x>", std::string("nul\0byte", 8)};
  ASSERT_TRUE(client.OpenSync());
  EXPECT_TRUE(client.MailSync());
  EXPECT_TRUE(client.QuitSync());
  // Waiting until the peer has finished means the QUIT exchange is recorded before its lines are
  // checked.
  ASSERT_TRUE(WaitFor(
      loop, [&] { return peer.Finished(); }, 3000));
  EXPECT_EQ(peer.Errors(), "");
  const Strings msg = peer.MessageLines();
  size_t blank = 0;
  while (blank < msg.size() && !msg[blank].empty()) ++blank;
  ASSERT_LT(blank, msg.size());
  // Once CR and LF are stripped, the injected names are glued onto the previous header's value, so
  // no header line may begin with them.
  for (size_t i = 0; i < blank; ++i) {
    for (const char* bad : {"Bcc:", "Cc:", "X-Injected:", "X-Cut:"})
      EXPECT_NE(msg[i].rfind(bad, 0), 0u) << msg[i];
  }
  // The lone CR is dropped, so "X-Injected: 1" stays inside the Reply-To value.
  EXPECT_EQ(msg[0], "Reply-To: r@xX-Injected: 1");
  // The body text is split at its line breaks. Its lone "." is doubled to ".." so it cannot end
  // DATA early, the NUL is dropped, and the final "." is the client's own terminator.
  EXPECT_EQ(Strings(msg.begin() + long(blank) + 1, msg.end()),
            (Strings{"harmless", "x", "..", "RSET", "MAIL FROM:<evil@x>", "nulbyte", "."}));
  // The only commands the server saw are the client's own.
  const Strings cmds = After(peer.Lines(), ".");
  EXPECT_EQ(cmds, Strings{"QUIT"});
}

// ---- attachments ------------------------------------------------------------------------

TEST_F(TSmtpFixture, AttachmentsBecomeAMultipartBody) {
  TSandbox box;
  // 1000 random bytes. 1000 is not a multiple of 45, so the last base64 line is short.
  const std::string data = RandomBytes(1000, 7);
  box.Write("data.bin", data);
  // A zero-byte file still gets its own part, with headers and no data lines.
  box.Write("empty.txt", "");
  TSmtpScriptPeer peer(Join(
      OpenSteps(), Join(kEnvelopeOk, {In("DATA"), Out("354 go\r\n"), InMessage(), Out("250 queued\r\n")})));
  Use(peer);
  client.FromName = "a@x";
  client.RcptName = {"b@x"};
  client.MailMessage = {"see attached", ".dot"};
  client.SetEmailFiles({box.File("data.bin"), box.File("empty.txt")});
  // n counts the files from 0, so n == 1 is empty.txt, whose part is declared text/plain in the
  // tail below.
  client.OnAttachContentType = [](TCustomSmtpClient*, int n, std::string&, std::string& type) {
    if (n == 1) type = "text/plain";
  };
  client.OnAttachHeader = [](TCustomSmtpClient*, int n, const std::string&, std::vector<std::string>& h) {
    // The extra header goes only into data.bin's part, after its Content-Disposition lines.
    if (n == 0) h.push_back("X-Part: first");
  };
  ASSERT_TRUE(client.OpenSync());
  ASSERT_TRUE(client.MailSync());
  const std::string b = client.Boundary();
  ASSERT_EQ(b.rfind("= Multipart Boundary ", 0), 0u);
  // The boundary is the fixed prefix followed by exactly 10 more characters.
  EXPECT_EQ(b.size(), std::string("= Multipart Boundary ").size() + 10);
  const Strings msg = peer.MessageLines();
  size_t blank = 0;
  while (blank < msg.size() && !msg[blank].empty()) ++blank;
  std::string ct;
  for (size_t i = 0; i < blank; ++i)
    if (msg[i].rfind("Content-Type:", 0) == 0) ct = msg[i] + "|" + msg[i + 1];
  EXPECT_EQ(ct, "Content-Type: multipart/mixed;|\tboundary=\"" + b + "\"");
  Strings body(msg.begin() + long(blank) + 1, msg.end());
  Strings want = {"This is a multipart MIME message.",
                  "",
                  "--" + b,
                  "Content-Type: text/plain; charset=\"iso-8859-1\"",
                  "Content-Transfer-Encoding: 7bit",
                  "",
                  "see attached",
                  "..dot",
                  "--" + b,
                  "Content-Type: application/octet-stream;",
                  "\tname=\"data.bin\"",
                  "Content-Transfer-Encoding: base64",
                  "Content-Disposition: attachment;",
                  "\tfilename=\"data.bin\"",
                  "X-Part: first",
                  ""};
  ASSERT_GT(body.size(), want.size());
  EXPECT_EQ(Strings(body.begin(), body.begin() + long(want.size())), want);
  std::string decoded;
  size_t i = want.size();
  // Data lines run until the next line that starts with "--", the following boundary. Each line
  // carries at most 60 base64 characters.
  for (; i < body.size() && body[i].rfind("--", 0) != 0; ++i) {
    EXPECT_LE(body[i].size(), 60u);
    decoded += Base64Decode(body[i]);
  }
  EXPECT_EQ(decoded, data);
  // 60 base64 characters encode 45 bytes, so 1000 bytes need (1000 + 44) / 45 = 23 lines.
  EXPECT_EQ(i - want.size(), (data.size() + 44) / 45);
  Strings tail(body.begin() + long(i), body.end());
  // The empty file's part ends right at its blank line. It is followed by the closing boundary
  // with its trailing "--" and then the "." terminator.
  EXPECT_EQ(tail, (Strings{"--" + b, "Content-Type: text/plain;", "\tname=\"empty.txt\"",
                           "Content-Transfer-Encoding: base64", "Content-Disposition: attachment;",
                           "\tfilename=\"empty.txt\"", "", "--" + b + "--", "."}));
}

TEST_F(TSmtpFixture, AttachingAMissingFileIsRefused) {
  TSandbox box;
  box.Write("here.txt", "x");
  client.SetEmailFiles({box.File("here.txt")});
  try {
    // One missing name makes the whole call throw SmtpException, including the present file.
    client.SetEmailFiles({box.File("here.txt"), box.File("gone.txt")});
    FAIL() << "no exception";
  } catch (const SmtpException& e) {
    EXPECT_EQ(std::string(e.what()), "File not found '" + box.File("gone.txt") + "'");
  }
  // The list set by the earlier successful call is unchanged after the failed one.
  EXPECT_EQ(client.EmailFiles(), Strings{box.File("here.txt")});
}

TEST_F(TSmtpFixture, AttachmentRemovedBeforeSendingEndsTheMailWithoutData) {
  TSandbox box;
  box.Write("soon-gone.txt", "x");
  TSmtpScriptPeer peer(Join(OpenSteps(), Join(kEnvelopeOk, {In("QUIT"), Out("221 bye\r\n")})));
  Use(peer);
  client.FromName = "a@x";
  client.RcptName = {"b@x"};
  client.SetEmailFiles({box.File("soon-gone.txt")});
  ::unlink(box.File("soon-gone.txt").c_str());
  ASSERT_TRUE(client.OpenSync());
  // The script goes from RCPT straight to QUIT. The mail fails with "File not found", and the peer
  // reporting no errors shows that no DATA was sent.
  EXPECT_FALSE(client.MailSync());
  EXPECT_NE(client.ErrorMessage().find("File not found"), std::string::npos) << client.ErrorMessage();
  EXPECT_TRUE(client.QuitSync());
  ASSERT_TRUE(WaitFor(
      loop, [&] { return peer.Finished(); }, 3000));
  EXPECT_EQ(peer.Errors(), "");
}

}  // namespace
}  // namespace talvik::test
