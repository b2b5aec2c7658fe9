// The main window's first showing with the real remote maintenance window behind
// its door, wired as the program entry wires it: with "fernwartung" 1 the server
// runs with the stored login and its pages change the main window's state; a new
// login is stored scrambled and read back at the next start.
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "crypto/scramble.h"
#include "web/webserv_fixture.h"
#include "web/webserv_form.h"

namespace talvik::test {
namespace {

// Encrypts and then Base64-encodes a value, the form in which fernuser and fernpass sit in the
// ini. Tests use it to write stored logins and to compare what was saved.
std::string Scrambled(const std::string& v) {
  return Base64Encode(StrEncrypt(v));
}

class TRemoteMaintenanceDoorTest : public TAppFixture {
 protected:
  // Points the web form's targets at the main and options windows' controls, so that pages served
  // by it change them. It must run before FormShow, because the door it installs is what FormShow
  // calls to start the server.
  TWebServForm& Wire(TForm1& f) {
    TWebServTargets t;
    t.useredit = &optionen.useredit;
    t.passedit = &optionen.passedit;
    t.AutoDirCB = &f.AutoDirCB;
    t.ForceLowerCB = &f.ForceLowerCB;
    t.mini = &f.mini;
    t.log = &f.log;
    t.HostNameEdit = &f.HostNameEdit;
    t.PortEdit = &f.PortEdit;
    t.UserNameEdit = &f.UserNameEdit;
    t.PasswordEdit = &f.PasswordEdit;
    t.InitialLocalDirEdit = &f.InitialLocalDirEdit;
    t.InitialDirEdit = &f.InitialDirEdit;
    t.Memo1 = &f.Memo1;
    t.autoname = &f.Settings().autoname;
    t.gemeindename = &f.Settings().gemeindename;
    t.updtoadressen = &f.Settings().updtoadressen;
    t.Log = &f;
    // Captures f by reference, so the main window must outlive web.
    t.SaveLogin = [&f](const std::string& u, const std::string& p) { f.SetRemoteLogin(u, p); };
    web = std::make_unique<TWebServForm>(loop, web_clock, sandbox.Path(), std::move(t));
    web->HttpServer1.SetAddr("127.0.0.1");
    TForm1Doors doors;
    // The door receives the port as text from the main window and starts the server on it.
    doors.start_remote_maintenance = [this](const std::string& on) { web->StartOnPort(on); };
    f.Wire(doors);
    return *web;
  }
  // The blocking client runs on its own thread while WaitFor keeps the event loop turning on this
  // one. The server runs on that loop, so reading on this thread would stall both.
  THttpReply Exchange(const std::string& request) {
    THttpReply r;
    std::atomic<bool> done{false};
    std::thread th([&] {
      int fd = HttpConnect(port);
      if (fd >= 0) {
        HttpWriteAll(fd, request);
        r.raw = HttpReadAll(fd, 20000, &r.closed);
        ::close(fd);
      }
      // Set even when the connect fails, so WaitFor returns at once and the reply comes back
      // empty.
      done = true;
    });
    WaitFor(
        loop, [&] { return done.load(); }, 60000);
    // Joined before returning, so r is read only after the thread has finished writing it.
    th.join();
    return r;
  }
  // Host and Origin both name the server's own address. Content-Length is the byte size of the
  // multipart body built with the Chromium-style boundary.
  THttpReply Post(const TFields& fields) {
    const std::string body = MultipartBody(fields);
    const std::string site = "127.0.0.1:" + std::to_string(port);
    return Exchange("POST /check.htm HTTP/1.1\r\nHost: " + site + "\r\nOrigin: http://" + site +
                    "\r\nContent-Type: multipart/form-data; boundary=" + ChromiumBoundary() +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  TWebClock web_clock;
  std::unique_ptr<TWebServForm> web;
  int port = 0;
};

TEST_F(TRemoteMaintenanceDoorTest, FernwartungStartsTheServerAtFirstShowing) {
  WriteIni("[Einstellungen]\nfernwartung=1\nlog=1\nfernuser=" + Scrambled("admin") +
           "\nfernpass=" + Scrambled("s3cret-42") + "\n");
  TForm1& f = Start();
  TWebServForm& w = Wire(f);
  port = FreeTcpPort();
  // Set after Wire and before FormShow, because FormShow hands this port to the door.
  f.RemoteMaintenancePort = std::to_string(port);
  f.FormShow();
  ASSERT_EQ(w.HttpServer1.WSocketServer().State(), wsListening);
  EXPECT_EQ(w.PortEdit.Text(), std::to_string(port));
  EXPECT_FALSE(w.StartButton.Enabled());
  EXPECT_EQ(w.LoginStateLabel.Caption(), "Anmeldung m\xC3\xB6glich");

  // A login with the stored credentials greets the user; "Speichern" changes the
  // main window's fields and clears `mini`.
  f.mini.SetChecked(true);
  // The login reply carries the session token that the following post needs in place of the
  // password.
  const THttpReply menu = Post({{"User", "admin"}, {"Pass", "s3cret-42"}, {"GO", "Senden"}});
  ASSERT_NE(menu.Body().find("Herzlich Willkommen admin,"), std::string::npos) << menu.raw.substr(0, 2000);
  const std::string token = SessionToken(menu);
  Post({{"User", "admin"},
        {"Session", token},
        {"GO", "Speichern"},
        {"hostname", "ftp.neu.example"},
        {"normport", "2121"},
        {"cb4", "1"}});
  EXPECT_EQ(f.HostNameEdit.Text(), "ftp.neu.example");
  EXPECT_EQ(f.PortEdit.Text(), "2121");
  // The "Speichern" post sends only the fields listed. The main window's checkboxes end as the
  // expectations show: mini cleared, log still checked.
  EXPECT_FALSE(f.mini.Checked());
  EXPECT_TRUE(f.log.Checked());
  // Stopping and destroying the server before Stop closes the listening socket while the main
  // window still exists.
  w.StopButtonClick();
  web.reset();
  Stop();
}

TEST_F(TRemoteMaintenanceDoorTest, TheDefaultLoginIsRefusedUntilANewOneIsStored) {
  WriteIni("[Einstellungen]\nfernwartung=1\n");  // fernuser and fernpass: the built-in "quent"
  TForm1& f = Start();
  TWebServForm& w = Wire(f);
  port = FreeTcpPort();
  f.RemoteMaintenancePort = std::to_string(port);
  f.FormShow();
  ASSERT_EQ(w.HttpServer1.WSocketServer().State(), wsListening);
  EXPECT_NE(w.LoginStateLabel.Caption().find("Anmeldung gesperrt"), std::string::npos);
  // With the built-in login still stored, even the matching user and password are refused.
  EXPECT_NE(Post({{"User", "quent"}, {"Pass", "quent"}, {"GO", "Senden"}}).Body().find("Falscher Login"),
            std::string::npos);

  w.LoginUserEdit.SetText("chef");
  w.LoginPassEdit.SetText("Lang-und-Geheim");
  // Saves through SaveLogin into the main window. The running server accepts the new login at
  // once, without a restart.
  w.LoginSaveButtonClick();
  EXPECT_NE(
      Post({{"User", "chef"}, {"Pass", "Lang-und-Geheim"}, {"GO", "Senden"}}).Body().find("Willkommen chef,"),
      std::string::npos);
  // Stored scrambled, never in the clear, and read back at the next start.
  EXPECT_EQ(ReadIni().find("Lang-und-Geheim"), std::string::npos);
  EXPECT_EQ(Ini().ReadString("Einstellungen", "fernpass", ""), Scrambled("Lang-und-Geheim"));
  w.StopButtonClick();
  web.reset();
  // Restart reads the ini again and unscrambles the stored login into the settings.
  TForm1& g = Restart();
  EXPECT_EQ(g.Settings().fernuser, "chef");
  EXPECT_EQ(g.Settings().fernpass, "Lang-und-Geheim");
  Stop();
}

}  // namespace
}  // namespace talvik::test
