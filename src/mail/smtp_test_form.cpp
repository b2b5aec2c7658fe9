/*
 * Runs the notification mail window: the constructor wires the blocking SMTP client's events to
 * this form's handlers, FormShow loads server, addresses and window bounds from a settings file
 * once, and FormClose writes them back on every close. The send command copies the edit fields
 * into the client and runs open, mail and quit in turn while the client waits. Failures of open or
 * mail land in send_failed_, and handler exceptions raised during a wait land in handler_error_.
 * The QUIT request-done handler turns that state into one success or failure line for the memo and
 * the log.
 */
#include "mail/smtp_test_form.h"

#include "platform/ini_file.h"

namespace talvik {

namespace {
constexpr const char* kDataSection = "Data";
constexpr const char* kWindowSection = "Window";

// Strips only space characters from both ends, so tabs stay: " a b " gives "a b", and a text of
// blanks only gives "".
std::string TrimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}
}  // namespace

TSmtpTestForm::TSmtpTestForm(TEventLoop& loop, TFolders folders, std::string program_file, TLogSink& log,
                             std::function<void(const std::string&)> memo)
    : Window(kCaption),
      Label1("SMTP Server"),
      Label4("Port"),
      Label2("Absender"),
      Label3("An"),
      Subject("Betreff:"),
      Label5("Text der Nachricht:"),
      RxSpeedButton1("Bestellung absenden"),
      RxSpeedButton2("Abbrechen"),
      SmtpClient(loop),
      folders_(std::move(folders)),
      program_file_(std::move(program_file)),
      log_(log),
      memo_(std::move(memo)) {
  HostEdit.SetHint("SMTP Server  IP  oder Adresse");
  PortEdit.SetHint("Port  des Mailservers (sollte smtp sein)");
  FromEdit.SetHint("Ihre Emailadresse");
  ToEdit.SetHint("Empfänger");
  SignOnEdit.SetHint("Signon message for the HELO command");
  SignOnEdit.SetVisible(false);
  SubjectEdit.SetHint("Betreff der Mail");
  MsgMemo.SetHint("Inhalt Ihrer Bestellung");

  // A service name as the default; the send command replaces it with the PortEdit text.
  SmtpClient.Port = "smtp";
  // Our texts are UTF-8 and are sent as they are, so the mail declares UTF-8.
  SmtpClient.CharSet = "utf-8";
  SmtpClient.ContentType = smtpPlainText;
  SmtpClient.Timeout = 15;
  SmtpClient.MultiThreaded = false;
  SmtpClient.OnDisplay = [this](TCustomSmtpClient* s, const std::string& m) { SmtpClientDisplay(s, m); };
  SmtpClient.OnCommand = [this](TCustomSmtpClient* s, const std::string& m) { SmtpClientDisplay(s, m); };
  SmtpClient.OnResponse = [this](TCustomSmtpClient* s, const std::string& m) { SmtpClientDisplay(s, m); };
  SmtpClient.OnGetData = [this](TCustomSmtpClient* s, int n, std::string& l, int max, bool& more) {
    SmtpClientGetData(s, n, l, max, more);
  };
  SmtpClient.OnHeaderLine = [this](TCustomSmtpClient* s, std::string& m, int size) {
    SmtpClientHeaderLine(s, m, size);
  };
  SmtpClient.OnRequestDone = [this](TCustomSmtpClient* s, TSmtpRequest rq, uint16_t e) {
    SmtpClientRequestDone(s, rq, e);
  };
  // A handler that failed inside a wait (a log file that cannot be written) fails
  // the running send command.
  SmtpClient.OnBgException = [this](TCustomSmtpClient*, const std::exception& e) {
    // Only the first failure of a running send is kept, and only while sending_ is set. An empty
    // what() text is stored as "unknown error", so a non-empty handler_error_ always marks a
    // failure.
    if (sending_ && handler_error_.empty()) handler_error_ = e.what()[0] ? e.what() : "unknown error";
  };
}

void TSmtpTestForm::SetScreenSize(int width, int height) {
  screen_width_ = width;
  screen_height_ = height;
}

std::string TSmtpTestForm::IniPath() const {
  return TFolders::Join(folders_.Config(), ini_file_name_);
}

void TSmtpTestForm::AddMemo(const std::string& line) {
  if (memo_) memo_(line);
}

// --- life cycle -------------------------------------------------------------------

void TSmtpTestForm::FormCreate() {
  // Without a program file name, the settings file is named after "talvclient".
  ini_file_name_ = TIniFile::IniFileNameFor(program_file_.empty() ? "talvclient" : program_file_);
}

void TSmtpTestForm::FormShow() {
  // Later shows keep the values typed in this run instead of reading the file again.
  if (settings_read_) return;
  settings_read_ = true;
  TIniFile ini(IniPath());
  HostEdit.SetText(ini.ReadString(kDataSection, "HostName", ""));
  PortEdit.SetText(ini.ReadString(kDataSection, "Port", "smtp"));
  FromEdit.SetText(ini.ReadString(kDataSection, "From", ""));
  ToEdit.SetText(ini.ReadString(kDataSection, "To", ""));
  SignOnEdit.SetText(ini.ReadString(kDataSection, "SignOn", ""));
  TSmtpFormBounds b = bounds_;
  // Missing keys centre the window: with the default 1024 x 768 screen and the 560 x 367 size, Top
  // is (768 - 367) / 2 = 200 and Left is (1024 - 560) / 2 = 232.
  b.top = ini.ReadInteger(kWindowSection, "Top", (screen_height_ - bounds_.height) / 2);
  b.left = ini.ReadInteger(kWindowSection, "Left", (screen_width_ - bounds_.width) / 2);
  b.width = ini.ReadInteger(kWindowSection, "Width", bounds_.width);
  b.height = ini.ReadInteger(kWindowSection, "Height", bounds_.height);
  bounds_ = b;
}

void TSmtpTestForm::FormClose() {
  TIniFile ini(IniPath());
  bool ok = ini.WriteString(kDataSection, "HostName", HostEdit.Text());
  // The write comes before "&& ok", so one failed write does not skip the ones after it; ok ends
  // false if any write failed, and a single memo line reports it.
  ok = ini.WriteString(kDataSection, "Port", PortEdit.Text()) && ok;
  ok = ini.WriteString(kDataSection, "From", FromEdit.Text()) && ok;
  ok = ini.WriteString(kDataSection, "To", ToEdit.Text()) && ok;
  ok = ini.WriteString(kDataSection, "Subject", SubjectEdit.Text()) && ok;
  ok = ini.WriteString(kDataSection, "SignOn", SignOnEdit.Text()) && ok;
  ok = ini.WriteInteger(kWindowSection, "Top", bounds_.top) && ok;
  ok = ini.WriteInteger(kWindowSection, "Left", bounds_.left) && ok;
  ok = ini.WriteInteger(kWindowSection, "Width", bounds_.width) && ok;
  ok = ini.WriteInteger(kWindowSection, "Height", bounds_.height) && ok;
  if (!ok)
    AddMemo("Die Einstellungen des Mailfensters konnten nicht in " + IniPath() + " gespeichert werden.");
}

void TSmtpTestForm::Show() {
  FormShow();
  Window.SetShowing(true);
}

void TSmtpTestForm::Close() {
  FormClose();
  Window.SetShowing(false);
}

// --- send command -------------------------------------------------------------------

std::vector<std::string> TSmtpTestForm::SplitRecipients(const std::string& to) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    // Walks from one ";" to the next: "a; b;" gives "a", "b" and a final empty piece, and an empty
    // text gives one empty piece.
    const size_t semi = to.find(';', start);
    if (semi == std::string::npos) {
      out.push_back(TrimBlanks(to.substr(start)));
      return out;
    }
    out.push_back(TrimBlanks(to.substr(start, semi - start)));
    start = semi + 1;
  }
}

void TSmtpTestForm::RxSpeedButton1Click() {
  // A nested call from the event loop that a running send pumps lands here and is refused, so two
  // sends never interleave.
  if (sending_) {
    AddMemo("SMTP: Es wird bereits eine Email versendet.");
    return;
  }
  sending_ = true;
  send_failed_ = false;
  handler_error_.clear();
  try {
    // 1
    SmtpClient.Host = HostEdit.Text();
    SmtpClient.Port = PortEdit.Text();
    SmtpClient.SignOn = SignOnEdit.Text();
    // 2
    if (!SmtpClient.OpenSync()) send_failed_ = true;
    // 3
    SmtpClient.RcptName = SplitRecipients(ToEdit.Text());
    // 4
    SmtpClient.HdrFrom = FromEdit.Text();
    SmtpClient.HdrTo = ToEdit.Text();
    SmtpClient.HdrSubject = SubjectEdit.Text();
    SmtpClient.SignOn = SignOnEdit.Text();
    SmtpClient.FromName = FromEdit.Text();
    SmtpClient.Host = HostEdit.Text();
    SmtpClient.Port = PortEdit.Text();
    // 5
    if (!SmtpClient.MailSync()) send_failed_ = true;
    // 6: its request-done handler reports the outcome of the whole send.
    SmtpClient.QuitSync();
    // An error a handler raised during the waits becomes an exception here, so the catch below
    // treats it like any other failure of the run.
    if (!handler_error_.empty()) throw SmtpException(handler_error_);
  } catch (...) {
    // Clearing sending_ lets a later send be accepted; this path writes only the fixed log line.
    sending_ = false;
    log_.WriteLog("Unbekannter Fehler beim versenden der Email");
    return;
  }
  sending_ = false;
}

// --- client handlers ------------------------------------------------------------------

void TSmtpTestForm::SmtpClientDisplay(TCustomSmtpClient*, const std::string&) {}

void TSmtpTestForm::SmtpClientGetData(TCustomSmtpClient*, int LineNum, std::string& MsgLine, int MaxLen,
                                      bool& More) {
  const auto& lines = MsgMemo.Lines();
  // LineNum counts from 1, and any number outside the memo's lines ends the data by setting More
  // to false. Inside the range, More is left as the client passed it.
  if (LineNum < 1 || LineNum > static_cast<int>(lines.size())) {
    More = false;
    return;
  }
  const std::string& line = lines[static_cast<size_t>(LineNum - 1)];
  // A line of MaxLen characters or more is cut to MaxLen - 1: with MaxLen 10, a 12-character line
  // is sent as its first 9. A MaxLen of 0 or below means no limit.
  if (MaxLen > 0 && line.size() >= static_cast<size_t>(MaxLen))
    MsgLine = line.substr(0, static_cast<size_t>(MaxLen - 1));
  else
    MsgLine = line;
}

void TSmtpTestForm::SmtpClientHeaderLine(TCustomSmtpClient*, std::string& Msg, int) {
  // When the first five characters match "From:" by CompareText, a further header line is appended
  // after CRLF, so the mail carries an extra Comments header.
  if (Msg.size() >= 5 && CompareText(Msg.substr(0, 5), "From:") == 0) Msg += "\r\nComments: This is a test";
}

void TSmtpTestForm::SmtpClientRequestDone(TCustomSmtpClient*, TSmtpRequest RqType, uint16_t Error) {
  AddMemo("SMTP RequestDone Rq=" + std::to_string(static_cast<int>(RqType)) +
          " Error=" + std::to_string(Error));
  // Every request is reported to the memo with its numeric type and error code; only QUIT goes on
  // to report the outcome.
  if (RqType != smtpQuit) return;
  // The outcome of the whole send: an unreachable server or a refused mail is a
  // failure even though the QUIT that follows ends well.
  const bool ok = Error == 0 && !(sending_ && send_failed_);
  const std::string line = ok ? "Benachrichtigung per Mail erfolgreich gesendet"
                              : "Fehler beim versenden. Überprüfen  Sie Ihre SMTP Zugangsdaten.";
  AddMemo(line);
  log_.WriteLog(line);
}

}  // namespace talvik
