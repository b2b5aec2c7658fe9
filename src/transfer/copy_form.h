// The transfer window: local folder on the left, the server's current folder on
// the right, and the column of command buttons between them.
//
// The window owns no FTP engine: folder commands go to the main window's
// interactive engine (FtpClient1) through its blocking wrappers, batch commands
// to the main window's batch routines through TTransferHost. The refresh after a
// command (PWD, listing, ParseDir, showing the window) is done by the main
// window's request-done handler, which runs inside those wrappers.
//
// Local list items: a file is "<full path>^<size>", a folder "***<full path>^0",
// and ".." stands first unless the folder is the file system root "/".
//
// Names from the server grid are handed to the main window's batch routines as
// they stand; the routines that write local files refuse names that would leave
// the local folder. This window writes no local file itself. A name holding
// CR, LF or NUL (from a listing, the folder field or an input box) never goes
// into a server command: it is refused with a line in both logs.
//
// While the main window is busy (a command of either window runs) the command
// handlers refuse at once with FtpException "FTP component not ready", before
// they touch anything; the abort button and "Schließen" stay live.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/ftp_client.h"
#include "platform/controls.h"
#include "platform/dialogs.h"
#include "platform/folders.h"
#include "platform/string_grid.h"
#include "transfer/ah_list_box.h"
#include "transfer/transfer_host.h"

namespace talvik {

class Tcopyform {
 public:
  static constexpr int kMemoMaxLines = 800;

  Tcopyform(TSecureFtpClient& ftp, TDialogs& dialogs, const TFolders& folders);
  Tcopyform(const Tcopyform&) = delete;
  Tcopyform& operator=(const Tcopyform&) = delete;

  // Wired by the program entry once the main window exists.
  void SetHost(TTransferHost* host) { host_ = host; }

  // --- controls (state mirrored by the Qt view) ------------------------------
  TWindowState Window;  // caption "Derzeitiger Server :<host>" after a login
  TLabel HeadLabel1;    // "Talvik FTP CLIENT"
  TLabel Label1, Label2, Label3, Label4, Label5, Label6;
  TLabel Label7;         // hidden: drive text chosen last
  TLabel Label8;         // hidden byte counter of the running transfer
  TLabel LocalDirLabel;  // the local folder the list shows
  // Progress of the running file when its size is known: hidden otherwise.
  TProgressBar Progress;
  // The drive selector: "/" , the home folder and readable removable media.
  TComboBox DriveComboBox1;
  TAHListBox filelistbox1;
  TRadioGroup RadioGroup1{{"Binär", "ASCII"}};
  TListBox RemoteDirList;  // hidden; ItemIndex is the selected entry
  TStringGrid StringGrid1{3, 2};
  TEdit RemoteDirEdit;
  TPanel Panel2;  // the left pane
  // The window's client width, told by the view before FormShow/FormResize.
  int ClientWidth = 0;
  // The width of a text in the grid's font, told by the view; unset, the
  // column widths stay as the resize rules give them.
  std::function<int(std::string_view)> MeasureText;
  TLabel RxSpeedButton1, RxSpeedButton2, RxSpeedButton3, RxSpeedButton4, RxSpeedButton5;
  TLabel RxSpeedButton6, RxSpeedButton7, RxSpeedButton8, RxSpeedButton9, RxSpeedButton10;
  TLabel CancelBut{"Schließen"};
  TMemo Memo1{kMemoMaxLines};

  // --- handlers ----------------------------------------------------------------
  void FormCreate();
  void FormShow();
  void FormResize();
  void DriveComboBox1Change();
  void filelistbox1DblClick();
  void filelistbox1KeyPress(char key);
  void StringGrid1DblClick();
  void RemoteDirListClick();
  void ChgDirButClick();
  void MkDirButClick();
  void RmDirButClick();
  void UploadButClick();
  void DownloadButClick();
  void ViewButClick();
  void DelRemFileButClick();
  void DelLocFileButClick();
  void SelectAllButClick();
  void AbortButClick();  // RxSpeedButton10
  // During a transfer: cuts it, ends the batch, and leaves the QUIT to
  // FinishClose once the request has ended.
  void CancelButClick();
  void Panel2Resize();
  void Memo1Change();
  // Enter is character 13; other keys do nothing.
  static constexpr char kEnterKey = 13;

  // --- used by the main window ---------------------------------------------------
  // Reads the listing file into StringGrid1 and RemoteDirList.
  void ParseDir();
  // Widens the size and date columns to their texts (header and the first
  // kFitRows rows) at the cost of the name column, which keeps at least
  // kMinNameWidth; the sum of the widths stays the same. Run after every
  // width rule and new listing.
  void FitGridColumns();
  static constexpr int kFitRows = 1000;
  static constexpr int kMinNameWidth = 100;
  static constexpr int kCellPadding = 12;
  // Cuts the server grid to its header row and empties RemoteDirList.
  void ClearServerView();
  // Refills the local list from its current folder and shows that folder.
  void RefillLocalList();
  // The local folder shown, and the listing file's full name.
  std::string LocalDirectory() const;
  std::string ListingFile() const;
  // The private temporary folder (listing file, view copies), ending in "/".
  // Empty when no private folder could be made; TempError() then tells why.
  const std::string& TempPath() const { return temp_path_; }
  const std::string& TempError() const { return temp_error_; }
  // Byte counter: visible with "0" when a batch starts, hidden and "0" after it.
  void ShowByteCounter();
  void HideByteCounter();
  void SetByteCount(int64_t count);
  // A file of a batch starts: its name, its size (negative when unknown: no
  // bar), and its place in the batch ("Datei n von m" when m > 1).
  void StartFileProgress(const std::string& name, int64_t size, int number, int count);
  // The text of the bar for count bytes of size after elapsed_ms.
  static std::string ProgressText(const std::string& name, int64_t count, int64_t size, int64_t elapsed_ms,
                                  int number, int files);
  // The clock of the rate and the remaining time (tests set their own).
  std::function<int64_t()> Ticks;
  // "Schließen" was pressed while a request ran; the main window calls
  // FinishClose (from a posted call) after that request has ended.
  bool ClosePending() const { return close_pending_; }
  void FinishClose();
  // The abort request of the "Übertragung abbrechen" button.
  bool AbortRequested() const { return abort_requested_; }
  // RadioGroup1: "Binär" (index 0) or "ASCII" (index 1).
  bool BinaryChosen() const;
  // A line for both logs: this window's memo and the main window's.
  void LogBoth(const std::string& line);
  void Show();
  void Hide();

  // "/" appended unless the text is empty or already ends in one.
  static std::string AppendSlash(const std::string& path);
  // A local list item back to its path ("" for "..").
  static std::string ItemPath(const std::string& item);
  // The drive selector's entries, from a mounts table (the format of
  // /proc/self/mounts): "/", the home folder, and mount points under /media,
  // /mnt and /run/media that the user can read, without duplicates.
  static std::vector<std::string> DriveList(const std::string& mounts_text, const std::string& home);
  // Where the mounts table is read from (tests point it elsewhere).
  std::string MountsFile = "/proc/self/mounts";

 private:
  // Names of the selected grid rows (all, or only the top one), or one name
  // from an input box when AutoDirCB is off.
  // Names that would break the command line (CR, LF, NUL) are dropped with a
  // line in the logs.
  std::vector<std::string> CollectNames(const char* caption, bool top_only);
  std::vector<std::string> CollectRawNames(const char* caption, bool top_only);
  void ChangeLocalDir(const std::string& dir);
  // The bodies of the change-folder and view commands, also run by a double
  // click on the grid (inside that command).
  void ChangeFolder();
  void ViewTopName();
  // True, with a line in both logs, when the name would break the command line.
  bool RefuseName(const std::string& name);
  // A folder name asked for in an input box: nothing when cancelled, empty or refused.
  std::optional<std::string> AskFolderName(const char* caption);

  TSecureFtpClient& ftp_;
  TDialogs& dialogs_;
  const TFolders& folders_;
  TTransferHost* host_ = nullptr;
  std::string temp_path_;
  std::string temp_error_;
  bool abort_requested_ = false;
  bool close_pending_ = false;
  struct TFileProgress {
    std::string name;
    int64_t size = -1;
    int number = 0;
    int count = 0;
    int64_t start_ms = 0;
  } file_;
};

}  // namespace talvik
