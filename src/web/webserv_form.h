// The remote maintenance window: one THttpServer whose pages let an administrator
// log in with a browser, read the main window's status memo and change the main
// options, plus the user administration pages. All pages are built in memory.
//
// The window reaches the main window, the options holder and the mail window only
// through TWebServTargets (controls it reads and writes, the log writer, the door
// that stores a new login). Targets left empty are replaced by private controls.
//
// Logins (see the .cpp for the steps):
//   - refused while the password is empty or the built-in default; the window,
//     the log and the login page say why; SaveLogin stores a new user and password;
//   - a good login opens a session: later pages carry a random 128-bit token in
//     the hidden field "Session" instead of the password; a token expires after
//     kSessionIdleMs without use or when "Abmelden" is pressed;
//   - credentials and tokens are compared in constant time;
//   - after kMaxFailedLogins failed logins an address is refused for kBanMs;
//   - every value put into a page is HTML-escaped; the FTP password is never sent
//     (an empty answer keeps it); the protocol memo shows bodies with passwords
//     masked;
//   - a POST whose Origin (or, without one, Referer) names another site is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/controls.h"
#include "platform/event_loop.h"
#include "platform/log_sink.h"
#include "web/http_server.h"

namespace talvik {

// Fields of a multipart/form-data body, in order. Empty when the body is not one.
struct TFormData {
  bool Valid = false;
  std::vector<std::pair<std::string, std::string>> Fields;
  // The values of every part named Name, joined in order, double quotes turned
  // into blanks; empty when there is none. The caller trims.
  std::string GetField(const std::string& Name) const;
};
// Parses Body with the boundary of ContentType ("multipart/form-data; boundary=...").
TFormData ParseFormData(const std::string& ContentType, const std::string& Body);
std::string WebHtmlEscape(const std::string& Text);
std::string WebTrim(const std::string& Text);
bool ConstantTimeEquals(const std::string& A, const std::string& B);

// What the pages read and write outside the window.
struct TWebServTargets {
  // Options holder: the remote maintenance login.
  TEdit* useredit = nullptr;
  TEdit* passedit = nullptr;
  // Main window.
  TCheckBox* AutoDirCB = nullptr;
  TCheckBox* ForceLowerCB = nullptr;
  TCheckBox* mini = nullptr;
  TCheckBox* log = nullptr;
  TEdit* HostNameEdit = nullptr;
  TEdit* PortEdit = nullptr;
  TEdit* UserNameEdit = nullptr;
  TEdit* PasswordEdit = nullptr;
  TEdit* InitialLocalDirEdit = nullptr;
  TEdit* InitialDirEdit = nullptr;
  const TMemo* Memo1 = nullptr;
  // Program-wide values.
  std::string* autoname = nullptr;
  std::string* gemeindename = nullptr;
  std::string* updtoadressen = nullptr;
  // Mail window.
  TEdit* SmtpPortEdit = nullptr;
  TEdit* SmtpHostEdit = nullptr;
  TEdit* SmtpFromEdit = nullptr;
  // The main window's log writer.
  TLogSink* Log = nullptr;
  // Stores a new remote maintenance login (scrambled, like the other secrets).
  std::function<void(const std::string& user, const std::string& pass)> SaveLogin;
};

// A browser connection of the window's server: collects the posted body.
class TMyHttpConnection : public THttpConnection {
 public:
  using THttpConnection::THttpConnection;
  std::string PostedData;  // the body received so far
  int32_t PostedCapacity = 0;
  int32_t PostedCount = 0;
};

class TWebServForm {
 public:
  static constexpr const char* kCaption = "TALV PRO Fernwartungstool";
  static constexpr const char* kDefaultPassword = "quent";
  static constexpr int kMemoMaxLines = 200;
  static constexpr int kMaxFailedLogins = 5;
  static constexpr int64_t kBanMs = 10 * 60 * 1000;
  static constexpr int64_t kSessionIdleMs = 15 * 60 * 1000;
  static constexpr size_t kMaxSessions = 256;

  // asset_dir: the folder holding "web/". clock: date and time texts, tick for
  // the session and ban times.
  TWebServForm(TEventLoop& loop, const TClock& clock, std::string asset_dir, TWebServTargets targets);
  ~TWebServForm();
  TWebServForm(const TWebServForm&) = delete;
  TWebServForm& operator=(const TWebServForm&) = delete;

  // --- controls -------------------------------------------------------------------
  TWindowState Window{kCaption};
  TLabel Label1{"Port"};
  TEdit PortEdit;
  TLabel Label2{"Clients"};
  TLabel ClientCountLabel{"0"};
  TLabel StartButton{"&Start"};
  TLabel StopButton{"St&op"};
  TLabel ClearButton{"L\xC3\xB6schen"};
  TCheckBox DisplayHeaderCheckBox{"Header prot."};
  TMemo DisplayMemo;
  // The login of the site: why it is refused, and fields to set a new one.
  TLabel LoginStateLabel;
  TEdit LoginUserEdit;
  TEdit LoginPassEdit;
  TLabel LoginSaveButton{"Zugang speichern"};

  THttpServer HttpServer1;

  // --- handlers -------------------------------------------------------------------
  void StartButtonClick();  // throws when the port cannot be listened on
  void StopButtonClick();
  void ClearButtonClick() { DisplayMemo.Clear(); }
  // Stores LoginUserEdit / LoginPassEdit as the new login (refused when the
  // password is empty or the default); empties the password field.
  void LoginSaveButtonClick();
  // The main window's start at program start: port text, then Start.
  void StartOnPort(const std::string& port);

  void Display(const std::string& Msg);
  int32_t RequestCount() const { return request_count_; }
  // Why logins are refused now; empty when they are allowed.
  std::string LoginRefusal() const;
  size_t SessionCount() const { return sessions_.size(); }

  // The pages (public for the tests).
  std::string LoginPage(bool second) const;
  std::string TimePage() const;

 private:
  struct TSession {
    std::string user;
    int64_t last_ms = 0;
  };
  struct TFailures {
    int count = 0;
    int64_t first_ms = 0;
    int64_t banned_until = 0;
  };
  struct TAuth {
    bool valid = false;
    std::string user;
    std::string token;
    std::string why;  // a reason to show with a refusal
  };

  void ServerStarted();
  void ServerStopped();
  void ClientConnect(THttpConnection* Client);
  void ClientDisconnect(THttpConnection* Client);
  void GetDocument(THttpConnection* Client, THttpGetFlag& Flags);
  void HeadDocument(THttpConnection* Client, THttpGetFlag& Flags);
  void PostDocument(THttpConnection* Client, THttpGetFlag& Flags);
  void PostedData(THttpConnection* Client, uint16_t Error);
  void HeaderProtocol(THttpConnection* Client);
  bool SameSite(THttpConnection* Client) const;
  void SendPage(THttpConnection* Client, const std::string& Body, const std::string& Status = "200 OK");
  void CheckHandler(TMyHttpConnection* Client, const TFormData& Form);
  void UserDataHandler(TMyHttpConnection* Client, const TFormData& Form);
  TAuth Authenticate(const std::string& addr, const std::string& user, const std::string& pass,
                     const std::string& session, bool login_attempt);
  std::string NewSession(const std::string& user);
  void UpdateLoginState();
  void ApplyOptions(const TFormData& Form);
  std::string Now() const;

  std::string Head(const char* title, const char* action, bool split) const;
  std::string PageHeader(const std::string& Prefix, const std::string& Caption) const;
  std::string Hidden(const TAuth& a) const;
  std::string Closing(bool hidden) const;
  std::string MenuPage(const TAuth& a, bool lower) const;
  std::string OptionsFields() const;
  std::string OptionsPage(const TAuth& a, bool saved) const;
  std::string LogPage(const TAuth& a) const;
  std::string FailurePage(const std::string& why) const;
  std::string UserListPage(const TAuth& a, const std::string& message) const;
  std::string AccountForm(const TAuth& a, bool change) const;

  const TClock& clock_;
  std::string asset_dir_;
  TWebServTargets t_;
  TEdit own_edits_[13];
  TCheckBox own_checks_[4];
  TMemo own_memo_;
  std::string own_strings_[3];
  int32_t request_count_ = 0;
  std::map<std::string, TSession> sessions_;
  std::map<std::string, TFailures> failures_;
  TControl::TListenerId user_listener_ = 0;
  TControl::TListenerId pass_listener_ = 0;
};

}  // namespace talvik
