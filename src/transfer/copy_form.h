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
// and ".." stands first unless the folder is a file system root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ftp/ftp_client.h"
#include "platform/controls.h"
#include "platform/dialogs.h"
#include "platform/folders.h"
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
  TWindowState Window;   // caption "Derzeitiger Server :<host>" after a login
  TLabel HeadLabel1;     // "Talvik FTP CLIENT"
  TLabel Label1, Label2, Label3, Label4, Label5, Label6;
  TLabel Label7;         // hidden: drive text chosen last
  TLabel Label8;         // hidden byte counter of the running transfer
  TComboBox DriveComboBox1;
  // filelistbox1, RadioGroup1, RemoteDirList (with selection), StringGrid1 (with
  // a selected row range) and the command buttons are declared by the window's
  // implementation with the control types they need.
  TEdit RemoteDirEdit;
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
  void AbortButClick();
  void CancelButClick();

  // --- used by the main window ---------------------------------------------------
  // Reads the listing file into StringGrid1 and RemoteDirList.
  void ParseDir();
  // Cuts the server grid to its header row and empties RemoteDirList.
  void ClearServerView();
  // Refills the local list from its current folder.
  void RefillLocalList();
  // The local folder shown, and the listing file's full name.
  std::string LocalDirectory() const;
  std::string ListingFile() const;
  // The private temporary folder (listing file, view copies), ending in "/".
  const std::string& TempPath() const { return temp_path_; }
  // Byte counter: visible with "0" when a batch starts, hidden and "0" after it.
  void ShowByteCounter();
  void HideByteCounter();
  void SetByteCount(int64_t count);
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

 private:
  TSecureFtpClient& ftp_;
  TDialogs& dialogs_;
  TTransferHost* host_ = nullptr;
  std::string temp_path_;
  bool abort_requested_ = false;
};

}  // namespace talvik
