// The main window: site profiles, connection data and options, the status memo,
// the tray icon, the log file and the program-wide settings.
//
// Life cycle, driven by the program entry (and by the tests in the same order):
//   TForm1 form(...);   FormCreate();   ...other windows...   Wire(doors);
//   FormShow() when the window is first shown;   handlers while running;
//   Close() ends the run (OnClose tells the entry);   FormDestroy() at the end.
// Handlers may throw (a port that is not a number, a log file that cannot be
// written); the views run them through RunHandler, which shows the error in a
// message box and keeps the program running.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/log_file.h"
#include "app/minor_windows.h"
#include "ftp/ftp_client.h"
#include "ftp/secure_handshake.h"
#include "ftp/secure_mode.h"
#include "platform/clock.h"
#include "platform/controls.h"
#include "platform/dialogs.h"
#include "platform/event_loop.h"
#include "platform/folders.h"
#include "platform/log_sink.h"
#include "transfer/transfer_host.h"

namespace talvik {

class Tcopyform;
class TIniFile;
class TKeyform;

// Settings that several windows read: the remote-maintenance switch and login and
// the values of the remote-maintenance options page and the poll cycle. Read from
// the settings file at start, never written to it, cleared at the end.
struct TProgramSettings {
  bool fernwartung = false;
  std::string autoname;
  std::string updtoadressen;
  std::string gemeindename;
  std::string fernuser;
  std::string fernpass;
  void Clear() { *this = TProgramSettings(); }
};

// Placement of the main window on the screen, kept in "TALVC.INI".
struct TFormPlacement {
  bool valid = false;  // false: centre the window
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// Doors to the windows and engines of other subsystems; each is optional and
// skipped while not wired.
struct TForm1Doors {
  // Shows the mail window and closes it again, so it loads its own settings.
  std::function<void()> show_and_close_mail;
  // Sets the web server window's port field and presses its start button.
  std::function<void(const std::string& port)> start_remote_maintenance;
  // FtpClient1: the query Connected and the blocking Quit.
  std::function<bool()> ftp_connected;
  std::function<void()> ftp_quit;
  // Loads each polling account named in polllist.
  std::function<void(const std::vector<std::string>& names)> load_polling_accounts;
};

class TForm1 : public TLogSink {
 public:
  // The window keeps its width; it is taller than its first design so every text
  // is whole with the desktop's fonts and the status memo shows several lines.
  static constexpr int kClientWidth = 455;
  static constexpr int kClientHeight = 527;
  static constexpr int kMemoMaxLines = 800;
  static constexpr const char* kApplicationTitle = "Talvik FTP Client";
  static constexpr const char* kPlacementFile = "TALVC.INI";

  // program_file: the name the program was started under (argv[0]); the settings
  // file is named after it. options, logo and info are the windows created after
  // this one (they must outlive it). The FTP engines run on loop.
  TForm1(TEventLoop& loop, TDialogs& dialogs, const TClock& clock, TFolders folders, std::string program_file,
         Toptionen& optionen, Tlogo& logo, TInfo& info);
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  void Wire(TForm1Doors doors) { doors_ = std::move(doors); }
  // The transfer window, created right after this one; it must outlive this
  // window's handlers. Without it the connection driver and the batch routines
  // are not available.
  void SetTransferWindow(Tcopyform* copyform) {
    copyform_ = copyform;
    ApplyBusy();
  }
  Tcopyform* TransferWindow() const { return copyform_; }
  // The key entry window of secure mode, created at program start. Without it
  // the person interface's key entry asks for the key of the day.
  void SetKeyform(TKeyform* keyform) { keyform_ = keyform; }
  // This window seen through the transfer window's door.
  TTransferHost& TransferHost() { return host_door_; }

  // --- controls -------------------------------------------------------------
  TWindowState Window;
  TLabel HeaderLabel;     // "Talvik FTP CLIENT"
  TLabel HeaderSubLabel;  // the maker's web address
  TLabel SiteLabel, HostNameLabel, PortLabel, UserNameLabel, PasswordLabel, InitialLocalDirLabel,
      InitialDirLabel;
  TComboBox SiteCB;
  TEdit HostNameEdit;
  TEdit PortEdit;
  TEdit UserNameEdit;
  TEdit PasswordEdit;
  TEdit InitialLocalDirEdit;
  TEdit InitialDirEdit;
  TCheckBox SaveProfileCB;
  TCheckBox AutoDirCB;
  TCheckBox ForceLowerCB;
  TCheckBox mini;
  TCheckBox log;
  TCheckBox seci;
  // Proxy of the profile, beside host and port ("Proxy..." opens them): the
  // connection type ("Direkt", "SOCKS 4", "SOCKS 4A", "SOCKS 5"), server, port
  // and the SOCKS user and password (stored scrambled, never traced).
  TComboBox SocksTypeCB;
  // FTP over TLS for the profile: "Nur FTP (unverschlüsselt)" (the default, and
  // the value of every profile stored without it), "TLS wenn angeboten", "TLS
  // erforderlich", "Implizites TLS"; the index is the engine's TFtpTlsMode.
  TComboBox TlsModeCB;
  TEdit SocksServerEdit;
  TEdit SocksPortEdit;
  TEdit SocksUserEdit;
  TEdit SocksPasswordEdit;
  TLabel RxSpeedButton1;  // "Neuen FTP Account anlegen"
  TLabel RxSpeedButton2;  // "Verbinden"
  TLabel RxSpeedButton3;  // "Schließen"
  TLabel InfoButton;      // opens the about window
  TMemo Memo1;

  // Hidden containers.
  TListBox dellist;    // local copies to delete at the end
  TListBox polllist;   // polling account names
  TListBox pflist;     // entries found by a poll
  TListBox TreeView1;  // what the last folder upload sent ("***" marks a folder)
  TASTrayIcon ASTrayIcon1;

  // --- busy state -------------------------------------------------------------
  // Set while a command of either window runs: from the handler that starts it
  // until its request chain has ended, a batch included (also between two of its
  // steps). The command buttons of both windows follow it, except the abort
  // button and the windows' close. A command that arrives anyway (nested waits
  // deliver input) is refused before it touches anything, with the engine's
  // calling-rule message, and the running request goes on.
  TFlag Busy;
  // Throws FtpException("FTP component not ready") while Busy is set.
  void RefuseWhileBusy() const;
  // A command of either window: refused while busy, busy for its lifetime.
  class TCommandScope {
   public:
    explicit TCommandScope(TForm1& form) : form_(form) {
      form_.RefuseWhileBusy();
      form_.EnterCommand();
    }
    ~TCommandScope() { form_.LeaveCommand(); }
    TCommandScope(const TCommandScope&) = delete;
    TCommandScope& operator=(const TCommandScope&) = delete;

   private:
    TForm1& form_;
  };
  void EnterCommand();
  void LeaveCommand();
  // Closing during a running request: the loop is told to quit (every nested
  // wait returns), the batch ends and the engine's request is aborted.
  void StopRunningRequest();

  // --- life cycle -----------------------------------------------------------
  void FormCreate();
  void FormShow();
  void FormDestroy();
  // Closes the main window, which ends the program.
  void Close();
  std::function<void()> OnClose;
  bool Closed() const { return closed_; }

  // --- handlers ---------------------------------------------------------------
  void SiteCBChange();
  void NewSiteButClick();
  void ExitButClick();
  // "Verbinden": the connection driver (connection_driver.cpp).
  void ConnectButClick();
  void InfoButClick();
  // Tray menu and application events.
  void ApplicationMinimize();
  void TrayShowClick();
  void TrayExitClick();

  // --- profiles and settings --------------------------------------------------
  void ReadProfile(const std::string& name);
  void UpdateProfile();

  // TLogSink: one line in today's log file when `log` is checked.
  void WriteLog(const std::string& msg) override;
  // The text with every occurrence of the session's password replaced by as many
  // "?" (a server may repeat it in any reply).
  std::string MaskPassword(std::string text) const;

  const std::string& IniFileName() const { return ini_file_name_; }
  std::string IniPath() const;
  std::string PlacementPath() const;
  TProgramSettings& Settings() { return settings_; }
  // Stores a new remote-maintenance login in the settings file (scrambled, keys
  // "fernuser" and "fernpass") and in the options holder. Throws when the file
  // cannot be written.
  void SetRemoteLogin(const std::string& user, const std::string& pass);
  // The port the remote-maintenance server starts on when "fernwartung" is 1.
  std::string RemoteMaintenancePort = "8080";
  TFormPlacement& Placement() { return placement_; }
  // "TALVClient.exe" -> "talvclient.ini"; a name without extension gets ".ini".
  static std::string IniFileNameFor(const std::string& program_file);
  // Standard conversion of a whole number; throws std::invalid_argument.
  static int StrToInt(const std::string& text);

  // Batch state of the transfer operations (filled by the transfer window).
  std::string MaskedPassword;
  std::unique_ptr<std::vector<std::string>> TransferQueue;
  int32_t TransferLeft = 0;
  bool ViewPending = false;

  // The server name of the file being viewed.
  std::string ViewFileName;

  // --- FTP engines --------------------------------------------------------------
  // FtpClient1 serves the interactive session and the transfer window; its events
  // go to the handlers below. FtpClient2 belongs to the poll cycle, which wires
  // its events itself.
  TSecureFtpClient FtpClient1;
  TSecureFtpClient FtpClient2;

  // --- connection driver (connection_driver.cpp) --------------------------------
  // Handlers of FtpClient1's events. Follow-up requests are issued from inside
  // FtpClient1RequestDone through the blocking wrappers, so these nest.
  void FtpClient1Display(TSecureCustomFtpCli* Sender, std::string& Msg);
  void FtpClient1RequestDone(TSecureCustomFtpCli* Sender, TFtpRequest RqType, uint16_t Error);
  void FtpClient1SessionConnected(TSecureCustomFtpCli* Sender, uint16_t Error);
  void FtpClient1SessionClosed(TSecureCustomFtpCli* Sender, uint16_t Error);
  void FtpClient1Progress(TSecureCustomFtpCli* Sender, int64_t Count, bool& Abort);
  // The server's certificate (FTP over TLS): accepted when it verifies or is
  // trusted for this server and port; otherwise the certificate window asks the
  // person (trust once, trust always, refuse), with a warning when it differs
  // from the one trusted before. The loop runs while the window is open.
  void FtpClient1TlsVerify(TCustomWSocket* Sender, const TTlsCertInfo& Cert, bool& Accept);
  // The list of trusted server certificates in the config folder.
  std::string TrustStorePath() const;
  static std::string LookupRequest(int RqType);
  // A session number for the secure-mode IV text: 0 <= N < 2,000,000,000 from
  // the operating system's random source.
  static uint32_t RandomSessionNumber();
  // The secure-mode handshake of both FTP clients and the key block in memory
  // they share (secure_handshake.h).
  TSecureHandshake& SecureHandshake() { return handshake_; }
  TKeyTable& KeyTable() { return key_table_; }

  // --- batch operations (batch_operations.cpp) ----------------------------------
  // The caller fills TransferQueue first (and TransferLeft for RemoteDelete and
  // LocalDelete). Entries run from the last to the first; each server step starts
  // the next one from the request-done handler.
  void UploadAll();
  void UploadNext();
  // Sets the batch's transfer type again when something between two entries
  // (a listing, a view) left the connection in the other one. False when the
  // program ended meanwhile.
  bool BatchTypeSet();
  void DownloadAll();
  void DownloadNext();
  void View();
  void ViewTheFile();
  // Hands the view copy to the desktop's opener; tells the person when there is none.
  void OpenViewCopy(const std::string& path);
  void RemoteDelete();
  void LocalDelete();
  // Sends a local folder with everything below it into the server folder shown
  // in the transfer window (blocking, recursive), then refreshes the server view.
  void UploadFolder(const std::string& local_folder);
  // A name from a server or an input box that may be used as a local file name
  // inside the chosen folder (no "/", NUL, CR, LF; not empty, "." or "..").
  static bool SafeLocalName(const std::string& name);
  // A "." in the name (file names only, no folder part).
  static bool HasExtension(const std::string& name);
  // A fetched copy the desktop's opener might run rather than show: a type that
  // executes (by extension, case ignored), an executable bit, or content that
  // starts like a script, a program or a desktop entry.
  static bool MayExecute(const std::string& name, const std::string& path, const struct stat& st);

 private:
  // The transfer window's door, answered by this window.
  class THostDoor final : public TTransferHost {
   public:
    explicit THostDoor(TForm1& form) : form_(form) {}
    std::vector<std::string>& TransferQueue() override { return *form_.TransferQueue; }
    int32_t& TransferLeft() override { return form_.TransferLeft; }
    bool& ViewPending() override { return form_.ViewPending; }
    bool AutoDirChecked() const override { return form_.AutoDirCB.Checked(); }
    std::string InitialLocalDir() const override { return form_.InitialLocalDirEdit.Text(); }
    void UploadAll() override { form_.UploadAll(); }
    void DownloadAll() override { form_.DownloadAll(); }
    void View() override { form_.View(); }
    void RemoteDelete() override { form_.RemoteDelete(); }
    void LocalDelete() override { form_.LocalDelete(); }
    void UploadFolder(const std::string& local_folder) override { form_.UploadFolder(local_folder); }
    bool Busy() const override { return form_.Busy.Value(); }
    void EnterCommand() override { form_.EnterCommand(); }
    void LeaveCommand() override { form_.LeaveCommand(); }
    void AddMainMemo(const std::string& line) override { form_.Memo1.Add(line); }
    void WriteLog(const std::string& line) override { form_.WriteLog(line); }

   private:
    TForm1& form_;
  };

  // Driver steps.
  Tcopyform& Copy() const;
  void AddBoth(const std::string& line);
  void FolderStep();
  void ListingStep();
  void SecureRefused();
  TSecureHandshakeDoors SecureDoors();
  // Batch helpers.
  std::vector<std::string>& Queue();
  bool EntryAt(int32_t index, std::string& entry);
  void RefuseEntry(const std::string& name, const std::string& why);
  void EndUploadBatch();
  void EndDownloadBatch();
  void EndDeleteBatch();
  // Steps TransferLeft down to the next queue entry that `usable` accepts (it
  // refuses the others with a message). False when no step is to start: the
  // queue is done (ending the batch with end_batch when the last entry was
  // refused) or the connection is gone (the batch ended without the server).
  bool NextBatchEntry(const std::function<bool(const std::string&)>& usable, void (TForm1::*end_batch)(),
                      std::string& entry);
  // After a wrapper returned false: true when its request never reached the
  // request-done handler (refused by the engine's calling rule, or the
  // connection is gone), so the batch has to end here.
  bool StepNotStarted(bool ok, uint64_t done_before) const;
  // Starts the next step of a batch from a posted call, once the request-done
  // handler that asks for it has returned, so the stack does not grow per file.
  void PostBatchStep(void (TForm1::*step)());
  void ApplyBusy();
  void EndBatchWithoutServer();
  void UploadFolderLevel(const std::string& local_folder, size_t cut, const std::string& node);
  // True when path, links resolved, lies below the resolved folder real_folder.
  static bool InsideFolder(const std::string& path, const std::string& real_folder);

 private:
  std::string ReadScrambled(const std::string& section, const std::string& key, const std::string& def) const;
  void WriteScrambled(TIniFile& ini, const std::string& section, const std::string& key,
                      const std::string& value);
  void WriteOrFail(bool ok);
  void WriteSettingsBack();
  void ReadPlacement();
  void WritePlacement();

  TEventLoop& loop_;
  TDialogs& dialogs_;
  const TClock& clock_;
  TFolders folders_;
  Toptionen& optionen_;
  Tlogo& logo_;
  TInfo& info_;
  TForm1Doors doors_;
  Tcopyform* copyform_ = nullptr;
  TKeyform* keyform_ = nullptr;
  TKeyTable key_table_;
  TSecureHandshake handshake_{key_table_, SecureDoors()};
  THostDoor host_door_{*this};
  TLoopGuard guard_;       // posted batch steps
  TLoopGuard alive_;       // never reset: ends with the window (nested waits check it)
  int command_depth_ = 0;  // commands running (nested handlers count once each)
  bool batch_step_posted_ = false;
  bool batch_binary_ = true;        // the type chosen when the running batch started
  int batch_count_ = 0;             // entries of the running batch
  uint64_t done_count_ = 0;         // request-done events of FtpClient1 so far
  int folder_upload_depth_ = 0;     // > 0 while UploadFolder runs
  std::string folder_upload_root_;  // the folder being sent, links resolved
  TLogFile log_file_;
  TProgramSettings settings_;
  TFormPlacement placement_;
  std::string ini_file_name_;
  // The settings file existed but could not be read at start: nothing is written
  // back at the end, so a list that is only unreadable now is never replaced.
  bool settings_unreadable_ = false;
  bool created_ = false;
  bool destroyed_ = false;
  bool closed_ = false;
};

}  // namespace talvik
