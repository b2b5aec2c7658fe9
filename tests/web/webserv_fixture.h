// The remote maintenance window on 127.0.0.1 (port chosen by the kernel) with its
// targets on controls of the fixture, a clock the test moves, a log that keeps
// its lines, and form posts built the way Chromium builds them.
#pragma once

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/log_sink.h"
#include "web/http_fixture.h"
#include "web/webserv_form.h"

namespace talvik::test {

class TWebClock : public TClock {
 public:
  int64_t tick = 1'000'000;
  std::time_t Now() const override { return 1'765'000'000; }
  std::string ShortDate(std::time_t) const override { return "05.12.2026"; }
  std::string LongTime(std::time_t) const override { return "14:03:07"; }
  int ZoneBiasMinutes(std::time_t) const override { return -60; }
  int64_t TickMs() const override { return tick; }
};

class TLinesLog : public TLogSink {
 public:
  std::vector<std::string> lines;
  void WriteLog(const std::string& msg) override { lines.push_back(msg); }
};

using TFields = std::vector<std::pair<std::string, std::string>>;

// A body as Chromium sends a multipart form: "----WebKitFormBoundary" + 16 letters.
inline std::string ChromiumBoundary() {
  return "----WebKitFormBoundaryx7Qm2LpZc9TfA0bK";
}
inline std::string MultipartBody(const TFields& fields, const std::string& boundary = ChromiumBoundary()) {
  std::string b;
  for (const auto& [n, v] : fields)
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + n + "\"\r\n\r\n" + v + "\r\n";
  b += "--" + boundary + "--\r\n";
  return b;
}

// The session token in the hidden field of a page; empty when there is none.
inline std::string SessionToken(const THttpReply& r) {
  std::smatch m;
  const std::string body = r.Body();
  if (std::regex_search(body, m, std::regex("NAME=\"Session\" value=\"([0-9a-f]*)\""))) return m[1];
  return "";
}

class WebServFixture : public ::testing::Test {
 protected:
  WebServFixture() {
    optionen_user.SetText("a");
    optionen_pass.SetText("b");
    TWebServTargets t;
    t.useredit = &optionen_user;
    t.passedit = &optionen_pass;
    t.AutoDirCB = &AutoDirCB;
    t.ForceLowerCB = &ForceLowerCB;
    t.mini = &mini;
    t.log = &log_cb;
    t.HostNameEdit = &HostNameEdit;
    t.PortEdit = &PortEdit;
    t.UserNameEdit = &UserNameEdit;
    t.PasswordEdit = &PasswordEdit;
    t.InitialLocalDirEdit = &InitialLocalDirEdit;
    t.InitialDirEdit = &InitialDirEdit;
    t.Memo1 = &Memo1;
    t.autoname = &autoname;
    t.gemeindename = &gemeindename;
    t.updtoadressen = &updtoadressen;
    t.SmtpPortEdit = &SmtpPortEdit;
    t.SmtpHostEdit = &SmtpHostEdit;
    t.SmtpFromEdit = &SmtpFromEdit;
    t.Log = &log;
    t.SaveLogin = [this](const std::string& u, const std::string& p) { saved_logins.emplace_back(u, p); };
    form = std::make_unique<TWebServForm>(loop, clock, sandbox.Path(), std::move(t));
  }

  void Start() {
    form->HttpServer1.SetAddr("127.0.0.1");
    form->StartOnPort("0");
    ASSERT_EQ(form->HttpServer1.WSocketServer().State(), wsListening);
    port = std::stoi(form->HttpServer1.WSocketServer().GetXPort());
  }

  std::string Site() const { return "127.0.0.1:" + std::to_string(port); }

  // Runs fn on a thread while the loop serves.
  void Serve(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread th([&] {
      fn();
      done = true;
    });
    WaitFor(
        loop, [&] { return done.load(); }, 60000);
    th.join();
  }

  THttpReply Exchange(const std::string& request) {
    THttpReply r;
    Serve([&] {
      int fd = HttpConnect(port);
      if (fd < 0) return;
      HttpWriteAll(fd, request);
      r.raw = HttpReadAll(fd, 20000, &r.closed);
      ::close(fd);
    });
    return r;
  }

  // A POST as Chromium sends it: Host, Origin and Referer of the site itself.
  THttpReply PostRaw(const std::string& path, const std::string& body, const std::string& content_type,
                     const std::string& extra = "") {
    std::string h = "POST " + path + " HTTP/1.1\r\nHost: " + Site() +
                    "\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nContent-Type: " + content_type + "\r\n" + extra;
    if (extra.find("Origin:") == std::string::npos) h += "Origin: http://" + Site() + "\r\n";
    if (extra.find("Referer:") == std::string::npos) h += "Referer: http://" + Site() + "/\r\n";
    return Exchange(h + "\r\n" + body);
  }
  THttpReply Post(const std::string& path, const TFields& fields, const std::string& extra = "") {
    return PostRaw(path, MultipartBody(fields), "multipart/form-data; boundary=" + ChromiumBoundary(), extra);
  }
  THttpReply Get(const std::string& path) {
    return Exchange("GET " + path + " HTTP/1.1\r\nHost: " + Site() + "\r\n\r\n");
  }

  static std::string Token(const THttpReply& r) { return SessionToken(r); }
  // Logs in as a / b; returns the session token of the menu page.
  std::string Login() {
    THttpReply r = Post("/check.htm", {{"User", "a"}, {"Pass", "b"}, {"GO", "Senden"}});
    return Token(r);
  }

  TSandbox sandbox;
  TEventLoop loop;
  TWebClock clock;
  TLinesLog log;
  TEdit optionen_user, optionen_pass;
  TCheckBox AutoDirCB, ForceLowerCB, mini, log_cb;
  TEdit HostNameEdit, PortEdit, UserNameEdit, PasswordEdit, InitialLocalDirEdit, InitialDirEdit;
  TMemo Memo1;
  std::string autoname, gemeindename, updtoadressen;
  TEdit SmtpPortEdit, SmtpHostEdit, SmtpFromEdit;
  std::vector<std::pair<std::string, std::string>> saved_logins;
  std::unique_ptr<TWebServForm> form;
  int port = 0;
};

}  // namespace talvik::test
