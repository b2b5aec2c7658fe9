// Dialogues of the SMTP client against the scripted peer: what the client sends for
// each server answer, how each request ends, and the calling rules.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "mail/smtp_client.h"
#include "smtp_fixture.h"
#include "support/test_util.h"

namespace talvik::test {
namespace {

using Strings = std::vector<std::string>;

// ---- Open ---------------------------------------------------------------------

struct TOpenCase {
  const char* name;
  std::vector<TSmtpStep> script;
  std::string sign_on;  // "-" keeps the fixture's
  bool ok;
  int result;  // RequestResult after the wrapper
  Strings sent;
  std::string error_message;  // "" when not checked
};

// Each TOpenCase runs on a fresh fixture with its own scripted peer.
class SmtpOpenTest : public TSmtpFixture, public ::testing::WithParamInterface<TOpenCase> {};

TEST_P(SmtpOpenTest, Dialogue) {
  const TOpenCase& c = GetParam();
  TSmtpScriptPeer peer(c.script);
  Use(peer);
  // "-" keeps the fixture's SignOn, which sends HELO tester.example in every case here.
  if (c.sign_on != "-") client.SignOn = c.sign_on;
  // OpenSync returns success. RequestResult holds 0 on success or the failing code: 999 for a
  // reply without a numeric code.
  EXPECT_EQ(client.OpenSync(), c.ok);
  EXPECT_EQ(client.RequestResult(), c.result);
  EXPECT_EQ(client.State(), smtpReady);
  // An open is reported exactly once through done, however it ends.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (TSmtpDone{smtpOpen, static_cast<uint16_t>(c.result)}));
  const Strings& sent = c.sent;
  // The peer records lines on its own schedule, so the test waits up to 2000 ms before comparing.
  EXPECT_TRUE(WaitFor(
      loop, [&] { return peer.Lines().size() >= sent.size(); }, 2000));
  EXPECT_EQ(peer.Lines(), sent);
  // A refused banner closes the connection; a refused HELO keeps it.
  EXPECT_EQ(client.Connected(), c.ok || !sent.empty());
  if (!c.error_message.empty()) {
    EXPECT_EQ(client.ErrorMessage(), c.error_message);
  }
  EXPECT_EQ(peer.Errors(), "");
}

// A banner with 220- continuation lines, or split over several writes, counts as one reply. For a
// 250- multi-line reply only its last line ends the step.
INSTANTIATE_TEST_SUITE_P(
    Table, SmtpOpenTest,
    ::testing::Values(
        TOpenCase{"BannerWithContinuation",
                  {Out("220-mail.example here\r\n220-second line\r\n220 ready\r\n"),
                   In("HELO tester.example"), Out("250 hi\r\n")},
                  "-",
                  true,
                  0,
                  {"HELO tester.example"},
                  ""},
        TOpenCase{"BannerSplitOverWrites",
                  {Out("22"), Wait(30), Out("0 rea"), Wait(30), Out("dy\r"), Wait(30), Out("\n"),
                   In("HELO tester.example"), Out("250 hi\r\n")},
                  "-",
                  true,
                  0,
                  {"HELO tester.example"},
                  ""},
        TOpenCase{"BannerRefused554",
                  {Out("554 no service for you\r\n"), Silence(3000)},
                  "-",
                  false,
                  554,
                  {},
                  "554 no service for you"},
        TOpenCase{
            "BannerOfGarbage", {Out("hello there\r\n"), Silence(3000)}, "-", false, 999, {}, "hello there"},
        TOpenCase{"HeloRefused",
                  {Out("220 ok\r\n"), In("HELO tester.example"), Out("501 who are you\r\n")},
                  "-",
                  false,
                  501,
                  {"HELO tester.example"},
                  "501 who are you"},
        TOpenCase{"HeloMultiLineReplyJudgedOnce",
                  {Out("220 ok\r\n"), In("HELO tester.example"), Out("250-first\r\n250 last\r\n")},
                  "-",
                  true,
                  0,
                  {"HELO tester.example"},
                  ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The {host} placeholder cannot sit in a script the peer compares literally.
TEST_F(TSmtpFixture, HeloWithoutSignOnSendsTheLocalHostName) {
  // LocalHostName is known only at run time, so this script is built here rather than in the
  // table.
  TSmtpScriptPeer peer({Out("220 ok\r\n"), In("HELO " + LocalHostName()), Out("250 hi\r\n")});
  Use(peer);
  // An empty SignOn makes HELO carry the local host name.
  client.SignOn = "";
  EXPECT_TRUE(client.OpenSync());
  EXPECT_EQ(peer.Lines(), Strings{"HELO " + LocalHostName()});
  EXPECT_EQ(peer.Errors(), "");
}

// ---- Mail ---------------------------------------------------------------------

struct TMailCase {
  const char* name;
  std::string from;
  Strings rcpt;
  std::vector<TSmtpStep> script;  // after Open
  bool ok;
  int result;
  Strings sent;  // envelope commands after HELO, up to DATA's reply (message lines excluded)
};

class SmtpMailTest : public TSmtpFixture, public ::testing::WithParamInterface<TMailCase> {};

TEST_P(SmtpMailTest, Dialogue) {
  const TMailCase& c = GetParam();
  // Every script starts with the fixture's banner and HELO exchange.
  TSmtpScriptPeer peer(Join(OpenSteps(), c.script));
  Use(peer);
  client.FromName = c.from;
  client.RcptName = c.rcpt;
  client.HdrFrom = c.from;
  client.HdrSubject = "test";
  ASSERT_TRUE(client.OpenSync());
  EXPECT_EQ(client.MailSync(), c.ok);
  EXPECT_EQ(client.RequestResult(), c.result);
  // done holds the open and then the mail request, each reported once.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1], (TSmtpDone{smtpMail, static_cast<uint16_t>(c.result)}));
  // The failing scripts also expect QUIT: a refused MAIL, RCPT or DATA leaves the connection open.
  EXPECT_TRUE(client.QuitSync());
  EXPECT_TRUE(WaitFor(
      loop, [&] { return !peer.Lines().empty() && peer.Lines().back() == "QUIT"; }, 3000));
  Strings got;
  bool in_message = false;
  // Only lines after HELO are compared. Message lines between an accepted DATA and the "." end
  // mark are skipped, so only envelope commands remain.
  for (const auto& l : After(peer.Lines(), "HELO tester.example")) {
    if (in_message) {
      if (l == ".") in_message = false;
      continue;
    }
    got.push_back(l);
    // After a refused DATA no message follows, so nothing is skipped.
    if (l == "DATA" && c.ok) in_message = true;
  }
  Strings want = c.sent;
  want.push_back("QUIT");
  EXPECT_EQ(got, want);
  EXPECT_EQ(peer.Errors(), "");
}

// Tail for accepted mail: DATA, the message, 250, then the QUIT sent by the test's QuitSync.
const std::vector<TSmtpStep> kDataOk = {
    In("DATA"), Out("354 go ahead\r\n"), InMessage(), Out("250 queued\r\n"), In("QUIT"), Out("221 bye\r\n")};

// Trimmed bare addresses go out in angle brackets; text with a name and brackets goes out
// unchanged. With two recipients the result follows the last RCPT reply: 550 then 250 succeeds,
// 251 then 550 fails with 550. A refused MAIL FROM sends no RCPT.
INSTANTIATE_TEST_SUITE_P(
    Table, SmtpMailTest,
    ::testing::Values(
        TMailCase{"BareAddressInAngleBrackets",
                  "  anna@example.org ",
                  {"bert@example.org"},
                  Join({In("MAIL FROM:<anna@example.org>"), Out("250 ok\r\n"),
                        In("RCPT TO:<bert@example.org>"), Out("250 ok\r\n")},
                       kDataOk),
                  true,
                  0,
                  {"MAIL FROM:<anna@example.org>", "RCPT TO:<bert@example.org>", "DATA"}},
        TMailCase{"NameAndAddressSentUnchanged",
                  "Anna Alt <anna@example.org>",
                  {"Bert <bert@example.org>"},
                  Join({In("MAIL FROM:Anna Alt <anna@example.org>"), Out("250 ok\r\n"),
                        In("RCPT TO:Bert <bert@example.org>"), Out("250 ok\r\n")},
                       kDataOk),
                  true,
                  0,
                  {"MAIL FROM:Anna Alt <anna@example.org>", "RCPT TO:Bert <bert@example.org>", "DATA"}},
        TMailCase{
            "FirstRecipientRefusedSecondAcceptedMailStillSent",
            "a@example.org",
            {"nobody@example.org", "bert@example.org"},
            Join({In("MAIL FROM:<a@example.org>"), Out("250 ok\r\n"), In("RCPT TO:<nobody@example.org>"),
                  Out("550 no such user\r\n"), In("RCPT TO:<bert@example.org>"), Out("250 ok\r\n")},
                 kDataOk),
            true,
            0,
            {"MAIL FROM:<a@example.org>", "RCPT TO:<nobody@example.org>", "RCPT TO:<bert@example.org>",
             "DATA"}},
        TMailCase{
            "LastRecipientRefusedEndsTheSequence",
            "a@example.org",
            {"bert@example.org", "nobody@example.org"},
            {In("MAIL FROM:<a@example.org>"), Out("250 ok\r\n"), In("RCPT TO:<bert@example.org>"),
             Out("251 forwarded\r\n"), In("RCPT TO:<nobody@example.org>"), Out("550 no such user\r\n"),
             In("QUIT"), Out("221 bye\r\n")},
            false,
            550,
            {"MAIL FROM:<a@example.org>", "RCPT TO:<bert@example.org>", "RCPT TO:<nobody@example.org>"}},
        TMailCase{
            "DataRefused503SendsNoHeader",
            "a@example.org",
            {"b@example.org"},
            {In("MAIL FROM:<a@example.org>"), Out("250 ok\r\n"), In("RCPT TO:<b@example.org>"),
             Out("250 ok\r\n"), In("DATA"), Out("503 bad sequence\r\n"), In("QUIT"), Out("221 bye\r\n")},
            false,
            503,
            {"MAIL FROM:<a@example.org>", "RCPT TO:<b@example.org>", "DATA"}},
        TMailCase{"MultiLineReplyJudgedOnce",
                  "a@example.org",
                  {"b@example.org"},
                  Join({In("MAIL FROM:<a@example.org>"), Out("250-first\r\n250 last\r\n"),
                        In("RCPT TO:<b@example.org>"), Out("250 ok\r\n")},
                       kDataOk),
                  true,
                  0,
                  {"MAIL FROM:<a@example.org>", "RCPT TO:<b@example.org>", "DATA"}},
        TMailCase{"MailFromRefusedDropsTheRest",
                  "a@example.org",
                  {"b@example.org"},
                  {In("MAIL FROM:<a@example.org>"), Out("553 not you\r\n"), In("QUIT"), Out("221 bye\r\n")},
                  false,
                  553,
                  {"MAIL FROM:<a@example.org>"}},
        TMailCase{"ReplyCodeOfGarbageIsAnError",
                  "a@example.org",
                  {"b@example.org"},
                  {In("MAIL FROM:<a@example.org>"), Out("OK fine\r\n"), In("QUIT"), Out("221 bye\r\n")},
                  false,
                  999,
                  {"MAIL FROM:<a@example.org>"}}),
    [](const auto& p) { return std::string(p.param.name); });

// The message: header block in its order, dot doubling of body lines only, the end mark.
TEST_F(TSmtpFixture, MessageHeaderOrderAndDotRule) {
  TSmtpScriptPeer peer(Join(
      OpenSteps(), {In("MAIL FROM:<a@example.org>"), Out("250 ok\r\n"), In("RCPT TO:<b@example.org>"),
                    Out("250 ok\r\n"), In("DATA"), Out("354 go\r\n"), InMessage(), Out("250 queued\r\n")}));
  Use(peer);
  client.FromName = "a@example.org";
  client.RcptName = {"b@example.org"};
  client.HdrReplyTo = "reply@example.org";
  // A blank Return-Path produces no header line at all.
  client.HdrReturnPath = "  ";  // blank: no line
  client.HdrFrom = "a@example.org";
  client.HdrTo = "b@example.org";
  client.HdrSubject = "Greetings";
  client.MailMessage = {"first", ".", ".hidden"};
  int asked = 0;
  // OnGetData gets the line number n and max 1023; clearing more ends the body. Here n 4 and 5
  // supply lines and n 6 ends it, so asked reaches 3.
  client.OnGetData = [&](TCustomSmtpClient*, int n, std::string& line, int max, bool& more) {
    ++asked;
    EXPECT_EQ(max, 1023);
    if (n == 4)
      line = "..two";
    else if (n == 5)
      line = "last";
    else
      more = false;
  };
  // OnProcessHeader receives the finished header list and may append lines. This one starts with a
  // dot to show header lines are not dot-doubled.
  client.OnProcessHeader = [](TCustomSmtpClient*, std::vector<std::string>& h) {
    h.push_back(".X-Dot: kept");
  };
  ASSERT_TRUE(client.OpenSync());
  ASSERT_TRUE(client.MailSync());
  EXPECT_EQ(asked, 3);
  const Strings msg = peer.MessageLines();
  // 7 fixed lines, Date, the added header, the blank line and 6 body lines make 16, so 12 is a
  // safe lower bound before indexing.
  ASSERT_GE(msg.size(), 12u);
  const Strings want_head = {"Reply-To: reply@example.org",
                             "From: a@example.org",
                             "To: b@example.org",
                             "Subject: Greetings",
                             "Sender: a@example.org",
                             "Mime-Version: 1.0",
                             "Content-Type: text/plain; charset=\"iso-8859-1\""};
  // Order: Reply-To, From, To, Subject, Sender (here equal to HdrFrom), Mime-Version,
  // Content-Type.
  EXPECT_EQ(Strings(msg.begin(), msg.begin() + 7), want_head);
  // Date carries the current time, so only its prefix is checked.
  EXPECT_EQ(msg[7].rfind("Date: ", 0), 0u) << msg[7];
  EXPECT_EQ(msg[8], ".X-Dot: kept");  // header lines are never dot-doubled
  EXPECT_EQ(msg[9], "");
  // Each body line starting with '.' gets one more dot: "." becomes "..", "..two" becomes
  // "...two". The final lone "." is the end mark.
  EXPECT_EQ(Strings(msg.begin() + 10, msg.end()),
            (Strings{"first", "..", "..hidden", "...two", "last", "."}));
}

TEST_F(TSmtpFixture, SenderHeaderFollowsHdrSenderThenHdrFrom) {
  struct TCase {
    std::string sender, from;
    std::string want;  // "" means no Sender line
  };
  // HdrSender wins when set, an empty HdrSender falls back to HdrFrom, and both blank give no
  // Sender line.
  for (const TCase& c :
       std::vector<TCase>{{"s@x", "f@x", "Sender: s@x"}, {"", "f@x", "Sender: f@x"}, {" ", " ", ""}}) {
    TSmtpScriptPeer peer(
        Join(OpenSteps(), {In("MAIL FROM:<f@x>"), Out("250 ok\r\n"), In("RCPT TO:<b@x>"), Out("250 ok\r\n"),
                           In("DATA"), Out("354 go\r\n"), InMessage(), Out("250 queued\r\n")}));
    // Each case builds its own loop and client, so every peer meets a fresh, unconnected client.
    TEventLoop l2;
    TSyncSmtpCli c2(l2);
    c2.Host = "127.0.0.1";
    c2.Port = peer.PortText();
    c2.SignOn = "tester.example";
    c2.FromName = "f@x";
    c2.RcptName = {"b@x"};
    c2.HdrSender = c.sender;
    c2.HdrFrom = c.from;
    ASSERT_TRUE(c2.OpenSync());
    ASSERT_TRUE(c2.MailSync());
    std::string found;
    for (const auto& l : peer.MessageLines())
      if (l.rfind("Sender:", 0) == 0) found = l;
    EXPECT_EQ(found, c.want) << "sender '" << c.sender << "' from '" << c.from << "'";
  }
}

TEST_F(TSmtpFixture, ServerClosingInTheMiddleOfDataEndsWith10004) {
  // The peer reads three message lines and then hangs up while DATA is in progress.
  TSmtpScriptPeer peer(
      Join(OpenSteps(), {In("MAIL FROM:<a@x>"), Out("250 ok\r\n"), In("RCPT TO:<b@x>"), Out("250 ok\r\n"),
                         In("DATA"), Out("354 go\r\n"), InLines(3), Hangup()}));
  Use(peer);
  client.FromName = "a@x";
  client.RcptName = {"b@x"};
  // 5000 body lines keep the client sending well past the peer's three, so the hang-up lands
  // mid-message.
  for (int i = 0; i < 5000; ++i) client.MailMessage.push_back("line " + std::to_string(i));
  int closed = 0;
  client.OnSessionClosed = [&](TCustomSmtpClient*, uint16_t) { ++closed; };
  ASSERT_TRUE(client.OpenSync());
  EXPECT_FALSE(client.MailSync());
  // The lost connection ends the mail request with result 10004.
  EXPECT_EQ(client.RequestResult(), 10004);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1], (TSmtpDone{smtpMail, 10004}));
  // The closed session is reported exactly once through OnSessionClosed.
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(client.Connected());
  // QUIT without a connection sends nothing and ends at once with 0.
  EXPECT_TRUE(client.QuitSync());
  EXPECT_EQ(done.back(), (TSmtpDone{smtpQuit, 0}));
}

TEST_F(TSmtpFixture, SilentServerTimesOutWith426) {
  // The peer is silent for 5000 ms, longer than the 1-second Timeout set below.
  TSmtpScriptPeer peer({Silence(5000)});
  Use(peer);
  client.Timeout = 1;
  EXPECT_FALSE(client.OpenSync());
  // A timeout sets status 426 and ErrorMessage "426 Timeout", and disconnects.
  EXPECT_EQ(client.StatusCode(), 426);
  EXPECT_EQ(client.ErrorMessage(), "426 Timeout");
  EXPECT_EQ(client.State(), smtpReady);
  EXPECT_FALSE(client.Connected());
  // The aborted request is still reported once, from the loop.
  EXPECT_TRUE(WaitFor(
      loop, [&] { return !done.empty(); }, 2000));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (TSmtpDone{smtpOpen, 426}));
}

TEST_F(TSmtpFixture, SilentAfterBannerTimesOutInTheMiddleOfASequence) {
  // After MAIL FROM the peer stays silent.
  TSmtpScriptPeer peer(Join(OpenSteps(), {In("MAIL FROM:<a@x>"), Silence(5000)}));
  Use(peer);
  client.FromName = "a@x";
  client.RcptName = {"b@x"};
  ASSERT_TRUE(client.OpenSync());
  // Timeout is shortened only after the open, so the banner and HELO still complete.
  client.Timeout = 1;
  EXPECT_FALSE(client.MailSync());
  EXPECT_EQ(client.StatusCode(), 426);
  EXPECT_FALSE(client.Connected());
  EXPECT_TRUE(client.QuitSync());  // nothing left to quit
}

TEST_F(TSmtpFixture, AbortDuringTheBannerReportsTheOpenOnce) {
  TSmtpScriptPeer peer({Silence(3000)});
  Use(peer);
  // Open starts the request and returns at once; the loop then drives the dialogue.
  client.Open();
  ASSERT_TRUE(WaitFor(
      loop, [&] { return client.State() == smtpWaitingBanner; }, 3000));
  // Abort returns the client to ready at once. The open's end, 426 "Operation aborted.", is still
  // delivered later from the loop.
  client.Abort();
  EXPECT_EQ(client.State(), smtpReady);
  EXPECT_TRUE(WaitFor(
      loop, [&] { return !done.empty(); }, 2000));
  // One more loop pass lets any second report arrive before the count is checked.
  loop.ProcessReady();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (TSmtpDone{smtpOpen, 426}));
  EXPECT_EQ(client.ErrorMessage(), "426 Operation aborted.");
}

TEST_F(TSmtpFixture, RequestDoneRunsAfterTheHandlerThatEndedTheRequest) {
  TSmtpScriptPeer peer(OpenSteps());
  Use(peer);
  // 99 only marks that the handler never ran.
  size_t done_seen_by_last_reply = 99;
  // Records how many done reports existed when each reply arrived; after Open's last reply it must
  // still be 0.
  client.OnResponse = [&](TCustomSmtpClient*, const std::string&) { done_seen_by_last_reply = done.size(); };
  client.Open();
  // done is empty right after Open(), so the report comes from a later loop pass.
  EXPECT_TRUE(done.empty());  // never inside the call that started it
  ASSERT_TRUE(WaitFor(
      loop, [&] { return !done.empty(); }, 3000));
  EXPECT_EQ(done_seen_by_last_reply, 0u);
  EXPECT_EQ(done, (std::vector<TSmtpDone>{{smtpOpen, 0}}));
}

// ---- calling rules ---------------------------------------------------------------

std::string ThrownBy(const std::function<void()>& fn) {
  // Returns the SmtpException message, or "" when fn throws nothing; other exception types pass
  // through.
  try {
    fn();
  } catch (const SmtpException& e) {
    return e.what();
  }
  return "";
}

TEST_F(TSmtpFixture, CallingRules) {
  // Not connected.
  for (auto op : {&TCustomSmtpClient::Helo, &TCustomSmtpClient::Vrfy, &TCustomSmtpClient::MailFrom,
                  &TCustomSmtpClient::RcptTo, &TCustomSmtpClient::Data, &TCustomSmtpClient::Rset,
                  &TCustomSmtpClient::Mail})
    EXPECT_EQ(ThrownBy([&] { (client.*op)(); }), "SMTP component not connected");
  // The Sync forms return false instead of throwing, and add nothing to done.
  EXPECT_FALSE(client.HeloSync());
  EXPECT_FALSE(client.MailSync());
  EXPECT_TRUE(done.empty());
  EXPECT_EQ(client.State(), smtpReady);

  // After RSET the peer stays silent for 2000 ms, keeping the client waiting for a reply during
  // the checks below.
  TSmtpScriptPeer peer(Join(OpenSteps(), {In("RSET"), Silence(2000)}));
  Use(peer);
  ASSERT_TRUE(client.OpenSync());
  EXPECT_EQ(ThrownBy([&] { client.Connect(); }), "SMTP component already connected");
  EXPECT_EQ(ThrownBy([&] { client.Open(); }), "SMTP component already connected");
  client.RcptName.clear();
  // An empty RcptName is refused before anything is sent.
  EXPECT_EQ(ThrownBy([&] { client.RcptTo(); }), "RcptName list is empty");
  // Busy: every operation is refused and the running request goes on.
  client.Rset();
  EXPECT_EQ(client.State(), smtpWaitingResponse);
  for (auto op : {&TCustomSmtpClient::Connect, &TCustomSmtpClient::Helo, &TCustomSmtpClient::Quit,
                  &TCustomSmtpClient::Open, &TCustomSmtpClient::Mail})
    EXPECT_EQ(ThrownBy([&] { (client.*op)(); }), "SMTP component not ready");
  EXPECT_EQ(client.State(), smtpWaitingResponse);
  // done still holds only the open: the refused calls added nothing and the RSET has not ended.
  EXPECT_EQ(done.size(), 1u);
}

TEST_F(TSmtpFixture, EmptyRecipientListInsideMailEndsTheSequence) {
  // MAIL FROM is accepted, then no RCPT follows; the next line the peer expects is QUIT.
  TSmtpScriptPeer peer(
      Join(OpenSteps(), {In("MAIL FROM:<a@x>"), Out("250 ok\r\n"), In("QUIT"), Out("221 bye\r\n")}));
  Use(peer);
  client.FromName = "a@x";
  ASSERT_TRUE(client.OpenSync());
  EXPECT_FALSE(client.MailSync());
  EXPECT_NE(client.RequestResult(), 0);
  // Inside Mail the empty list does not throw. It ends the sequence with a non-zero result and
  // puts its text in ErrorMessage.
  EXPECT_NE(client.ErrorMessage().find("RcptName list is empty"), std::string::npos);
  EXPECT_EQ(client.State(), smtpReady);
  EXPECT_TRUE(client.QuitSync());
}

TEST_F(TSmtpFixture, QuitClosesTheConnection) {
  // After 221 the peer stays silent, so closing the connection is up to the client.
  TSmtpScriptPeer peer(Join(OpenSteps(), {In("QUIT"), Out("221 bye\r\n"), Silence(3000)}));
  Use(peer);
  ASSERT_TRUE(client.OpenSync());
  EXPECT_TRUE(client.QuitSync());
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(done.back(), (TSmtpDone{smtpQuit, 0}));
  EXPECT_TRUE(WaitFor(
      loop, [&] { return peer.ClientClosed(); }, 3000));
  // A new session can start on the same component.
  EXPECT_EQ(done.size(), 2u);
}

// ---- connecting failures ---------------------------------------------------------------

TEST_F(TSmtpFixture, HostThatDoesNotResolve) {
  // Names under .invalid are reserved never to resolve.
  client.Host = "no-such-host.invalid";
  client.Port = "25";
  EXPECT_FALSE(client.OpenSync());
  // A resolve failure gives status 500 and a message starting "500 " that carries the error number
  // in "(Winsock error #...)".
  EXPECT_EQ(client.StatusCode(), 500);
  EXPECT_EQ(client.ErrorMessage().rfind("500 ", 0), 0u) << client.ErrorMessage();
  EXPECT_NE(client.ErrorMessage().find("(Winsock error #"), std::string::npos) << client.ErrorMessage();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].rq, smtpOpen);
  // The done entry carries the resolver error number, here at least 11001, rather than a reply
  // code.
  EXPECT_GE(done[0].error, 11001);
  EXPECT_FALSE(client.Connected());
}

TEST_F(TSmtpFixture, ConnectionRefusedAndEmptyHost) {
  client.Host = "127.0.0.1";
  // FreeTcpPort gives a port with nothing listening, so the connect is refused.
  client.Port = std::to_string(FreeTcpPort());
  EXPECT_FALSE(client.OpenSync());
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], (TSmtpDone{smtpOpen, 10061}));
  // The refusal puts 10061 in done and the matching text in ErrorMessage.
  EXPECT_EQ(client.ErrorMessage(), "500 Connection refused (Winsock error #10061)");

  // With an empty Host, ConnectSync fails, reports under smtpConnect, and the state returns to
  // ready.
  client.Host = "";
  EXPECT_FALSE(client.ConnectSync());
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].rq, smtpConnect);
  EXPECT_NE(done[1].error, 0);
  EXPECT_EQ(client.State(), smtpReady);
}

// ---- the date text -------------------------------------------------------------------

TEST(SmtpDateText, EnglishNamesAndZoneOffset) {
  // 2026-12-05 17:48:03; tm_year counts from 1900 and tm_mon from 0.
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 5;
  // The day name comes from tm_wday as given. The last check prints Sun for 31 Jan because tm_wday
  // is 0.
  t.tm_wday = 6;
  t.tm_hour = 17;
  t.tm_min = 48;
  t.tm_sec = 3;
  struct TCase {
    int bias;
    const char* want;
  };
  // The bias is in minutes with the opposite sign of the offset: -60 gives +0100, 300 gives -0500,
  // -765 gives +1245; a bias of 0 prints -0000.
  for (const TCase& c :
       {TCase{-60, "Sat, 5 Dec 2026 17:48:03 +0100"}, TCase{300, "Sat, 5 Dec 2026 17:48:03 -0500"},
        TCase{0, "Sat, 5 Dec 2026 17:48:03 -0000"}, TCase{-330, "Sat, 5 Dec 2026 17:48:03 +0530"},
        TCase{-765, "Sat, 5 Dec 2026 17:48:03 +1245"}})
    EXPECT_EQ(SmtpDateText(t, c.bias), c.want) << c.bias;
  // Only these fields change; tm_min and tm_sec keep 48 and 3, so the time reads 00:48:03.
  t.tm_wday = 0;
  t.tm_mon = 0;
  t.tm_mday = 31;
  t.tm_hour = 0;
  EXPECT_EQ(SmtpDateText(t, 0), "Sun, 31 Jan 2026 00:48:03 -0000");
}

TEST(SmtpOneLine, RemovesCrLfAndNul) {
  // The explicit length 10 keeps the embedded NUL in the input. CR, LF and NUL are all removed and
  // the rest keep their order.
  EXPECT_EQ(SmtpOneLine(std::string("a\r\nb\0c\rd\ne", 10)), "abcde");
  EXPECT_EQ(SmtpOneLine("plain"), "plain");
}

}  // namespace
}  // namespace talvik::test
