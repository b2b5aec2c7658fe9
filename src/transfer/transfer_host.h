// The narrow door from the transfer window to the main window: the batch state
// the transfer window fills, the batch routines it starts, the profile options it
// reads and the main window's trace. The main window implements it; the transfer
// window never includes the main window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvik {

class TTransferHost {
 public:
  virtual ~TTransferHost() = default;

  // Batch state (TransferQueue, TransferLeft, ViewPending of the main window).
  virtual std::vector<std::string>& TransferQueue() = 0;
  virtual int32_t& TransferLeft() = 0;
  virtual bool& ViewPending() = 0;

  // Profile options and fields of the main window.
  virtual bool AutoDirChecked() const = 0;          // AutoDirCB
  virtual std::string InitialLocalDir() const = 0;  // InitialLocalDirEdit

  // The main window's busy state: a command of either window is running (its
  // request, or a batch between two steps). Commands enter and leave it.
  virtual bool Busy() const = 0;
  virtual void EnterCommand() = 0;
  virtual void LeaveCommand() = 0;

  // Batch routines; the caller fills TransferQueue (and TransferLeft where the
  // routine says so) first.
  virtual void UploadAll() = 0;
  virtual void DownloadAll() = 0;
  virtual void View() = 0;
  virtual void RemoteDelete() = 0;
  virtual void LocalDelete() = 0;
  // The recursive upload of one local folder into the server folder (blocking).
  virtual void UploadFolder(const std::string& local_folder) = 0;

  // A line for the main window's status memo (the transfer window adds it to its
  // own memo itself), and one for the log file.
  virtual void AddMainMemo(const std::string& line) = 0;
  virtual void WriteLog(const std::string& line) = 0;
};

}  // namespace talvik
