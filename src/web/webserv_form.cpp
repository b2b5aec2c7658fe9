/*
 * Runs a browser-based remote administration front end on a THttpServer. GET answers a time page
 * and a login page. Multipart form posts to check.htm and postuserdata.htm are checked for
 * same-site origin, read raw until Content-Length, parsed, logged with secrets masked, and then
 * passed to CheckHandler or UserDataHandler. Those handlers call Authenticate, which checks a
 * session token or the configured user and password, keeps per-address failure counts and issues
 * random tokens held in sessions_. Pages are built from Head, PageHeader, Hidden and Closing and
 * sent through SendPage. Options are read from and written to the controls and strings that t_
 * points at.
 */
#include "web/webserv_form.h"

#include <sys/random.h>

#include <cstring>
#include <stdexcept>

namespace talvik {

namespace {

// Line ends every generated HTML line with this.
constexpr const char* kCRLF = "\r\n";
// Both forms post multipart/form-data, the only encoding ParseFormData accepts. kFormCheck goes to
// CheckHandler and kFormUser goes to UserDataHandler.
constexpr const char* kFormCheck =
    "<form enctype=\"multipart/form-data\" method=\"post\" action=\"check.htm\">";
constexpr const char* kFormUser =
    "<form enctype=\"multipart/form-data\" method=\"post\" action=\"postuserdata.htm\">";
constexpr const char* kMakerLine = "Talvik Software - www.talvik.example.org";
constexpr const char* kFooter =
    "Aktuelle Versionen und Updates finden Sie unter <a "
    "href=\"http://www.talvik.example.org/\">www.talvik.example.org</a>";
// These are appended to the Now() timestamp when written to the log.
constexpr const char* kLogMenu = " Administratorzugriff via Fernwartung (HTTP) [MENUE]";
constexpr const char* kLogOptions = " Administrator \xC3\xA4nderte Optionen via Fernwartung(HTTP) [Optionen]";
constexpr const char* kLogRejected =
    " Administrator Zugriffsversuch via Fernwartung (HTTP). Zugriff abgewiesen... [FALSCHER LOGIN]";

// Fields whose values never reach the protocol memo.
bool SecretField(const std::string& name) {
  // PostedData uses this to replace these fields' values with "***" in the memo. Names are
  // compared exactly as written.
  return name == "Pass" || name == "password" || name == "passwort" || name == "Session";
}

void Line(std::string& out, const std::string& s) {
  out += s;
  out += kCRLF;
}

// Only A–Z change, so bytes above 127 (UTF-8 sequences) pass through untouched and the length
// stays the same.
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "http://host:port/x" -> "host:port" (lower case); empty when there is no scheme.
std::string SiteOf(const std::string& url) {
  size_t p = url.find("://");
  if (p == std::string::npos) return "";
  std::string rest = url.substr(p + 3);
  size_t e = rest.find_first_of("/?#");
  if (e != std::string::npos) rest.resize(e);
  return LowerAscii(WebTrim(rest));
}

// The name must be passed in lower case. A line matches when its first n characters equal the name
// in any case and the next character is ':'. The first match wins, and no match gives "".
std::string HeaderValue(const std::vector<std::string>& header, const char* name) {
  const size_t n = std::strlen(name);
  for (const std::string& l : header) {
    if (l.size() > n && l[n] == ':' && LowerAscii(l.substr(0, n)) == name) return WebTrim(l.substr(n + 1));
  }
  return "";
}

}  // namespace

// ---------------------------------------------------------------------------------
// Form data

std::string WebTrim(const std::string& Text) {
  // Strips space, CR, LF and tab from both ends, so an all-whitespace text becomes "".
  size_t b = 0, e = Text.size();
  while (b < e && (Text[b] == ' ' || Text[b] == '\r' || Text[b] == '\n' || Text[b] == '\t')) ++b;
  while (e > b && (Text[e - 1] == ' ' || Text[e - 1] == '\r' || Text[e - 1] == '\n' || Text[e - 1] == '\t'))
    --e;
  return Text.substr(b, e - b);
}

// Replaces the five characters that could end a quoted attribute or open a tag, so any field value
// can sit inside value="..." or element text.
std::string WebHtmlEscape(const std::string& Text) {
  std::string r;
  r.reserve(Text.size());
  for (char c : Text) {
    switch (c) {
      case '&':
        r += "&amp;";
        break;
      case '<':
        r += "&lt;";
        break;
      case '>':
        r += "&gt;";
        break;
      case '"':
        r += "&quot;";
        break;
      case '\'':
        r += "&#39;";
        break;
      default:
        r += c;
    }
  }
  return r;
}

// Walks the longer length every time, padding the shorter string with 0. The running time depends
// on the lengths, not on where the first difference is. A length mismatch sets diff up front, so
// "ab" and "ab\0" still differ.
bool ConstantTimeEquals(const std::string& A, const std::string& B) {
  const size_t n = A.size() > B.size() ? A.size() : B.size();
  unsigned diff = A.size() == B.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = i < A.size() ? static_cast<unsigned char>(A[i]) : 0;
    const unsigned char b = i < B.size() ? static_cast<unsigned char>(B[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

// Joins the values of every field with this name, in order: two "GO" fields "a" and "b" give "ab".
// A missing field gives "". Double quotes become spaces.
std::string TFormData::GetField(const std::string& Name) const {
  std::string r;
  for (const auto& [n, v] : Fields)
    if (n == Name) r += v;
  for (char& c : r)
    if (c == '"') c = ' ';
  return r;
}

// Any structural error returns a default TFormData with no fields. Valid is set only after the
// closing "--boundary--" has been reached.
TFormData ParseFormData(const std::string& ContentType, const std::string& Body) {
  TFormData f;
  // The boundary parameter, quoted or not.
  const std::string lower = LowerAscii(ContentType);
  // rfind at position 0 is a prefix test, done on the lower-cased copy so the media type matches
  // in any case.
  if (lower.rfind("multipart/form-data", 0) != 0) return {};
  size_t p = lower.find("boundary=");
  if (p == std::string::npos) return {};
  // LowerAscii keeps the length, so the offset found in the lower-cased copy cuts the boundary
  // from the original text with its case intact.
  std::string boundary = ContentType.substr(p + 9);
  if (!boundary.empty() && boundary[0] == '"') {
    size_t q = boundary.find('"', 1);
    if (q == std::string::npos) return {};
    boundary = boundary.substr(1, q - 1);
  } else {
    size_t e = boundary.find_first_of("; \t");
    if (e != std::string::npos) boundary.resize(e);
  }
  if (boundary.empty() || boundary.size() > 200) return {};
  const std::string first = "--" + boundary;
  // The body must start with the first delimiter at once; a preamble makes it invalid.
  if (Body.compare(0, first.size(), first) != 0) return {};
  // Every later delimiter is preceded by CRLF, and that CRLF belongs to the delimiter, not to the
  // part's value.
  const std::string delim = "\r\n--" + boundary;
  size_t pos = first.size();
  for (;;) {
    // After a delimiter: "--" ends the body, otherwise the line end opens a part.
    if (Body.compare(pos, 2, "--") == 0) break;
    // A truncated body leaves pos at the end, where neither "--" nor CRLF compares equal, so it is
    // rejected here.
    if (Body.compare(pos, 2, "\r\n") != 0) return {};
    pos += 2;
    // The part's header block ends at its first blank line.
    const size_t head_end = Body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) return {};
    // The search starts two bytes into the blank line so an empty value is found. In "\r\n\r\n--b"
    // the delimiter "\r\n--b" starts at head_end+2.
    const size_t next = Body.find(delim, head_end + 2);
    if (next == std::string::npos) return {};
    const std::string head = Body.substr(pos, head_end - pos);
    // name="..." of the Content-Disposition line; a name without its closing
    // quote makes the body unusable.
    const std::string lhead = LowerAscii(head);
    size_t np = lhead.find("content-disposition:");
    if (np == std::string::npos) return {};
    // Only a name=" preceded by space or ';' counts, so the name=" inside filename=" is skipped.
    np = lhead.find("name=\"", np);
    while (np != std::string::npos && np > 0 && lhead[np - 1] != ' ' && lhead[np - 1] != ';')
      np = lhead.find("name=\"", np + 1);
    if (np == std::string::npos) return {};
    const size_t ns = np + 6;
    // Offsets from the lower-cased header apply to the original, so the field name keeps its case.
    const size_t ne = head.find('"', ns);
    if (ne == std::string::npos) return {};
    // When the delimiter overlaps the blank line (next == head_end+2), the value is empty.
    std::string value = head_end + 4 <= next ? Body.substr(head_end + 4, next - head_end - 4) : std::string();
    f.Fields.emplace_back(head.substr(ns, ne - ns), std::move(value));
    // pos now sits right after the boundary text, where the loop expects "--" or CRLF.
    pos = next + delim.size();
  }
  f.Valid = true;
  return f;
}

// ---------------------------------------------------------------------------------
// Window

TWebServForm::TWebServForm(TEventLoop& loop, const TClock& clock, std::string asset_dir,
                           TWebServTargets targets)
    : HttpServer1(loop), clock_(clock), asset_dir_(std::move(asset_dir)), t_(std::move(targets)) {
  PortEdit.SetText("80");
  StopButton.SetEnabled(false);
  LoginPassEdit.SetPasswordChar('*');
  // Each target pointer left null is pointed at the form's own storage, so later code dereferences
  // every t_ pointer without checks. own_edits_, own_checks_ and own_strings_ need room for 11, 4
  // and 3 entries.
  int e = 0;
  for (TEdit** p :
       {&t_.useredit, &t_.passedit, &t_.HostNameEdit, &t_.PortEdit, &t_.UserNameEdit, &t_.PasswordEdit,
        &t_.InitialLocalDirEdit, &t_.InitialDirEdit, &t_.SmtpPortEdit, &t_.SmtpHostEdit, &t_.SmtpFromEdit})
    if (!*p) *p = &own_edits_[e++];
  int c = 0;
  for (TCheckBox** p : {&t_.AutoDirCB, &t_.ForceLowerCB, &t_.mini, &t_.log})
    if (!*p) *p = &own_checks_[c++];
  int s = 0;
  for (std::string** p : {&t_.autoname, &t_.gemeindename, &t_.updtoadressen})
    if (!*p) *p = &own_strings_[s++];
  if (!t_.Memo1) t_.Memo1 = &own_memo_;

  HttpServer1.Name = "HttpServer1";
  HttpServer1.SetPort("80");
  HttpServer1.SetAddr("0.0.0.0");
  HttpServer1.LingerOnOff = wsLingerOn;
  HttpServer1.LingerTimeout = 1;
  // The lambdas capture this, so each server event lands in the form's member of the same meaning.
  HttpServer1.OnServerStarted = [this](THttpServer*) { ServerStarted(); };
  HttpServer1.OnServerStopped = [this](THttpServer*) { ServerStopped(); };
  HttpServer1.OnClientConnect = [this](THttpServer*, THttpConnection* C, uint16_t) { ClientConnect(C); };
  HttpServer1.OnClientDisconnect = [this](THttpServer*, THttpConnection* C, uint16_t) {
    ClientDisconnect(C);
  };
  HttpServer1.OnGetDocument = [this](THttpServer*, THttpConnection* C, THttpGetFlag& F) {
    GetDocument(C, F);
  };
  HttpServer1.OnHeadDocument = [this](THttpServer*, THttpConnection* C, THttpGetFlag& F) {
    HeadDocument(C, F);
  };
  HttpServer1.OnPostDocument = [this](THttpServer*, THttpConnection* C, THttpGetFlag& F) {
    PostDocument(C, F);
  };
  HttpServer1.OnPostedData = [this](THttpServer*, THttpConnection* C, uint16_t E) { PostedData(C, E); };
  // The login status label follows every change to the configured user or password. The listeners
  // are removed in the destructor.
  user_listener_ = t_.useredit->Listen([this] { UpdateLoginState(); });
  pass_listener_ = t_.passedit->Listen([this] { UpdateLoginState(); });
  UpdateLoginState();
}

// The two server events that can fire while HttpServer1 shuts down are cleared first, so they no
// longer call into the form being destroyed.
TWebServForm::~TWebServForm() {
  t_.useredit->Unlisten(user_listener_);
  t_.passedit->Unlisten(pass_listener_);
  HttpServer1.OnServerStopped = nullptr;
  HttpServer1.OnClientDisconnect = nullptr;
}

std::string TWebServForm::Now() const {
  const std::time_t t = clock_.Now();
  return clock_.ShortDate(t) + " " + clock_.LongTime(t);
}

// An empty result means logins are allowed. Authenticate, LoginPage, UpdateLoginState and
// StartButtonClick all use it.
std::string TWebServForm::LoginRefusal() const {
  const std::string& pass = t_.passedit->Text();
  if (pass.empty()) return "Anmeldung gesperrt: Es ist kein Passwort f\xC3\xBCr die Fernwartung gesetzt.";
  if (pass == kDefaultPassword)
    return "Anmeldung gesperrt: Das Passwort der Fernwartung ist noch das voreingestellte.";
  return "";
}

void TWebServForm::UpdateLoginState() {
  const std::string why = LoginRefusal();
  LoginStateLabel.SetCaption(why.empty() ? "Anmeldung m\xC3\xB6glich" : why);
  // The login user field is prefilled only while empty, so text the operator has typed is not
  // overwritten.
  if (LoginUserEdit.Text().empty()) LoginUserEdit.SetText(t_.useredit->Text());
}

void TWebServForm::LoginSaveButtonClick() {
  const std::string user = WebTrim(LoginUserEdit.Text());
  const std::string pass = LoginPassEdit.Text();
  // An empty user, an empty password or the default password keeps the old credentials.
  if (user.empty() || pass.empty() || pass == kDefaultPassword) {
    Display("Zugang nicht gespeichert: Benutzer und ein eigenes Passwort sind n\xC3\xB6tig.");
    return;
  }
  if (t_.SaveLogin) t_.SaveLogin(user, pass);
  t_.useredit->SetText(user);
  t_.passedit->SetText(pass);
  LoginPassEdit.SetText("");
  // Dropping every session ends tokens issued under the previous credentials.
  sessions_.clear();
  Display("Zugang f\xC3\xBCr die Fernwartung gespeichert (Benutzer " + Printable(user) + ").");
}

// Trimming happens before the add, so the memo holds at most kMemoMaxLines + 1 lines. At exactly
// kMemoMaxLines nothing is trimmed and the add makes one more.
void TWebServForm::Display(const std::string& Msg) {
  if (DisplayMemo.Count() > kMemoMaxLines) {
    std::vector<std::string> lines(DisplayMemo.Lines().end() - kMemoMaxLines, DisplayMemo.Lines().end());
    DisplayMemo.SetLines(std::move(lines));
  }
  DisplayMemo.Add(Msg);
}

void TWebServForm::StartButtonClick() {
  // The ClientClass factory makes every connection a TMyHttpConnection, which the static_casts in
  // PostDocument and PostedData rely on.
  HttpServer1.DocDir = asset_dir_ + "/web/";
  HttpServer1.DefaultDoc = "index.html";
  HttpServer1.ClientClass = [](TEventLoop& L) { return std::make_unique<TMyHttpConnection>(L); };
  HttpServer1.SetPort(WebTrim(PortEdit.Text()));
  HttpServer1.Start();
  // The server starts even while logins are refused; the reason is only shown and logged.
  const std::string why = LoginRefusal();
  if (!why.empty()) {
    Display(why);
    if (t_.Log) t_.Log->WriteLog(Now() + " Fernwartung: " + why);
  }
}

void TWebServForm::StartOnPort(const std::string& port) {
  PortEdit.SetText(port);
  StartButtonClick();
}

void TWebServForm::StopButtonClick() {
  HttpServer1.Stop();
}

void TWebServForm::ServerStarted() {
  PortEdit.SetEnabled(false);
  StartButton.SetEnabled(false);
  StopButton.SetEnabled(true);
  Display("Server is waiting for connections");
}

void TWebServForm::ServerStopped() {
  PortEdit.SetEnabled(true);
  StartButton.SetEnabled(true);
  StopButton.SetEnabled(false);
  Display("Server stopped");
}

void TWebServForm::ClientConnect(THttpConnection*) {
  ClientCountLabel.SetCaption(std::to_string(HttpServer1.ClientCount()));
}

void TWebServForm::ClientDisconnect(THttpConnection*) {
  // The departing connection is still held by the server while this event runs (it is freed
  // afterwards), so one is subtracted.
  ClientCountLabel.SetCaption(std::to_string(HttpServer1.ClientCount() - 1));
}

// Lines are numbered from 1. For Authorization and Cookie lines only the name up to the colon is
// shown, followed by ***. Only the first 14 characters, the length of "authorization:", are
// lowered for the test.
void TWebServForm::HeaderProtocol(THttpConnection* Client) {
  if (!DisplayHeaderCheckBox.Checked()) return;
  int n = 0;
  for (const std::string& l : Client->RequestHeader) {
    ++n;
    // A header line that would carry a secret stays out of the memo.
    const std::string lower = LowerAscii(l.substr(0, 14));
    if (lower.rfind("authorization:", 0) == 0 || lower.rfind("cookie:", 0) == 0)
      Display("HDR" + std::to_string(n) + ") " + l.substr(0, l.find(':') + 1) + " ***");
    else
      Display("HDR" + std::to_string(n) + ") " + Printable(l));
  }
}

// The memory stream holds the whole answer, status line included, so the server sends it
// unchanged. The request's version is echoed back, and Content-Length is the body's byte count.
void TWebServForm::SendPage(THttpConnection* Client, const std::string& Body, const std::string& Status) {
  auto s = std::make_unique<THttpMemoryStream>();
  const std::string version = Client->Version.empty() ? "HTTP/1.0" : Client->Version;
  s->Write(version + " " + Status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(Body.size()) + "\r\n\r\n");
  s->Write(Body);
  s->Rewind();
  Client->DocStream = std::move(s);
  Client->SendStream();
}

// /time.htm matches in any case, while the index paths match only exactly as written. Any other
// path keeps the preset hgSendDoc, so the server serves the file from DocDir.
void TWebServForm::GetDocument(THttpConnection* Client, THttpGetFlag& Flags) {
  ++request_count_;
  Display(std::to_string(request_count_) + ": GET " + Printable(Client->Path));
  HeaderProtocol(Client);
  const std::string path = LowerAscii(Client->Path);
  if (path == "/time.htm") {
    Flags = hgWillSendMySelf;
    SendPage(Client, TimePage());
  } else if (Client->Path == "/index.htm" || Client->Path == "/index.html" || Client->Path == "/") {
    Flags = hgWillSendMySelf;
    SendPage(Client, LoginPage(false));
  }
}

// Flags stays as preset, so every HEAD, "/" included, is answered from the files in DocDir.
void TWebServForm::HeadDocument(THttpConnection* Client, THttpGetFlag&) {
  ++request_count_;
  Display(std::to_string(request_count_) + ": HEAD " + Printable(Client->Path));
}

bool TWebServForm::SameSite(THttpConnection* Client) const {
  const std::string host = LowerAscii(WebTrim(Client->RequestHost));
  std::string origin = HeaderValue(Client->RequestHeader, "origin");
  if (!origin.empty()) return origin != "null" && !host.empty() && SiteOf(origin) == host;
  if (!Client->RequestReferer.empty()) return !host.empty() && SiteOf(Client->RequestReferer) == host;
  return true;  // no browser context named (a tool such as curl)
}

void TWebServForm::PostDocument(THttpConnection* Client, THttpGetFlag& Flags) {
  ++request_count_;
  Display(std::to_string(request_count_) + ": POST " + Printable(Client->Path));
  HeaderProtocol(Client);
  const std::string path = LowerAscii(Client->Path);
  if (path != "/check.htm" && path != "/postuserdata.htm") {
    Flags = hg404;
    return;
  }
  // A cross-site form is answered here with 403, before any of its body is read.
  if (!SameSite(Client)) {
    Display("Formular einer fremden Seite abgewiesen (Origin/Referer)");
    Flags = hgWillSendMySelf;
    SendPage(Client,
             "<HTML><HEAD><TITLE>403 Forbidden</TITLE></HEAD><BODY><H1>403 Forbidden</H1>"
             "Formulare anderer Seiten werden nicht angenommen.</BODY></HTML>\r\n",
             "403 Forbidden");
    return;
  }
  // hgAcceptData with line mode off makes the body arrive raw through PostedData. The buffer is
  // reset for this request.
  auto* c = static_cast<TMyHttpConnection*>(Client);
  Flags = hgAcceptData;
  c->SetLineMode(false);
  // Per the header's defences, RequestContentLength has already been refused when negative or
  // above MaxBodySize, so this reserve is bounded by that limit.
  c->PostedCapacity = Client->RequestContentLength + 1;
  c->PostedData.clear();
  c->PostedData.reserve(static_cast<size_t>(c->PostedCapacity));
  c->PostedCount = 0;
}

// Reads at most the bytes still missing, so data past Content-Length never joins the body. For
// example, with 100 wanted and 60 held, buf is 40 bytes. Once the body is full, further input is
// drained 255 bytes at a time.
void TWebServForm::PostedData(THttpConnection* Client, uint16_t) {
  auto* c = static_cast<TMyHttpConnection*>(Client);
  const int32_t want = Client->RequestContentLength;
  if (c->PostedCount >= want) {
    char junk[255];
    Client->Receive(junk, sizeof junk);
    return;
  }
  std::string buf(static_cast<size_t>(want - c->PostedCount), '\0');
  const int n = Client->Receive(buf.data(), static_cast<int>(buf.size()));
  // With nothing read, the method waits for the next data event.
  if (n <= 0) return;
  c->PostedData.append(buf.data(), static_cast<size_t>(n));
  c->PostedCount += n;
  if (c->PostedCount < want) return;

  const TFormData form = ParseFormData(Client->RequestContentType, c->PostedData);
  // The memo shows the body with every secret masked.
  {
    std::string shown;
    if (form.Valid) {
      for (const auto& [name, value] : form.Fields)
        shown += (shown.empty() ? "" : "&") + name + "=" + (SecretField(name) ? std::string("***") : value);
    } else {
      shown = "(" + std::to_string(c->PostedCount) + " Bytes, kein multipart/form-data)";
    }
    // The memo line is capped at 2000 characters plus "...".
    if (shown.size() > 2000) shown = shown.substr(0, 2000) + "...";
    Display("Data: '" + Printable(shown) + "'");
  }
  // The connection returns to line mode before the answer is queued.
  Client->PostedDataReceived();
  if (!form.Valid) {
    SendPage(Client,
             "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD><BODY><H1>400 Bad Request</H1>"
             "Die Formulardaten sind nicht lesbar.</BODY></HTML>\r\n",
             "400 Bad Request");
    return;
  }
  const std::string path = LowerAscii(Client->Path);
  if (path == "/check.htm") {
    CheckHandler(c, form);
  } else if (path == "/postuserdata.htm") {
    UserDataHandler(c, form);
  } else {
    Client->Answer404();
    Client->CloseDelayed();
  }
}

// ---------------------------------------------------------------------------------
// Logins

std::string TWebServForm::NewSession(const std::string& user) {
  // The 16 random bytes are gathered across short getrandom reads. If none are available an
  // exception is thrown and no token is issued.
  unsigned char raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) throw std::runtime_error("Zufallsquelle nicht verf\xC3\xBCgbar");
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string token;
  // Each byte becomes two lowercase hex digits (0xA7 gives "a7"), so a token is 32 characters
  // long.
  for (unsigned char b : raw) {
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  // At kMaxSessions, the session with the oldest last_ms is evicted to make room.
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second.last_ms < oldest->second.last_ms) oldest = it;
    sessions_.erase(oldest);
  }
  sessions_[token] = TSession{user, clock_.TickMs()};
  return token;
}

TWebServForm::TAuth TWebServForm::Authenticate(const std::string& addr, const std::string& user,
                                               const std::string& pass, const std::string& session,
                                               bool login_attempt) {
  TAuth a;
  const int64_t now = clock_.TickMs();
  // The idle sweep runs on every call, so a session unused for longer than kSessionIdleMs is gone
  // before it can be matched.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.last_ms > kSessionIdleMs)
      it = sessions_.erase(it);
    else
      ++it;
  }
  a.why = LoginRefusal();
  if (!a.why.empty()) return a;
  // A posted token never falls back to the password check. An unknown or expired token gets the
  // "expired" message even when the password is right.
  if (!session.empty()) {
    // Every token is compared, so the time taken does not tell how close a guess was.
    TSession* found = nullptr;
    for (auto& [token, s] : sessions_)
      if (ConstantTimeEquals(token, session)) found = &s;
    // The token must belong to the posted user, and that user must still be the configured one.
    if (found && ConstantTimeEquals(found->user, user) &&
        ConstantTimeEquals(found->user, t_.useredit->Text())) {
      found->last_ms = now;
      a.valid = true;
      a.user = found->user;
      a.token = session;
      return a;
    }
    a.why = "Die Sitzung ist abgelaufen. Bitte melden Sie sich neu an.";
    return a;
  }
  // Without a token, password or login button the result is invalid with an empty reason, and no
  // failure is counted.
  if (!login_attempt && pass.empty()) return a;
  TFailures& f = failures_[addr];
  // An expired ban and a failure window older than kBanMs both start the address's record afresh.
  if (f.banned_until != 0 && now >= f.banned_until) f = TFailures();
  if (f.count > 0 && now - f.first_ms > kBanMs && f.banned_until == 0) f = TFailures();
  if (f.banned_until != 0) {
    a.why = "Zu viele Fehlversuche: Anmeldungen von dieser Adresse sind f\xC3\xBCr 10 Minuten gesperrt.";
    return a;
  }
  // Both comparisons run before they are combined, so the time taken does not show which one
  // failed.
  const bool user_ok = ConstantTimeEquals(user, t_.useredit->Text());
  const bool pass_ok = ConstantTimeEquals(pass, t_.passedit->Text());
  if (user_ok && pass_ok) {
    failures_.erase(addr);
    a.valid = true;
    a.user = user;
    a.token = NewSession(user);
    return a;
  }
  // The window starts at the first failure. kMaxFailedLogins failures within kBanMs ban the
  // address until banned_until.
  if (f.count == 0) f.first_ms = now;
  if (++f.count >= kMaxFailedLogins) {
    f.banned_until = now + kBanMs;
    Display("Adresse " + Printable(addr) + " nach " + std::to_string(f.count) +
            " Fehlversuchen f\xC3\xBCr 10 Minuten gesperrt");
  }
  // This keeps the map bounded: above 4096 addresses every record is dropped.
  if (failures_.size() > 4096) failures_.clear();
  return a;
}

// ---------------------------------------------------------------------------------
// Handlers

void TWebServForm::CheckHandler(TMyHttpConnection* Client, const TFormData& Form) {
  const std::string user = WebTrim(Form.GetField("User"));
  const std::string pass = WebTrim(Form.GetField("Pass"));
  const std::string go = WebTrim(Form.GetField("GO"));
  const std::string session = WebTrim(Form.GetField("Session"));
  // login_attempt is true only for "Senden", so pressing the login button with an empty password
  // still counts as a failure.
  const TAuth a = Authenticate(Client->PeerAddr(), user, pass, session, go == "Senden");
  std::string page;
  if (a.valid) {
    if (go == "Speichern") {
      if (t_.Log) t_.Log->WriteLog(Now() + kLogOptions);
      ApplyOptions(Form);
      page = OptionsPage(a, true);
    } else if (go == "Optionen") {
      page = OptionsPage(a, false);
    } else if (go == "Logdatei ansehen") {
      page = LogPage(a);
    } else if (go == "User konfigurieren") {
      page = UserListPage(a, "");
    } else if (go == "Senden" || go == "Menue") {
      if (t_.Log) t_.Log->WriteLog(Now() + kLogMenu);
      page = MenuPage(a, false);
    } else if (go == "Abmelden") {
      // Logging out erases the token, so a later post carrying it gets the "expired" answer.
      sessions_.erase(a.token);
      page = LoginPage(true);
    } else if (go == "Zurueck") {
      page = LoginPage(true);
    }
  } else {
    // Every post without valid credentials is a rejection; "Zurueck" then shows
    // the login page.
    if (t_.Log) t_.Log->WriteLog(Now() + kLogRejected);
    if (!a.why.empty()) Display(a.why);
    page = go == "Zurueck" ? LoginPage(true) : FailurePage(a.why);
  }
  SendPage(Client, page);
}

void TWebServForm::UserDataHandler(TMyHttpConnection* Client, const TFormData& Form) {
  const std::string user = WebTrim(Form.GetField("User"));
  const std::string pass = WebTrim(Form.GetField("Pass"));
  const std::string go = WebTrim(Form.GetField("GO"));
  const std::string session = WebTrim(Form.GetField("Session"));
  // login_attempt is false here. Without a valid token or password, page stays empty and an empty
  // page is sent.
  const TAuth a = Authenticate(Client->PeerAddr(), user, pass, session, false);
  std::string page;
  if (a.valid) {
    if (go == "Neuen User anlegen") {
      page = AccountForm(a, false);
    } else if (go == "Account anlegen") {
      // The form counts as complete only when both username and pfada are non-blank after
      // trimming.
      const bool complete =
          !WebTrim(Form.GetField("username")).empty() && !WebTrim(Form.GetField("pfada")).empty();
      page = UserListPage(
          a, complete ? "" : "<b>Ihre Einabe war fehlerhaft. Bitte wiederholen Sie den Vorgang.</b><br><br>");
    } else if (go == "Bestehenden User loeschen") {
      page = UserListPage(a, "<b>Useraccount wurde geloescht...</b><br><br>");
    } else if (go == "Bestehenden User aendern") {
      page = AccountForm(a, true);
    } else if (go == "Account aendern") {
      page = UserListPage(a, "<b>Userdaten aktualisiert...</b><br><br>");
    } else if (go == "Menue") {
      if (t_.Log) t_.Log->WriteLog(Now() + kLogMenu);
      page = MenuPage(a, true);
    }
  }
  SendPage(Client, page);
}

void TWebServForm::ApplyOptions(const TFormData& Form) {
  // Everything is read first, then applied in one go.
  auto F = [&](const char* n) { return WebTrim(Form.GetField(n)); };
  // A checkbox is on only when its value is "1". Browsers omit unchecked boxes, and GetField then
  // gives "", which counts as off.
  const bool cb1 = F("cb1") == "1", cb2 = F("cb2") == "1", cb3 = F("cb3") == "1", cb4 = F("cb4") == "1";
  const std::string hostname = F("hostname"), normport = F("normport"), username = F("username"),
                    password = F("password"), localdir = F("localdir"), serverdir = F("serverdir"),
                    autoname = F("autoname"), gemeinde = F("gemeinde"), mrupdemail = F("mrupdemail"),
                    asmtpport = F("asmtpport"), bsmtpserver = F("bsmtpserver"),
                    csmtpabsender = F("csmtpabsender");
  t_.AutoDirCB->SetChecked(cb1);
  t_.ForceLowerCB->SetChecked(cb2);
  t_.mini->SetChecked(cb3);
  t_.log->SetChecked(cb4);
  t_.HostNameEdit->SetText(hostname);
  t_.PortEdit->SetText(normport);
  t_.UserNameEdit->SetText(username);
  // The page never shows the password: an empty answer keeps it.
  if (!password.empty()) t_.PasswordEdit->SetText(password);
  t_.InitialLocalDirEdit->SetText(localdir);
  t_.InitialDirEdit->SetText(serverdir);
  *t_.autoname = autoname;
  *t_.gemeindename = gemeinde;
  *t_.updtoadressen = mrupdemail;
  t_.SmtpPortEdit->SetText(asmtpport);
  t_.SmtpHostEdit->SetText(bsmtpserver);
  t_.SmtpFromEdit->SetText(csmtpabsender);
}

// ---------------------------------------------------------------------------------
// Pages

std::string TWebServForm::Head(const char* title, const char* action, bool split) const {
  std::string h = std::string("<HTML><HEAD><TITLE>") + title + "</TITLE>";
  if (split) {
    h += kCRLF;
    h += action;
    h += "\r\n</HEAD>\r\n<BODY>\r\n";
  } else {
    h += action;
    h += "\r\n</HEAD>\r\n<BODY>\r\n";
  }
  return h;
}

// Opens a centered 640-wide table with a title row and leaves the second row's cell open for the
// page content. Closing ends it.
std::string TWebServForm::PageHeader(const std::string& Prefix, const std::string& Caption) const {
  std::string o = Prefix;
  Line(o, "<center>");
  Line(o, "<table BORDER=0 CELLSPACING=0 CELLPADDING=10 WIDTH=\"640\">");
  Line(o, "<tr BGCOLOR=\"#000080\">");
  Line(o, "<td>");
  Line(o, "<b><font color=\"#FFFFFF\"><font size=+1>Norvana Server-Client</font></font></b>");
  Line(o, "<br>");
  Line(o, "<font color=\"#FFFFFF\"><font size=\"2\">TALVC-Norvana Version - " + Caption + "</font></font>");
  Line(o, "<td align=\"right\">");
  Line(o, "");
  Line(o, "</td>");
  Line(o, "</td>");
  Line(o, "</tr>");
  Line(o, "<tr >");
  Line(o, "<td width=\"100%\" colspan=\"2\"><font size=\"2\">");
  Line(o, kMakerLine);
  Line(o, "</font>");
  return o;
}

// These hidden fields carry the user and token into the next post, which is how Authenticate
// recognizes the session.
std::string TWebServForm::Hidden(const TAuth& a) const {
  std::string o;
  Line(o, "<INPUT TYPE=\"HIDDEN\" NAME=\"User\" value=\"" + WebHtmlEscape(a.user) + "\">");
  Line(o, "<INPUT TYPE=\"HIDDEN\" NAME=\"Session\" value=\"" + WebHtmlEscape(a.token) + "\">");
  return o;
}

// hidden closes the bold and font tags that the menu-style pages leave open before their buttons.
std::string TWebServForm::Closing(bool hidden) const {
  std::string o;
  if (hidden) {
    Line(o, "</b>");
    Line(o, "<font>");
  }
  for (const char* s : {"</td>", "</tr>", "</table>", "</center>", "</BODY>", "</HTML>"}) Line(o, s);
  return o;
}

// second only picks the title. The field names User, Pass and GO=Senden are the ones CheckHandler
// reads.
std::string TWebServForm::LoginPage(bool second) const {
  std::string o = PageHeader(second ? Head("TALV PRO WEB-Konfiguration", kFormCheck, true)
                                    : Head("Norvana Server-Client HTTP-Fernwartung", kFormCheck, true),
                             "Anmeldung");
  for (int i = 0; i < 3; ++i) Line(o, "<br>");
  Line(o, "");
  Line(o, "<b>Willkommen im Norvana Server-Client</b><br><br>");
  const std::string why = LoginRefusal();
  // While logins are refused, the login page shows the reason.
  if (!why.empty()) Line(o, "<b>" + WebHtmlEscape(why) + "</b><br><br>");
  Line(o, "<font size=\"2\">");
  Line(o, "Bitte melden Sie sich im System an um in das Konfigurationnsmen\xC3\xBC zu gelangen.");
  Line(o, "</font>");
  Line(o, "<br><br><br>");
  Line(o, "<table BORDER=0 CELLSPACING=0 CELLPADDING=10 WIDTH=\"600\">");
  Line(o, "<tr><td>Name: </td><td><INPUT TYPE=\"TEXT\" SIZE=\"30\" NAME=\"User\" value=\"\"></td></tr>");
  Line(o,
       "<tr><td>Passwort: </td><td><INPUT TYPE=\"Password\" SIZE=\"30\" NAME=\"Pass\" value=\"\"></td></tr>");
  Line(o, "<tr><td></td><td><INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Senden\"></td></tr>");
  Line(o, "</table>");
  for (int i = 0; i < 4; ++i) Line(o, "<br>");
  Line(o, "<font size=\"2\">");
  Line(o, kFooter);
  Line(o, "</font>");
  o += Closing(false);
  return o;
}

// lower only picks the capital or small first word of the greeting; UserDataHandler passes true.
std::string TWebServForm::MenuPage(const TAuth& a, bool lower) const {
  std::string o = PageHeader(Head("The Talvik FTP Server", kFormCheck, false), "Willkommen");
  Line(o, "<br><br><br>");
  Line(o, "<font size=2>");
  Line(o, "<b>Herzlich Willkommen " + WebHtmlEscape(a.user) + ",</b>");
  Line(o, "<br><br>");
  Line(o, std::string(lower ? "der" : "Der") +
              " Norvana Server-Client w\xC3\xBCnscht Ihnen einen angenehmen Tag und eine gute "
              "Konfiguration.<br>");
  Line(o, "<br><br>");
  Line(o, "<b>Bitte w\xC3\xA4hlen Sie einen Men\xC3\xBCpunkt</b>");
  Line(o, "<br><br><br><br>");
  Line(o, "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Logdatei ansehen\"><br><br>");
  Line(o, "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Optionen\"><br><br>");
  Line(o, "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Abmelden\"><br><br>");
  Line(o, "<br><br>");
  o += Hidden(a);
  o += Closing(true);
  return o;
}

// These field names must match the ones ApplyOptions reads. The password input is always sent
// empty, and ApplyOptions keeps the stored password on an empty answer.
std::string TWebServForm::OptionsFields() const {
  std::string o;
  auto box = [&](const char* name, bool on, const char* set_text, const char* clear_text) {
    Line(o, std::string("<INPUT TYPE=\"CHECKBOX\" NAME=\"") + name + "\" value=\"1\" " +
                (on ? set_text : clear_text));
  };
  box("cb1", t_.AutoDirCB->Checked(), "CHECKED > AutoDir nach Connect aktivieren<br>",
      ">  AutoDir nach Connect aktivieren <br>");
  box("cb2", t_.ForceLowerCB->Checked(), "CHECKED >Immer Kleinschreibung verwenden<br>",
      ">Immer Kleinschreibung verwenden<br>");
  box("cb3", t_.mini->Checked(), "CHECKED >Minimiert starten<br>", ">Minimiert starten<br>");
  box("cb4", t_.log->Checked(), "CHECKED >Logdatei aktivieren<br>", ">Logdatei aktivieren<br>");
  auto field = [&](const char* opening, const std::string& value) {
    Line(o, std::string(opening) + WebHtmlEscape(value) + "\"><br>");
  };
  field("<br><br>Default Servername:<br> <INPUT TYPE=\"TEXT\" NAME=\"hostname\" value=\"",
        t_.HostNameEdit->Text());
  field("Default Port:<br> <INPUT TYPE=\"TEXT\" NAME=\"normport\" value=\"", t_.PortEdit->Text());
  field("Username:<br> <INPUT TYPE=\"TEXT\" NAME=\"username\" value=\"", t_.UserNameEdit->Text());
  // The stored password never goes to the browser.
  field("Passwort:<br> <INPUT TYPE=\"TEXT\" NAME=\"password\" value=\"", "");
  field("Lokaler Startordner:<br> <INPUT TYPE=\"TEXT\" NAME=\"localdir\" value=\"",
        t_.InitialLocalDirEdit->Text());
  field("Server Startordner:<br> <INPUT TYPE=\"TEXT\" NAME=\"serverdir\" value=\"",
        t_.InitialDirEdit->Text());
  field(
      "<br><br>Server Inidateiname f\xC3\xBCr Autoupdate:<br> <INPUT TYPE=\"TEXT\" NAME=\"autoname\" "
      "value=\"",
      *t_.autoname);
  field("Gemeindename:<br> <INPUT TYPE=\"TEXT\" NAME=\"gemeinde\" value=\"", *t_.gemeindename);
  field(
      "Emailadressen f\xC3\xBCr Updatebenachrichtigung:<br> <INPUT TYPE=\"TEXT\" NAME=\"mrupdemail\" "
      "value=\"",
      *t_.updtoadressen);
  field("SMTP Port:<br> <INPUT TYPE=\"TEXT\" NAME=\"asmtpport\" value=\"", t_.SmtpPortEdit->Text());
  field("SMTP Server:<br> <INPUT TYPE=\"TEXT\" NAME=\"bsmtpserver\" value=\"", t_.SmtpHostEdit->Text());
  field("SMTP Absender:<br> <INPUT TYPE=\"TEXT\" NAME=\"csmtpabsender\" value=\"", t_.SmtpFromEdit->Text());
  return o;
}

// After saving, only the Menue button is offered, so the same values are not saved twice from this
// page.
std::string TWebServForm::OptionsPage(const TAuth& a, bool saved) const {
  std::string o =
      PageHeader(Head("Norvana Server-Client", kFormCheck, false), saved ? "Werte \xC3\xBC"
                                                                           "bernommen"
                                                                         : "Norvana Server-Client Optionen");
  Line(o, "<br><br><br>");
  Line(o, "<font size=2>");
  Line(o, "<br><br>");
  if (saved) {
    Line(o,
         "<b>Ihre Einstellungen wurden \xC3\xBC"
         "bernommen</b><br><br>");
    Line(o, "<b></b><br><br>");
    Line(o, "<br><br><b>Norvana Server-Client Optionen</b><br><br>");
  } else {
    Line(o, "<b>Norvana Server-Client - Einstellungen Optionen</b><br><br>");
  }
  o += OptionsFields();
  Line(o, "<br><br><br><br>");
  if (saved)
    Line(o, "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Menue\"><br><br>");
  else
    Line(o,
         "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Menue\"> <INPUT TYPE=\"submit\" NAME=\"GO\" "
         "value=\"Speichern\"><br><br>");
  Line(o, "<br><br>");
  o += Hidden(a);
  o += Closing(true);
  return o;
}

std::string TWebServForm::LogPage(const TAuth& a) const {
  std::string o = PageHeader(Head("The Talvik FTP Server", kFormCheck, false), "TALV PRO Log Datei");
  Line(o, "<br><br><br>");
  Line(o, "<font size=2>");
  Line(o, "<br><br>");
  Line(o, "<b>TALV PRO aktuelle Logdatei:</b><br><br>");
  // Each memo line is escaped, so log text cannot add markup to the page.
  for (const std::string& l : t_.Memo1->Lines()) Line(o, WebHtmlEscape(l) + "<br>");
  Line(o, "<br><br><br><br>");
  Line(o, "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Menue\"><br><br>");
  Line(o, "<br><br>");
  o += Hidden(a);
  o += Closing(true);
  return o;
}

std::string TWebServForm::FailurePage(const std::string& why) const {
  std::string o = PageHeader(Head("The Talvik FTP Server", kFormCheck, false), "Loginfehler");
  Line(o, "<br><br><br>");
  Line(o, "<font size=2>");
  Line(o, "<b>Falscher Login</b>");
  Line(o, "<br><br>");
  // An empty reason still emits an empty line, keeping the layout the same.
  Line(o, why.empty() ? "" : WebHtmlEscape(why) + "<br><br>");
  Line(o, "<font>");
  Line(o, "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Zurueck\">");
  o += Closing(false);
  return o;
}

// This page writes its own head and body text first, then appends the table, and closes the table
// itself without Closing.
std::string TWebServForm::TimePage() const {
  std::string o = "<HTML><HEAD><TITLE>TALV PRO WEB-Konfiguration</TITLE></HEAD>\r\n";
  o += "<BODY><H2>Time at server side:</H2>\r\n<P>" + Now() + "</P>\r\n";
  o = PageHeader(o, "Anmeldung");
  Line(o, "</table>");
  Line(o, "</center>");
  for (int i = 0; i < 4; ++i) Line(o, "");
  Line(o, "</BODY>");
  Line(o, "</HTML>");
  return o;
}

std::string TWebServForm::UserListPage(const TAuth& a, const std::string& message) const {
  std::string o = PageHeader(Head("The Talvik FTP Server", kFormUser, false), "TALV PRO Benutzerverwaltung");
  Line(o, "<br><br><br>");
  Line(o, "<font size=2>");
  Line(o, "<br><br>");
  // message is inserted unescaped; the callers pass fixed HTML.
  if (!message.empty()) Line(o, message);
  Line(o, "<b>Aktuell eingetragene Useraccounts:</b><br><br>");
  Line(o, "<br><br><INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Neuen User anlegen\" width=\"250\"><br><br>");
  Line(
      o,
      "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Bestehenden User aendern\" width=\"250\">  Useraccount:  ");
  Line(o, "<select name=\"USR\">");
  Line(o, "</select><br>");
  Line(o,
       "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Bestehenden User loeschen\" width=\"250\">  Useraccount: "
       " ");
  Line(o, "<select name=\"USR2\">");
  Line(o, "</select><br>");
  Line(o, "<br><br><br><br>");
  Line(o, "<INPUT TYPE=\"submit\" NAME=\"GO\" value=\"Menue\"><br><br>");
  Line(o, "<br><br>");
  o += Hidden(a);
  o += Closing(true);
  return o;
}

std::string TWebServForm::AccountForm(const TAuth& a, bool change) const {
  // The columns of each row are the field name, the label and the preset value.
  static const char* const kRows[][3] = {
      {"username", "Username: ", ""}, {"passwort", "Passwort: ", ""}, {"pfada", "Hauptpfad: ", ""},
      {"pfadb", "Pfad 2: ", ""},      {"pfadc", "Pfad 3: ", ""},      {"pfadd", "Pfad 4: ", ""},
      {"rechtea", "Rechte 1: ", "r"}, {"rechteb", "Rechte 2: ", "r"}, {"rechtec", "Rechte 3: ", "r"},
      {"rechted", "Rechte 4: ", "r"}, {"maxmba", "MaxMB 1: ", "0"},   {"maxmbb", "MaxMB 2: ", "0"},
      {"maxmbc", "MaxMB 3: ", "0"},   {"maxmbd", "MaxMB 4: ", "0"},   {"ratio", "Ratio (in/out): ", "1/1"}};
  std::string o = PageHeader(change ? Head("TALV PRO Bestehenden Useraccount aendern", kFormUser, true)
                                    : Head("TALV PRO Neuen Useraccount anlegen", kFormUser, true),
                             "User anlegen");
  for (int i = 0; i < 3; ++i) Line(o, "<br>");
  Line(o,
       change
           ? "<b>Auf dieser Seite aendern Sie einen bestehenden Useraccount f\xC3\xBCr TALV PRO.</b><br><br>"
           : "<b>Auf dieser Seite legen Sie einen neuen Useraccount f\xC3\xBCr TALV PRO an.</b><br><br>");
  Line(o, "<font size=\"2\">");
  Line(o, "Bitte machen Sie Ihre Eingaben.");
  Line(o, "</font>");
  Line(o, "<br><br><br>");
  Line(o, "<table BORDER=0 CELLSPACING=0 CELLPADDING=10 WIDTH=\"600\">");
  for (const auto& r : kRows) {
    // In change mode only the labels are shown, without inputs.
    if (change)
      Line(o, std::string("<tr><td>") + r[1] + "</td><td></td></tr>");
    else
      Line(o, std::string("<tr><td>") + r[1] + "</td><td><INPUT TYPE=\"TEXT\" SIZE=\"30\" NAME=\"" + r[0] +
                  "\" value=\"" + r[2] + "\"></td></tr>");
  }
  Line(o, std::string("<tr><td></td><td><INPUT TYPE=\"submit\" NAME=\"GO\" value=\"") +
              (change ? "Account aendern" : "Account anlegen") + "\">");
  // The hidden user and token sit inside the button's cell, so they stay within the form.
  o += Hidden(a);
  Line(o, "</td></tr>");
  Line(o, "</table>");
  for (int i = 0; i < 4; ++i) Line(o, "<br>");
  Line(o, "<font size=\"2\">");
  Line(o, kFooter);
  Line(o, "</font>");
  o += Closing(false);
  return o;
}

}  // namespace talvik
