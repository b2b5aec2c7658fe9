// The notification mail window: SMTP server, port and sender, the fields of one
// mail, and the SMTP client that sends it in one blocking run (open, mail, quit).
//
// Life cycle, driven by the program entry (and the tests in the same order):
//   TSmtpTestForm form(...);   FormCreate();
//   Show() runs FormShow (settings read the first time only);
//   Close() runs FormClose (settings written every time) and hides the window.
// The send command (RxSpeedButton1Click) pumps the event loop while it waits; it is
// called by the button and by the poll cycle. A second send started while one runs
// (a nested call) is refused with a memo line; the running one goes on.
#pragma once

#include <functional>
#include <string>

#include "mail/smtp_client.h"
#include "platform/controls.h"
#include "platform/event_loop.h"
#include "platform/folders.h"
#include "platform/log_sink.h"

namespace talvik {

// The window's position and size on the screen.
struct TSmtpFormBounds {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const TSmtpFormBounds&) const = default;
};

class TSmtpTestForm {
 public:
  static constexpr int kWidth = 560;
  static constexpr int kHeight = 367;
  static constexpr const char* kCaption = "Quellmark  Email Client";

  // program_file: the name the program was started under; the settings file is
  // named after it and kept in the configuration folder of folders. log: the
  // program's log file; memo: a line for the main window's status memo.
  TSmtpTestForm(TEventLoop& loop, TFolders folders, std::string program_file, TLogSink& log,
                std::function<void(const std::string&)> memo);
  TSmtpTestForm(const TSmtpTestForm&) = delete;
  TSmtpTestForm& operator=(const TSmtpTestForm&) = delete;

  // --- controls -----------------------------------------------------------------
  TWindowState Window;
  TLabel Label1;  // "SMTP Server"
  TEdit HostEdit;
  TLabel Label4;  // "Port"
  TEdit PortEdit;
  TLabel Label2;  // "Absender"
  TEdit FromEdit;
  TLabel Label3;  // "An"
  TEdit ToEdit;
  TEdit SignOnEdit;  // hidden
  TLabel Subject;    // "Betreff:"
  TEdit SubjectEdit;
  TLabel Label5;  // "Text der Nachricht:"
  TMemo MsgMemo;
  TLabel RxSpeedButton1;  // "Bestellung absenden"
  TLabel RxSpeedButton2;  // "Abbrechen"

  TSyncSmtpCli SmtpClient;

  // --- geometry -------------------------------------------------------------------
  // The view tells the screen size before showing and the window's bounds before
  // closing; FormShow sets the bounds read from the settings file.
  void SetScreenSize(int width, int height);
  const TSmtpFormBounds& Bounds() const { return bounds_; }
  void SetBounds(const TSmtpFormBounds& b) { bounds_ = b; }

  // --- life cycle -------------------------------------------------------------------
  void FormCreate();
  void FormShow();
  void FormClose();
  // Shows the window (FormShow first); closes it (FormClose, then hidden).
  void Show();
  void Close();

  // --- handlers -------------------------------------------------------------------
  void RxSpeedButton1Click();
  void RxSpeedButton2Click() { Close(); }
  void SmtpClientDisplay(TCustomSmtpClient* Sender, const std::string& Msg);
  void SmtpClientGetData(TCustomSmtpClient* Sender, int LineNum, std::string& MsgLine, int MaxLen,
                         bool& More);
  void SmtpClientHeaderLine(TCustomSmtpClient* Sender, std::string& Msg, int Size);
  void SmtpClientRequestDone(TCustomSmtpClient* Sender, TSmtpRequest RqType, uint16_t Error);

  const std::string& IniFileName() const { return ini_file_name_; }
  std::string IniPath() const;
  bool SettingsRead() const { return settings_read_; }
  bool Sending() const { return sending_; }

  // Recipients of a "To" text: cut at every ";", each piece trimmed of blanks,
  // the piece after the last ";" included (also when empty).
  static std::vector<std::string> SplitRecipients(const std::string& to);

 private:
  void AddMemo(const std::string& line);

  TFolders folders_;
  std::string program_file_;
  TLogSink& log_;
  std::function<void(const std::string&)> memo_;
  std::string ini_file_name_;
  bool settings_read_ = false;
  int screen_width_ = 1024;
  int screen_height_ = 768;
  TSmtpFormBounds bounds_{0, 0, kWidth, kHeight};
  bool sending_ = false;
  bool send_failed_ = false;   // connect or mail of the running send failed
  std::string handler_error_;  // a handler of the running send failed
};

}  // namespace talvik
