// The remote maintenance window through a real socket: the check handler and the
// user administration handler with Chromium-shaped multipart bodies, the pages,
// the protocol memo, the login defences and bad bodies.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/fuzz_util.h"
#include "web/webserv_fixture.h"

namespace talvik {
namespace {

using test::TFields;

// The date and time come from TWebClock's fixed ShortDate and LongTime, so the whole line can be
// compared exactly.
const char* const kMenuLog = "05.12.2026 14:03:07 Administratorzugriff via Fernwartung (HTTP) [MENUE]";
// Logged when check.htm refuses the credentials, even when only Zurueck is pressed.
const char* const kRejectLog =
    "05.12.2026 14:03:07 Administrator Zugriffsversuch via Fernwartung (HTTP). Zugriff abgewiesen... "
    "[FALSCHER "
    "LOGIN]";
// The escaped bytes are UTF-8 and must match byte for byte.
const char* const kOptionsLog =
    "05.12.2026 14:03:07 Administrator \xC3\xA4nderte Optionen via Fernwartung(HTTP) [Optionen]";

// Each fragment must appear, in this order.
::testing::AssertionResult InOrder(const std::string& body, const std::vector<std::string>& fragments) {
  // Each search starts just past the previous match, so fragments may not overlap and must follow
  // one another. On failure the first 6000 characters of the body are shown.
  size_t pos = 0;
  for (const std::string& f : fragments) {
    size_t p = body.find(f, pos);
    if (p == std::string::npos)
      return ::testing::AssertionFailure() << "missing (in order) «" << f << "» in\n" << body.substr(0, 6000);
    pos = p + f.size();
  }
  return ::testing::AssertionSuccess();
}

// Uses the stock login "a" / "b" that WebServFixture's constructor sets.
class WebServFormTest : public test::WebServFixture {};

// Start disables the start button and port field and enables stop. Stopping finishes through the
// loop, so the test waits for the start button before checking the stopped state.
TEST_F(WebServFormTest, WindowControlsAndServerStates) {
  EXPECT_EQ(form->Window.Caption(), "TALV PRO Fernwartungstool");
  EXPECT_EQ(form->PortEdit.Text(), "80");
  EXPECT_EQ(form->StartButton.Caption(), "&Start");
  EXPECT_EQ(form->StopButton.Caption(), "St&op");
  EXPECT_EQ(form->ClearButton.Caption(), "L\xC3\xB6schen");
  EXPECT_EQ(form->DisplayHeaderCheckBox.Caption(), "Header prot.");
  EXPECT_FALSE(form->StopButton.Enabled());
  Start();
  EXPECT_FALSE(form->StartButton.Enabled());
  EXPECT_FALSE(form->PortEdit.Enabled());
  EXPECT_TRUE(form->StopButton.Enabled());
  EXPECT_EQ(form->DisplayMemo.Lines().back(), "Server is waiting for connections");
  form->StopButtonClick();
  ASSERT_TRUE(test::WaitFor(loop, [&] { return form->StartButton.Enabled(); }));
  EXPECT_FALSE(form->StopButton.Enabled());
  EXPECT_EQ(form->DisplayMemo.Lines().back(), "Server stopped");
  form->ClearButtonClick();
  EXPECT_EQ(form->DisplayMemo.Count(), 0);
}

// Every case posts to check.htm with a fresh log and expects 200 with a matching Content-Length.
// The line added to Memo1 before the start is what the log page must show, followed by "<br>".
TEST_F(WebServFormTest, CheckHandlerSteps) {
  Memo1.Add("Verbunden mit ftp.example.org");
  Start();
  struct Case {
    const char* name;
    TFields fields;
    std::vector<std::string> page;  // fragments in order; empty: an empty body
    const char* log_line;           // nullptr: no log line
  };
  // Credentials are checked before the button: with a wrong password even Optionen ends on the
  // error page. Zurueck without any fields shows the empty login form but still logs a refusal.
  // With good credentials only Senden and Menue log the menu line, and an unknown button gets an
  // empty body and no log line.
  const Case cases[] = {
      {"good login",
       {{"User", "a"}, {"Pass", "b"}, {"GO", "Senden"}},
       {"<HTML><HEAD><TITLE>The Talvik FTP Server</TITLE><form enctype=\"multipart/form-data\" "
        "method=\"post\" "
        "action=\"check.htm\">\r\n</HEAD>\r\n<BODY>",
        "TALVC-Norvana Version - Willkommen</font></font>\r\n", "<b>Herzlich Willkommen a,</b>\r\n",
        "Der Norvana Server-Client w\xC3\xBCnscht Ihnen einen angenehmen Tag und eine gute "
        "Konfiguration.<br>",
        "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Logdatei ansehen\"><br><br>\r\n",
        "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Optionen\"><br><br>\r\n",
        "<INPUT TYPE=\"HIDDEN\" NAME=\"User\" value=\"a\">", "NAME=\"Session\" value=\"",
        "</b>\r\n<font>\r\n</td>\r\n</tr>\r\n</table>\r\n</center>\r\n</BODY>\r\n</HTML>\r\n"},
       kMenuLog},
      {"wrong password",
       {{"User", "a"}, {"Pass", "x"}, {"GO", "Senden"}},
       {"TALVC-Norvana Version - Loginfehler", "<b>Falscher Login</b>",
        "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Zurueck\">"},
       kRejectLog},
      {"wrong password with Optionen",
       {{"User", "a"}, {"Pass", "x"}, {"GO", "Optionen"}},
       {"<b>Falscher Login</b>"},
       kRejectLog},
      {"wrong user", {{"User", "z"}, {"Pass", "b"}, {"GO", "Senden"}}, {"<b>Falscher Login</b>"}, kRejectLog},
      {"Zurueck after a failure",
       {{"GO", "Zurueck"}},
       {"<HTML><HEAD><TITLE>TALV PRO WEB-Konfiguration</TITLE>\r\n<form enctype=\"multipart/form-data\" "
        "method=\"post\" action=\"check.htm\">\r\n</HEAD>\r\n<BODY>\r\n",
        "NAME=\"User\" value=\"\"", "NAME=\"Pass\" value=\"\"", "value=\"Senden\""},
       kRejectLog},
      {"Optionen",
       {{"User", "a"}, {"Pass", "b"}, {"GO", "Optionen"}},
       {"<HTML><HEAD><TITLE>Norvana Server-Client</TITLE>",
        "TALVC-Norvana Version - Norvana Server-Client Optionen",
        "<b>Norvana Server-Client - Einstellungen Optionen</b><br><br>",
        "<INPUT TYPE=\"CHECKBOX\" NAME=\"cb1\" value=\"1\" >  AutoDir nach Connect aktivieren <br>",
        "<br><br>Default Servername:<br> <INPUT TYPE=\"TEXT\" NAME=\"hostname\" value=\"\"><br>",
        "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Menue\"> <INPUT TYPE=\"submit\" NAME=\"GO\" "
        "value=\"Speichern\"><br><br>"},
       nullptr},
      {"Logdatei ansehen",
       {{"User", "a"}, {"Pass", "b"}, {"GO", "Logdatei ansehen"}},
       {"TALVC-Norvana Version - TALV PRO Log Datei", "<b>TALV PRO aktuelle Logdatei:</b><br><br>\r\n",
        "Verbunden mit ftp.example.org<br>\r\n<br><br><br><br>", "value=\"Menue\""},
       nullptr},
      {"User konfigurieren",
       {{"User", "a"}, {"Pass", "b"}, {"GO", "User konfigurieren"}},
       {"action=\"postuserdata.htm\"", "TALV PRO Benutzerverwaltung",
        "<b>Aktuell eingetragene Useraccounts:</b>"},
       nullptr},
      {"Menue", {{"User", "a"}, {"Pass", "b"}, {"GO", "Menue"}}, {"<b>Herzlich Willkommen a,</b>"}, kMenuLog},
      {"unknown button with valid credentials",
       {{"User", "a"}, {"Pass", "b"}, {"GO", "Nichts"}},
       {},
       nullptr},
  };
  // Clearing the log per case lets each case check its own line count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.lines.clear();
    const test::THttpReply r = Post("/check.htm", c.fields);
    EXPECT_EQ(r.StatusLine(), "HTTP/1.1 200 OK");
    // The announced length must equal the body actually received, which catches a body cut short
    // or run long.
    EXPECT_NE(r.Head().find("Content-Length: " + std::to_string(r.Body().size()) + "\r\n"), std::string::npos)
        << r.Head();
    if (c.page.empty())
      EXPECT_EQ(r.Body(), "");
    else
      EXPECT_TRUE(InOrder(r.Body(), c.page));
    // Exactly one line for the cases that log, none otherwise.
    if (c.log_line) {
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_EQ(log.lines[0], c.log_line);
    } else {
      EXPECT_TRUE(log.lines.empty());
    }
  }
}

// "/", "/index.htm" and "/index.html" all give the login page, and time.htm is found in upper
// case. The time shown is the clock's fixed date and time.
TEST_F(WebServFormTest, LoginAndTimePagesByGet) {
  Start();
  for (const char* path : {"/", "/index.htm", "/index.html"}) {
    const test::THttpReply r = Get(path);
    EXPECT_EQ(r.StatusLine(), "HTTP/1.1 200 OK") << path;
    EXPECT_TRUE(InOrder(
        r.Body(),
        {"<HTML><HEAD><TITLE>Norvana Server-Client HTTP-Fernwartung</TITLE>\r\n<form "
         "enctype=\"multipart/form-data\" method=\"post\" action=\"check.htm\">\r\n</HEAD>\r\n<BODY>\r\n"
         "<center>\r\n",
         "TALVC-Norvana Version - Anmeldung</font></font>\r\n", "<br>\r\n<br>\r\n<br>\r\n\r\n",
         "<b>Willkommen im Norvana Server-Client</b><br><br>\r\n<font size=\"2\">\r\n",
         "Bitte melden Sie sich im System an um in das Konfigurationnsmen\xC3\xBC zu gelangen.\r\n",
         "<table BORDER=0 CELLSPACING=0 CELLPADDING=10 WIDTH=\"600\">",
         "Name: ", "<INPUT TYPE=\"TEXT\" SIZE=\"30\" NAME=\"User\" value=\"\">",
         "Passwort: ", "<INPUT TYPE=\"Password\" SIZE=\"30\" NAME=\"Pass\" value=\"\">",
         "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Senden\">", "</HTML>\r\n"}))
        << path;
  }
  const test::THttpReply t = Get("/TIME.HTM");
  EXPECT_TRUE(
      InOrder(t.Body(), {"<HTML><HEAD><TITLE>TALV PRO WEB-Konfiguration</TITLE></HEAD>\r\n<BODY><H2>Time at "
                         "server side:</H2>\r\n<P>05.12.2026 14:03:07</P>\r\n<center>",
                         "TALVC-Norvana Version - Anmeldung",
                         "</table>\r\n</center>\r\n\r\n\r\n\r\n\r\n</BODY>\r\n"
                         "</HTML>\r\n"}));
  // Unknown names get 404 in the request's version, for a GET as for a POST to a path other than
  // the handled ones.
  EXPECT_EQ(Get("/nothing.htm").StatusLine(), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(Post("/other.htm", {{"User", "a"}, {"Pass", "b"}, {"GO", "Senden"}}).StatusLine(),
            "HTTP/1.1 404 Not Found");
  // Every request is counted and shown.
  EXPECT_EQ(form->RequestCount(), 6);
  // Requests are numbered from 1 in arrival order: TIME.HTM is the fourth, after the three login
  // pages, and other.htm the sixth.
  const auto& lines = form->DisplayMemo.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "4: GET /TIME.HTM"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "6: POST /other.htm"), lines.end());
}

// Each checkbox follows whether its field is present, so a missing cb3 clears mini and cb4 sets
// log_cb. Text fields are copied as sent, and an empty password keeps the old FTP password.
TEST_F(WebServFormTest, SpeichernAppliesEveryOptionAndKeepsTheFtpPassword) {
  // mini starts checked and AutoDirCB clear, so a flip of each shows the body decided it.
  mini.SetChecked(true);
  AutoDirCB.SetChecked(false);
  // A stored FTP password that an empty password field must not overwrite.
  PasswordEdit.SetText("ftp-secret");
  Start();
  const std::string token = Login();
  // 32 characters from the page's hidden Session field.
  ASSERT_EQ(token.size(), 32u);
  // Drops the login's menu line so only the save's line is counted.
  log.lines.clear();
  const TFields fields = {{"cb1", "1"},
                          {"cb4", "1"},
                          {"hostname", "ftp-server.example-host.de"},
                          {"normport", "2121"},
                          {"username", "hans"},
                          {"password", ""},
                          {"localdir", "/home/hans/ein"},
                          {"serverdir", "/pub/aus"},
                          {"autoname", "update.ini"},
                          {"gemeinde", "Kiel"},
                          {"mrupdemail", "a@example.org;b@example.org"},
                          {"asmtpport", "2525"},
                          {"bsmtpserver", "mail.example.org"},
                          {"csmtpabsender", "talvik@example.org"},
                          {"GO", "Speichern"},
                          {"User", "a"},
                          {"Session", token}};
  const test::THttpReply r = Post("/check.htm", fields);
  EXPECT_TRUE(InOrder(
      r.Body(),
      {"TALVC-Norvana Version - Werte \xC3\xBC"
       "bernommen",
       "<b>Ihre Einstellungen wurden \xC3\xBC"
       "bernommen</b><br><br>\r\n<b></b><br><br>\r\n<br><br><b>Norvana Server-Client "
       "Optionen</b><br><br>",
       "NAME=\"cb1\" value=\"1\" CHECKED > AutoDir nach Connect aktivieren<br>",
       "NAME=\"cb3\" value=\"1\" >Minimiert starten<br>",
       "NAME=\"hostname\" value=\"ftp-server.example-host.de\"><br>", "NAME=\"password\" value=\"\"><br>",
       "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Menue\"><br><br>"}));
  // After saving, the page offers only Menue, not another Speichern.
  EXPECT_EQ(r.Body().find("value=\"Speichern\""), std::string::npos);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], kOptionsLog);
  EXPECT_TRUE(AutoDirCB.Checked());
  EXPECT_FALSE(ForceLowerCB.Checked());
  EXPECT_FALSE(mini.Checked());  // no cb3 in the body: cleared
  EXPECT_TRUE(log_cb.Checked());
  EXPECT_EQ(HostNameEdit.Text(), "ftp-server.example-host.de");  // the dash arrives whole
  EXPECT_EQ(PortEdit.Text(), "2121");
  EXPECT_EQ(UserNameEdit.Text(), "hans");
  EXPECT_EQ(PasswordEdit.Text(), "ftp-secret");  // empty answer keeps it
  EXPECT_EQ(InitialLocalDirEdit.Text(), "/home/hans/ein");
  EXPECT_EQ(InitialDirEdit.Text(), "/pub/aus");
  EXPECT_EQ(autoname, "update.ini");
  EXPECT_EQ(gemeindename, "Kiel");
  EXPECT_EQ(updtoadressen, "a@example.org;b@example.org");
  EXPECT_EQ(SmtpPortEdit.Text(), "2525");
  EXPECT_EQ(SmtpHostEdit.Text(), "mail.example.org");
  EXPECT_EQ(SmtpFromEdit.Text(), "talvik@example.org");
  // A new FTP password is taken; it is never shown.
  TFields again = fields;
  // The same body with a new password; the session token from the login still works for this
  // second save.
  for (auto& f : again)
    if (f.first == "password") f.second = "neues-pw";
  const test::THttpReply r2 = Post("/check.htm", again);
  EXPECT_EQ(PasswordEdit.Text(), "neues-pw");
  EXPECT_EQ(r2.Body().find("neues-pw"), std::string::npos);
  // The memo may show the requests but neither the new password nor the token.
  for (const std::string& l : form->DisplayMemo.Lines()) {
    EXPECT_EQ(l.find("neues-pw"), std::string::npos) << l;
    EXPECT_EQ(l.find(token), std::string::npos) << l;
  }
}

// With header display on, each request adds its numbered request line and then its header lines.
// The memo keeps at most 201 lines and drops the oldest. After 250 requests the last two lines
// belong to request 250, whose only header is Host.
TEST_F(WebServFormTest, ProtocolMemoKeepsAtMost201LinesNewestLast) {
  Start();
  form->DisplayHeaderCheckBox.SetChecked(true);
  // The answers are not needed; only the memo counts.
  for (int i = 0; i < 250; ++i) Get("/time.htm");
  EXPECT_LE(form->DisplayMemo.Count(), 201);
  EXPECT_GE(form->DisplayMemo.Count(), 200);
  EXPECT_EQ(form->DisplayMemo.Lines()[form->DisplayMemo.Count() - 2], "250: GET /time.htm");
  EXPECT_EQ(form->DisplayMemo.Lines().back(), "HDR1) Host: " + Site());
}

// Each case posts to postuserdata.htm with User and Session appended after its own fields. The
// step is chosen by the GO value alone, and only Menue writes a log line.
TEST_F(WebServFormTest, UserAdministrationSteps) {
  Start();
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  struct Case {
    const char* name;
    TFields fields;
    std::vector<std::string> page;
    std::vector<std::string> absent;
    const char* log_line;
  };
  // The page's exact error text, shown when a required field such as pfada is empty.
  const char* const bad = "<b>Ihre Einabe war fehlerhaft. Bitte wiederholen Sie den Vorgang.</b><br><br>";
  const Case cases[] = {
      {"Neuen User anlegen",
       {{"GO", "Neuen User anlegen"}},
       {"<HTML><HEAD><TITLE>TALV PRO Neuen Useraccount anlegen</TITLE>\r\n<form "
        "enctype=\"multipart/form-data\" "
        "method=\"post\" action=\"postuserdata.htm\">\r\n</HEAD>\r\n<BODY>\r\n",
        "TALVC-Norvana Version - User anlegen",
        "<b>Auf dieser Seite legen Sie einen neuen Useraccount f\xC3\xBCr TALV PRO an.</b><br><br>",
        "Username: ", "<INPUT TYPE=\"TEXT\" SIZE=\"30\" NAME=\"username\" value=\"\">",
        "Hauptpfad: ", "<INPUT TYPE=\"TEXT\" SIZE=\"30\" NAME=\"rechtea\" value=\"r\">",
        "<INPUT TYPE=\"TEXT\" SIZE=\"30\" NAME=\"maxmbd\" value=\"0\">",
        "<INPUT TYPE=\"TEXT\" SIZE=\"30\" NAME=\"ratio\" value=\"1/1\">",
        "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Account anlegen\">"},
       {},
       nullptr},
      {"Account anlegen without pfada",
       {{"GO", "Account anlegen"}, {"username", "x"}, {"pfada", ""}},
       {"TALV PRO Benutzerverwaltung", bad, "<b>Aktuell eingetragene Useraccounts:</b>"},
       {},
       nullptr},
      {"Account anlegen complete",
       {{"GO", "Account anlegen"}, {"username", "x"}, {"pfada", "/srv/x"}},
       {"<b>Aktuell eingetragene Useraccounts:</b>", "<select name=\"USR\">\r\n</select><br>",
        "<select name=\"USR2\">\r\n</select><br>"},
       {bad},
       nullptr},
      {"Bestehenden User loeschen",
       {{"GO", "Bestehenden User loeschen"}, {"USR2", ""}},
       {"<b>Useraccount wurde geloescht...</b><br><br>", "<select name=\"USR2\">\r\n</select>"},
       {},
       nullptr},
      {"Bestehenden User aendern",
       {{"GO", "Bestehenden User aendern"}},
       {"<TITLE>TALV PRO Bestehenden Useraccount aendern</TITLE>", "TALVC-Norvana Version - User anlegen",
        "<b>Auf dieser Seite aendern Sie einen bestehenden Useraccount f\xC3\xBCr TALV PRO.</b><br><br>",
        "<tr><td>Username: </td><td></td></tr>", "value=\"Account aendern\""},
       {"NAME=\"rechtea\""},
       nullptr},
      {"Account aendern",
       {{"GO", "Account aendern"}},
       {"<b>Userdaten aktualisiert...</b><br><br>"},
       {},
       nullptr},
      {"Menue",
       {{"GO", "Menue"}},
       {"<b>Herzlich Willkommen a,</b>",
        "der Norvana Server-Client w\xC3\xBCnscht Ihnen einen angenehmen Tag und eine gute "
        "Konfiguration.<br>"},
       {},
       kMenuLog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.lines.clear();
    // Copied, so the case table stays const.
    TFields fields = c.fields;
    fields.emplace_back("User", "a");
    fields.emplace_back("Session", token);
    const test::THttpReply r = Post("/postuserdata.htm", fields);
    EXPECT_EQ(r.StatusLine(), "HTTP/1.1 200 OK");
    EXPECT_TRUE(InOrder(r.Body(), c.page));
    for (const std::string& a : c.absent) EXPECT_EQ(r.Body().find(a), std::string::npos) << a;
    if (c.log_line) {
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_EQ(log.lines[0], c.log_line);
    } else {
      EXPECT_TRUE(log.lines.empty());
    }
  }
  // The same with the password instead of the session works too; a wrong one
  // gets an empty page and no log line.
  log.lines.clear();
  // Pass instead of Session is accepted here too, as on check.htm.
  EXPECT_NE(Post("/postuserdata.htm", {{"User", "a"}, {"Pass", "b"}, {"GO", "Menue"}}).Body(), "");
  log.lines.clear();
  // A wrong password gets 200 with an empty body and no log line, unlike check.htm, which shows
  // the error page and logs the refusal.
  const test::THttpReply wrong = Post("/postuserdata.htm", {{"User", "a"}, {"Pass", "x"}, {"GO", "Menue"}});
  EXPECT_EQ(wrong.StatusLine(), "HTTP/1.1 200 OK");
  EXPECT_NE(wrong.Head().find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_EQ(wrong.Body(), "");
  EXPECT_TRUE(log.lines.empty());
}

// ---------------------------------------------------------------------------------
// Defences

class WebServDefenceTest : public test::WebServFixture {
 protected:
  // SetUp runs after the fixture's constructor, so these credentials replace "a" / "b" before any
  // Start.
  void SetUp() override {
    optionen_user.SetText("admin");
    optionen_pass.SetText("Geheim-42");
  }
  test::THttpReply LoginWith(const std::string& pass) {
    return Post("/check.htm", {{"User", "admin"}, {"Pass", pass}, {"GO", "Senden"}});
  }
  // Only the menu page greets the user by name, so this tells a login apart from every refusal
  // page.
  bool Greeted(const test::THttpReply& r) {
    return r.Body().find("Herzlich Willkommen admin,") != std::string::npos;
  }
};

// The default password and an empty one both block logins. The window label, the login page, the
// refusal page and the memo say so, and a refusal is still logged. Saving a login through the
// window refuses the default password; a new one calls SaveLogin once, clears the entry field and
// works at once.
TEST_F(WebServDefenceTest, DefaultOrEmptyPasswordRefusesLogin) {
  Start();
  for (const char* pass : {"quent", ""}) {
    SCOPED_TRACE(pass);
    optionen_user.SetText("quent");
    optionen_pass.SetText(pass);
    log.lines.clear();
    // Memo cleared so its last line is this attempt's.
    form->DisplayMemo.Clear();
    EXPECT_NE(form->LoginStateLabel.Caption().find("Anmeldung gesperrt"), std::string::npos);
    EXPECT_NE(Get("/").Body().find("Anmeldung gesperrt"), std::string::npos);
    const test::THttpReply r = Post("/check.htm", {{"User", "quent"}, {"Pass", pass}, {"GO", "Senden"}});
    EXPECT_TRUE(InOrder(r.Body(), {"<b>Falscher Login</b>", "Anmeldung gesperrt"}));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], kRejectLog);
    EXPECT_NE(form->DisplayMemo.Lines().back().find("Anmeldung gesperrt"), std::string::npos);
  }
  // A start with the default password says why in the memo and the log.
  form->StopButtonClick();
  ASSERT_TRUE(test::WaitFor(loop, [&] { return form->StartButton.Enabled(); }));
  log.lines.clear();
  // A start while logins are blocked writes the reason to the log, once.
  form->StartOnPort("0");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("Anmeldung gesperrt"), std::string::npos);
  // The window's own way to set a login: stored through the door, usable at once.
  form->LoginUserEdit.SetText("chef");
  form->LoginPassEdit.SetText("quent");
  // The default password as the new one is refused, so SaveLogin is not called.
  form->LoginSaveButtonClick();
  EXPECT_TRUE(saved_logins.empty());
  form->LoginPassEdit.SetText("Neu-Geheim");
  form->LoginSaveButtonClick();
  ASSERT_EQ(saved_logins.size(), 1u);
  EXPECT_EQ(saved_logins[0], std::make_pair(std::string("chef"), std::string("Neu-Geheim")));
  EXPECT_EQ(form->LoginPassEdit.Text(), "");
  EXPECT_EQ(optionen_pass.Text(), "Neu-Geheim");
  EXPECT_EQ(form->LoginStateLabel.Caption(), "Anmeldung m\xC3\xB6glich");
  // The restart listened on a new kernel-chosen port, which the Post below must use.
  port = std::stoi(form->HttpServer1.WSocketServer().GetXPort());
  EXPECT_NE(Post("/check.htm", {{"User", "chef"}, {"Pass", "Neu-Geheim"}, {"GO", "Senden"}})
                .Body()
                .find("Herzlich Willkommen chef,"),
            std::string::npos);
  for (const std::string& l : form->DisplayMemo.Lines())
    EXPECT_EQ(l.find("Neu-Geheim"), std::string::npos) << l;
}

// A token has 32 characters, differs per login and stands in for the password. It is bound to its
// user and to recent use, and Abmelden ends it. Neither the password nor the token shows in the
// memo, nor the password in the log.
TEST_F(WebServDefenceTest, SessionTokens) {
  Start();
  const test::THttpReply menu = LoginWith("Geheim-42");
  ASSERT_TRUE(Greeted(menu));
  const std::string token = Token(menu);
  ASSERT_EQ(token.size(), 32u);
  // The stolen page carries no password, only the token.
  EXPECT_EQ(menu.Body().find("Geheim-42"), std::string::npos);
  // The menu page has no Pass input at all.
  EXPECT_EQ(menu.Body().find("NAME=\"Pass\""), std::string::npos);
  // Two logins get different tokens.
  EXPECT_NE(Token(LoginWith("Geheim-42")), token);

  struct Case {
    const char* name;
    std::function<void()> before;
    std::string token;
    bool valid;
  };
  // Filled only when its case runs, which is why that case's token field is empty and the loop
  // picks this token by the case name.
  std::string expiring;
  const Case cases[] = {
      {"token works", [] {}, token, true},
      {"another user with the token", [] {}, "", false},
      {"made-up token", [] {}, std::string(32, '0'), false},
      {"token after idle expiry",
       [&] {
         expiring = Token(LoginWith("Geheim-42"));
         // One millisecond past the idle limit on the test clock, counted from the login just
         // made.
         clock.tick += TWebServForm::kSessionIdleMs + 1;
       },
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // Cases with an empty token fall back to the first login's token; the user case swaps only the
    // user name.
    const std::string t = std::string(c.name) == "token after idle expiry" ? expiring : c.token;
    const std::string user = std::string(c.name) == "another user with the token" ? "mallory" : "admin";
    const test::THttpReply r =
        Post("/check.htm", {{"User", user}, {"Session", t.empty() ? token : t}, {"GO", "Optionen"}});
    // Valid access shows the options page, and anything else shows the login error instead, never
    // both.
    EXPECT_EQ(r.Body().find("Einstellungen Optionen") != std::string::npos, c.valid)
        << r.Body().substr(0, 3000);
    EXPECT_EQ(r.Body().find("Falscher Login") != std::string::npos, !c.valid);
  }
  // Logout ends the session: a replay is refused.
  const std::string t2 = Token(LoginWith("Geheim-42"));
  // t2 works before the logout.
  EXPECT_NE(
      Post("/check.htm", {{"User", "admin"}, {"Session", t2}, {"GO", "Optionen"}}).Body().find("Optionen"),
      std::string::npos);
  const test::THttpReply out = Post("/check.htm", {{"User", "admin"}, {"Session", t2}, {"GO", "Abmelden"}});
  // Abmelden answers with the login page.
  EXPECT_NE(out.Body().find("<TITLE>TALV PRO WEB-Konfiguration</TITLE>"), std::string::npos);
  EXPECT_NE(Post("/check.htm", {{"User", "admin"}, {"Session", t2}, {"GO", "Optionen"}})
                .Body()
                .find("Falscher Login"),
            std::string::npos);
  for (const std::string& l : form->DisplayMemo.Lines()) {
    EXPECT_EQ(l.find("Geheim-42"), std::string::npos) << l;
    EXPECT_EQ(l.find(t2), std::string::npos) << l;
  }
  for (const std::string& l : log.lines) EXPECT_EQ(l.find("Geheim-42"), std::string::npos) << l;
}

// kMaxFailedLogins failures ban the client's address until kBanMs has passed. At 1000 ms short of
// that, even the right password is refused with "Zu viele Fehlversuche". 2000 ms later, 1000 ms
// past the limit, the login succeeds.
TEST_F(WebServDefenceTest, FiveFailedLoginsBanTheAddressForTenMinutes) {
  Start();
  for (int i = 0; i < TWebServForm::kMaxFailedLogins; ++i) EXPECT_FALSE(Greeted(LoginWith("falsch")));
  // The sixth try within ten minutes is refused even with the right password.
  clock.tick += TWebServForm::kBanMs - 1000;
  const test::THttpReply banned = LoginWith("Geheim-42");
  EXPECT_FALSE(Greeted(banned));
  EXPECT_NE(banned.Body().find("Zu viele Fehlversuche"), std::string::npos);
  clock.tick += 2000;
  EXPECT_TRUE(Greeted(LoginWith("Geheim-42")));
  // A good login clears the count: four more failures do not ban.
  for (int i = 0; i < TWebServForm::kMaxFailedLogins - 1; ++i) LoginWith("falsch");
  EXPECT_TRUE(Greeted(LoginWith("Geheim-42")));
}

// The host name holds <, > and a double quote, and the Memo1 line holds an HTML tag; both pages
// must show them only as entities.
TEST_F(WebServDefenceTest, ValuesAreEscapedInPages) {
  Start();
  HostNameEdit.SetText("<script>alert(1)</script>\"x");
  Memo1.Add("<img src=x onerror=alert(2)>");
  const std::string token = Token(LoginWith("Geheim-42"));
  const std::string opt =
      Post("/check.htm", {{"User", "admin"}, {"Session", token}, {"GO", "Optionen"}}).Body();
  // Inside the value attribute a double quote becomes &quot;, so it cannot end the attribute.
  EXPECT_NE(opt.find("value=\"&lt;script&gt;alert(1)&lt;/script&gt;&quot;x\""), std::string::npos);
  EXPECT_EQ(opt.find("<script>"), std::string::npos);
  const std::string logp =
      Post("/check.htm", {{"User", "admin"}, {"Session", token}, {"GO", "Logdatei ansehen"}}).Body();
  EXPECT_NE(logp.find("&lt;img src=x onerror=alert(2)&gt;<br>"), std::string::npos);
  EXPECT_EQ(logp.find("<img"), std::string::npos);
}

TEST_F(WebServDefenceTest, CrossSitePostsAreRefused) {
  Start();
  const std::string token = Token(LoginWith("Geheim-42"));
  const TFields save = {
      {"User", "admin"}, {"Session", token}, {"GO", "Speichern"}, {"hostname", "evil.example"}};
  struct Case {
    const char* name;
    std::string extra;
    bool refused;
  };
  // Supplying Origin or Referer in extra stops PostRaw from adding the site's own; the own-site
  // case relies on those defaults.
  const Case cases[] = {
      {"Origin of another site", "Origin: http://evil.example\r\n", true},
      {"Origin null", "Origin: null\r\n", true},
      {"same host, other port", "Origin: http://127.0.0.1:1\r\n", true},
      {"Referer of another site only", "Origin: \r\nReferer: http://evil.example/form.html\r\n", true},
      {"own site", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset, so a refused save can be told from an applied one.
    HostNameEdit.SetText("unchanged");
    const test::THttpReply r = Post("/check.htm", save, c.extra);
    if (c.refused) {
      EXPECT_EQ(r.StatusLine(), "HTTP/1.1 403 Forbidden");
      EXPECT_EQ(HostNameEdit.Text(), "unchanged");
    } else {
      EXPECT_EQ(r.StatusLine(), "HTTP/1.1 200 OK");
      EXPECT_EQ(HostNameEdit.Text(), "evil.example");
    }
  }
}

// ---------------------------------------------------------------------------------
// Bad bodies

TEST_F(WebServFormTest, BadBodiesGetAClearAnswerAndApplyNothing) {
  // Every bad body must leave HostNameEdit at "alt"; the token keeps the good body valid apart
  // from its damage.
  Start();
  const std::string token = Login();
  const std::string b = test::ChromiumBoundary();
  const std::string ct = "multipart/form-data; boundary=" + b;
  const std::string good =
      test::MultipartBody({{"User", "a"}, {"Session", token}, {"GO", "Speichern"}, {"hostname", "neu"}});
  struct Case {
    const char* name;
    std::string path, body, content_type;
    const char* status;
  };
  std::string no_quote = good;
  // Replaces the 15 characters name="hostname" with the same text without its closing quote.
  no_quote.replace(no_quote.find("name=\"hostname\""), 15, "name=\"hostname");
  std::string many;
  for (int i = 0; i < 10000; ++i)
    many += "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\r\n";
  many += "--" + b + "--\r\n";
  // The field reader accepts 10,000 fields on its own (see WebFormDataTest), so the 413 is decided
  // above it. The cut removes the final delimiter, the boundary plus six bytes, and four bytes
  // more.
  const Case cases[] = {
      {"boundary missing from the header", "/check.htm", good, "multipart/form-data",
       "HTTP/1.1 400 Bad Request"},
      {"other boundary in the body", "/check.htm", test::MultipartBody({{"GO", "Speichern"}}, "zzz"), ct,
       "HTTP/1.1 400 Bad Request"},
      {"name without closing quote", "/check.htm", no_quote, ct, "HTTP/1.1 400 Bad Request"},
      {"cut before the last delimiter", "/check.htm", good.substr(0, good.size() - b.size() - 10), ct,
       "HTTP/1.1 400 Bad Request"},
      {"not multipart", "/check.htm", "User=a&GO=Speichern&hostname=neu", "application/x-www-form-urlencoded",
       "HTTP/1.1 400 Bad Request"},
      {"10,000 fields", "/check.htm", many, ct, "HTTP/1.1 413 Payload Too Large"},
      {"wrong path", "/save.htm", good, ct, "HTTP/1.1 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostNameEdit.SetText("alt");
    const test::THttpReply r = PostRaw(c.path, c.body, c.content_type);
    EXPECT_EQ(r.StatusLine(), c.status);
    EXPECT_EQ(HostNameEdit.Text(), "alt");
  }
  // A value of 60 KiB and bytes that are not UTF-8 arrive whole.
  const std::string big(60 * 1024, 'h');
  const std::string latin = "K\xF6ln-\xFF\xFE";
  Post("/check.htm",
       {{"User", "a"}, {"Session", token}, {"GO", "Speichern"}, {"hostname", big}, {"gemeinde", latin}});
  // Both values are compared byte for byte, so nothing may be cut short or re-encoded.
  EXPECT_EQ(HostNameEdit.Text(), big);
  EXPECT_EQ(gemeindename, latin);
  // A body longer than its Content-Length: the announced part is answered.
  HostNameEdit.SetText("alt");
  // Content-Length counts only good, so the trailing bytes are ignored and the save still answers
  // 200.
  const test::THttpReply longer = PostRaw("/check.htm", good + "UEBERHANG" + std::string(3000, 'u'), ct);
  EXPECT_EQ(longer.StatusLine(), "HTTP/1.1 200 OK");
  // Everything still works afterwards.
  EXPECT_NE(Get("/").Body().find("Anmeldung"), std::string::npos);
}

// Names match exactly, and an absent field reads as "". Repeated names are joined in order, and a
// double quote in a value turns into a blank. Dashes and line breaks inside a value are kept.
TEST(WebFormDataTest, FieldsAsTheCheckHandlerReadsThem) {
  const std::string b = test::ChromiumBoundary();
  const std::string ct = "multipart/form-data; boundary=" + b;
  struct Case {
    const char* name;
    test::TFields fields;
    const char* field;
    const char* value;
  };
  const Case cases[] = {
      {"User is not username", {{"username", "u1"}, {"User", "u2"}}, "User", "u2"},
      {"USR is not USR2", {{"USR2", "x"}, {"USR", "y"}}, "USR", "y"},
      {"absent", {{"GO", "Senden"}}, "Pass", ""},
      {"repeated names join", {{"cb1", "1"}, {"cb1", "2"}}, "cb1", "12"},
      {"double quote becomes a blank", {{"hostname", "a\"b"}}, "hostname", "a b"},
      {"dash and boundary-like text", {{"hostname", "--x-y-"}}, "hostname", "--x-y-"},
      {"line breaks inside", {{"t", "eins\r\nzwei"}}, "t", "eins\r\nzwei"},
  };
  for (const Case& c : cases) {
    const TFormData f = ParseFormData(ct, test::MultipartBody(c.fields));
    ASSERT_TRUE(f.Valid) << c.name;
    EXPECT_EQ(f.GetField(c.field), c.value) << c.name;
  }
  // A quoted boundary and 10,000 fields.
  std::string many;
  for (int i = 0; i < 10000; ++i)
    many += "--q\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nv\r\n";
  many += "--q--\r\n";
  // A quoted boundary is unquoted, and 10,000 distinct fields are all kept.
  const TFormData f = ParseFormData("multipart/form-data; boundary=\"q\"", many);
  ASSERT_TRUE(f.Valid);
  EXPECT_EQ(f.Fields.size(), 10000u);
  EXPECT_EQ(f.GetField("f9999"), "v");
  // ConstantTimeEquals is false for any difference, including length and an empty side.
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
}

}  // namespace
}  // namespace talvik

namespace talvik {
namespace {

// Damaged bodies never crash the field reader; what it accepts is a whole body
// whose values are pieces of the input.
TEST(WebFormDataTest, DamagedBodiesAreRefusedOrReadWhole) {
  // Bodies are mutated from a good one with a fixed seed, so every run sees the same 20,000
  // inputs. An accepted body's values must be substrings of it, and its names must be free of
  // quotes.
  const std::string ct = "multipart/form-data; boundary=" + test::ChromiumBoundary();
  const std::string good = test::MultipartBody({{"User", "admin"},
                                                {"Session", std::string(32, 'a')},
                                                {"GO", "Speichern"},
                                                {"hostname", "ftp-x.example"}});
  test::TMutator m(20261213);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string body = m.Mutate(good);
    const TFormData f = ParseFormData(ct, body);
    if (!f.Valid) continue;
    ++accepted;
    for (const auto& [name, value] : f.Fields) {
      EXPECT_NE(body.find(value), std::string::npos);
      EXPECT_EQ(name.find('"'), std::string::npos);
    }
  }
  // At least one mutation must pass, or the checks inside the loop would never run.
  EXPECT_GT(accepted, 0);
  // An empty body, a boundary that is a lone quote and an empty boundary are all invalid.
  EXPECT_FALSE(ParseFormData(ct, "").Valid);
  EXPECT_FALSE(ParseFormData("multipart/form-data; boundary=\"", good).Valid);
  EXPECT_FALSE(ParseFormData("multipart/form-data; boundary=", good).Valid);
}

// A body that breaks off after some whole parts (its last delimiter damaged or
// cut, a part without its header end) gives no fields at all: the handlers read
// fields without looking at Valid, so the parts before the damage must not act.
TEST(WebFormDataTest, ABodyDamagedAfterWholePartsGivesNoFields) {
  // Each damaged case keeps whole leading parts, so a reader acting part by part would already
  // hold User, Pass and GO.
  const std::string b = test::ChromiumBoundary();
  const std::string ct = "multipart/form-data; boundary=" + b;
  const std::string good = test::MultipartBody({{"User", "a"}, {"Pass", "b"}, {"GO", "Senden"}});
  std::string damaged_end = good;
  // Flips the low bit of a byte inside the last boundary occurrence, so the closing delimiter no
  // longer matches.
  damaged_end[damaged_end.rfind(b) + 5] ^= 1;
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"last delimiter damaged", damaged_end},
      {"cut before the last delimiter", good.substr(0, good.rfind("--" + b))},
      {"cut inside the last part", good.substr(0, good.size() - b.size() - 20)},
      {"part without its header end", good.substr(0, good.rfind("--" + b)) + "--" + b +
                                          "\r\nContent-Disposition: form-data; name=\"X\"\r\n"},
  };
  // The intact body gives all three fields, so the empty results below come from the damage alone.
  ASSERT_EQ(ParseFormData(ct, good).Fields.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TFormData f = ParseFormData(ct, c.body);
    EXPECT_FALSE(f.Valid);
    EXPECT_TRUE(f.Fields.empty());
    // GetField on an invalid result returns "" rather than a field read before the damage.
    EXPECT_EQ(f.GetField("GO"), "");
  }
}

}  // namespace
}  // namespace talvik
