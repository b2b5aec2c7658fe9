// The batch file operations of the main window: upload, download, view, delete on
// the server and locally, and the recursive folder upload.
//
// A server batch runs one file per request: the routine starts the last entry of
// TransferQueue, and the request-done handler (connection_driver.cpp) starts the
// next one when the previous request has ended, from a posted call so that the
// stack stays flat however many files the batch holds. An entry whose name cannot be
// used safely is refused with a message and the batch goes on with the next one;
// a step the engine does not start at all (the connection is gone) ends the
// batch here, since no request-done event would carry it on.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/main_window.h"
#include "platform/folders.h"
#include "transfer/copy_form.h"

namespace talvik {

namespace {

// The file-name part of a local path: everything after the last "/".
std::string FileNamePart(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why a name is no safe local file name, for the refusal message.
const char* UnsafeLocalNameReason(const std::string& name) {
  return BreaksCommandLine(name) ? "der Name enthält unzulässige Zeichen."
                                 : "der Name würde den lokalen Ordner verlassen.";
}

// The size of a file as the server grid lists it; negative when not known.
int64_t ListedSize(const TStringGrid& grid, const std::string& name) {
  for (int r = grid.FixedRows(); r < grid.RowCount(); ++r) {
    if (grid.Cell(0, r) != name) continue;
    const std::string& size = grid.Cell(1, r);
    if (size.empty() || size.size() > 18 ||
        !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return -1;
    return std::stoll(size);
  }
  return -1;
}

// Deletes one local file: "" when it went, else why it stayed (for the memo line).
std::string LocalDeleteResult(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int error = errno;
  struct stat st {};
  if (error == EISDIR || (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    return ": nicht gelöscht, ein Ordner";
  if (error == ENOENT) return ": nicht gelöscht, die Datei fehlt";
  if (error == EACCES || error == EPERM) return ": nicht gelöscht, keine Berechtigung";
  return std::string(": nicht gelöscht, ") + std::strerror(error);
}

}  // namespace

bool TForm1::InsideFolder(const std::string& path, const std::string& real_folder) {
  if (real_folder.empty()) return false;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return false;
  const std::string target = real;
  std::free(real);
  const std::string prefix = TFolders::WithTrailingSlash(real_folder);
  return target.compare(0, prefix.size(), prefix) == 0;
}

bool TForm1::SafeLocalName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         !BreaksCommandLine(name);
}

std::vector<std::string>& TForm1::Queue() {
  if (!TransferQueue) TransferQueue = std::make_unique<std::vector<std::string>>();
  return *TransferQueue;
}

bool TForm1::EntryAt(int32_t index, std::string& entry) {
  const std::vector<std::string>& q = Queue();
  if (index < 0 || static_cast<size_t>(index) >= q.size()) return false;
  entry = q[static_cast<size_t>(index)];
  return true;
}

void TForm1::RefuseEntry(const std::string& name, const std::string& why) {
  const std::string text = "Die Datei \"" + Printable(name) + "\" wird übersprungen: " + why;
  AddBoth(text);
  dialogs_.MessageBox(text, TMsgKind::mkWarning);
}

void TForm1::PostBatchStep(void (TForm1::*step)()) {
  batch_step_posted_ = true;
  Busy.Set(true);
  loop_.Post(guard_, [this, step] {
    batch_step_posted_ = false;
    // The step is part of the command that started the batch: busy throughout,
    // never refused by its own busy state.
    EnterCommand();
    struct TLeave {
      TForm1& form;
      ~TLeave() { form.LeaveCommand(); }
    } leave{*this};
    (this->*step)();
  });
}

bool TForm1::NextBatchEntry(const std::function<bool(const std::string&)>& usable,
                            void (TForm1::*end_batch)(), std::string& entry) {
  if (closed_) return false;
  for (;;) {
    --TransferLeft;
    if (TransferLeft < 0) return false;
    if (EntryAt(TransferLeft, entry) && usable(entry)) break;
    if (TransferLeft == 0) {
      (this->*end_batch)();
      return false;
    }
  }
  if (!FtpClient1.Connected()) {
    EndBatchWithoutServer();
    return false;
  }
  return true;
}

bool TForm1::StepNotStarted(bool ok, uint64_t done_before) const {
  return !ok && done_count_ == done_before;
}

void TForm1::EndBatchWithoutServer() {
  TransferLeft = 0;
  ViewPending = false;
  if (closed_) return;
  const std::string text = FtpClient1.Connected()
                               ? "Die Übertragung wurde beendet: der FTP Client ist beschäftigt."
                               : "Die Übertragung wurde beendet: keine Verbindung zum FTP Server.";
  AddBoth(text);
  dialogs_.MessageBox(text, TMsgKind::mkError);
  Tcopyform& copy = Copy();
  copy.HideByteCounter();
  copy.Show();
}

void TForm1::EndUploadBatch() {
  Copy().HideByteCounter();
  if (AutoDirCB.Checked())
    ListingStep();
  else
    Copy().Show();
}

void TForm1::EndDownloadBatch() {
  Tcopyform& copy = Copy();
  copy.HideByteCounter();
  copy.RefillLocalList();
  copy.Show();
}

void TForm1::EndDeleteBatch() {
  if (AutoDirCB.Checked())
    ListingStep();
  else
    Copy().Show();
}

// --- upload ---------------------------------------------------------------------

bool TForm1::BatchTypeSet() {
  if (FtpClient1.Binary() == batch_binary_) return true;
  FtpClient1.SetBinary(batch_binary_);
  FtpClient1.TypeSet();
  return !closed_;
}

void TForm1::UploadAll() {
  batch_binary_ = Copy().BinaryChosen();
  FtpClient1.SetBinary(batch_binary_);
  FtpClient1.TypeSet();
  TransferLeft = static_cast<int32_t>(Queue().size());
  batch_count_ = TransferLeft;
  UploadNext();
}

void TForm1::UploadNext() {
  Tcopyform& copy = Copy();
  std::string entry;
  std::string name;
  const auto usable = [&](const std::string& e) {
    name = FileNamePart(e);
    if (ForceLowerCB.Checked()) name = LowerCase(name);
    if (!name.empty() && !BreaksCommandLine(e)) return true;
    RefuseEntry(e, "der Name ist für den FTP Server nicht zulässig.");
    return false;
  };
  if (!NextBatchEntry(usable, &TForm1::EndUploadBatch, entry) || !BatchTypeSet()) return;
  FtpClient1.HostDirName = copy.RemoteDirEdit.Text();
  FtpClient1.HostFileName = name;
  FtpClient1.LocalFileName = entry;
  AddBoth("put " + entry + " " + name);
  struct stat st {};
  copy.StartFileProgress(name, ::stat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1,
                         batch_count_ - TransferLeft, batch_count_);
  const uint64_t before = done_count_;
  if (StepNotStarted(FtpClient1.Put(), before)) EndBatchWithoutServer();
}

// --- download -------------------------------------------------------------------

void TForm1::DownloadAll() {
  batch_binary_ = Copy().BinaryChosen();
  FtpClient1.SetBinary(batch_binary_);
  FtpClient1.TypeSet();
  TransferLeft = static_cast<int32_t>(Queue().size());
  batch_count_ = TransferLeft;
  DownloadNext();
}

void TForm1::DownloadNext() {
  Tcopyform& copy = Copy();
  std::string entry;
  const auto usable = [this](const std::string& e) {
    if (SafeLocalName(e)) return true;
    RefuseEntry(e, UnsafeLocalNameReason(e));
    return false;
  };
  if (!NextBatchEntry(usable, &TForm1::EndDownloadBatch, entry) || !BatchTypeSet()) return;
  FtpClient1.HostDirName = copy.RemoteDirEdit.Text();
  FtpClient1.LocalFileName =
      Tcopyform::AppendSlash(copy.LocalDirectory()) + (ForceLowerCB.Checked() ? LowerCase(entry) : entry);
  FtpClient1.HostFileName = entry;
  AddBoth("get " + FtpClient1.HostFileName + " " + FtpClient1.LocalFileName);
  // The listed size is the size on the server; an ASCII transfer may differ a little.
  copy.StartFileProgress(entry, ListedSize(copy.StringGrid1, entry), batch_count_ - TransferLeft,
                         batch_count_);
  const uint64_t before = done_count_;
  if (StepNotStarted(FtpClient1.Get(), before)) EndBatchWithoutServer();
}

// --- view -----------------------------------------------------------------------

void TForm1::View() {
  Tcopyform& copy = Copy();
  FtpClient1.SetBinary(false);
  FtpClient1.TypeSet();
  TransferLeft = static_cast<int32_t>(Queue().size());
  FtpClient1.HostDirName = copy.RemoteDirEdit.Text();
  if (Queue().empty()) {
    ViewPending = false;
    return;
  }
  ViewPending = true;
  ViewFileName = Queue()[0];
  if (!SafeLocalName(ViewFileName)) {
    RefuseEntry(ViewFileName, UnsafeLocalNameReason(ViewFileName));
    ViewPending = false;
    ViewFileName.clear();
    return;
  }
  if (copy.TempPath().empty()) {
    ViewPending = false;
    AddBoth(copy.TempError());
    dialogs_.MessageBox(copy.TempError(), TMsgKind::mkError);
    return;
  }
  FtpClient1.LocalFileName = copy.TempPath() + ViewFileName;
  // A copy left by an earlier view must not be shown if this transfer fails.
  ::unlink(FtpClient1.LocalFileName.c_str());
  FtpClient1.HostFileName = ViewFileName;
  AddBoth("get " + FtpClient1.HostFileName + " " + FtpClient1.LocalFileName);
  const uint64_t before = done_count_;
  if (StepNotStarted(FtpClient1.Get(), before)) EndBatchWithoutServer();
}

void TForm1::ViewTheFile() {
  if (!SafeLocalName(ViewFileName)) return;
  std::string path = Copy().TempPath() + ViewFileName;
  if (Copy().TempPath().empty()) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (!HasExtension(ViewFileName)) {
    // A name without extension is shown as plain text: the copy gets the text
    // extension, so the desktop's opener does not go by its content (a desktop
    // entry or a script named "README" would otherwise run).
    const std::string text = path + ".txt";
    if (::rename(path.c_str(), text.c_str()) != 0) {
      dellist.Add(path);
      return;
    }
    path = text;
  } else if (MayExecute(ViewFileName, path, st)) {
    dellist.Add(path);
    if (!dialogs_.Question("Die Datei \"" + Printable(ViewFileName) +
                           "\" kann beim Öffnen als Programm ausgeführt werden. Soll sie trotzdem geöffnet "
                           "werden?"))
      return;
    OpenViewCopy(path);
    return;
  }
  OpenViewCopy(path);
  dellist.Add(path);
}

void TForm1::OpenViewCopy(const std::string& path) {
  if (dialogs_.OpenInViewer(path)) return;
  const std::string text = "Für die Datei \"" + Printable(ViewFileName) +
                           "\" ist kein Programm zum Ansehen eingerichtet. Die Kopie liegt unter " +
                           Printable(path) + ".";
  AddBoth(text);
  dialogs_.MessageBox(text, TMsgKind::mkWarning);
}

bool TForm1::HasExtension(const std::string& name) {
  return name.find('.') != std::string::npos;
}

bool TForm1::MayExecute(const std::string& name, const std::string& path, const struct stat& st) {
  static constexpr const char* kRunning[] = {
      ".desktop",  ".sh",         ".bash", ".zsh", ".csh",  ".ksh",     ".fish",       ".command",     ".jar",
      ".appimage", ".exe",        ".com",  ".bat", ".cmd",  ".msi",     ".scr",        ".pif",         ".lnk",
      ".vbs",      ".vbe",        ".js",   ".jse", ".wsf",  ".ps1",     ".py",         ".pyw",         ".pyc",
      ".pl",       ".rb",         ".php",  ".lua", ".tcl",  ".run",     ".bin",        ".out",         ".elf",
      ".so",       ".ko",         ".deb",  ".rpm", ".snap", ".flatpak", ".flatpakref", ".flatpakrepo", ".apk",
      ".x86_64",   ".kwinscript", ".reg",  ".url"};
  const std::string ext = LowerCase(name.substr(name.rfind('.')));
  for (const char* e : kRunning)
    if (ext == e) return true;
  if (st.st_mode & 0111) return true;
  // Content that the opener may start whatever the name says.
  char head[16] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return true;
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  const std::string_view h(head, n > 0 ? static_cast<size_t>(n) : 0);
  return h.starts_with("#!") ||
         h.starts_with(
             "\x7f"
             "ELF") ||
         h.starts_with("[Desktop Entry]");
}

// --- delete ---------------------------------------------------------------------

void TForm1::RemoteDelete() {
  Tcopyform& copy = Copy();
  std::string entry;
  const auto usable = [this](const std::string& e) {
    if (!e.empty() && !BreaksCommandLine(e)) return true;
    RefuseEntry(e, "der Name ist für den FTP Server nicht zulässig.");
    return false;
  };
  if (!NextBatchEntry(usable, &TForm1::EndDeleteBatch, entry)) return;
  FtpClient1.HostDirName = copy.RemoteDirEdit.Text();
  FtpClient1.HostFileName = entry;
  AddBoth("Del " + entry);
  const uint64_t before = done_count_;
  if (StepNotStarted(FtpClient1.Dele(), before)) EndBatchWithoutServer();
}

void TForm1::LocalDelete() {
  Tcopyform& copy = Copy();
  while (TransferLeft > 0) {
    --TransferLeft;
    std::string entry;
    if (!EntryAt(TransferLeft, entry)) continue;
    // Failures (a folder, a vanished file, no right) bring no box, but the
    // line says that nothing was deleted.
    AddBoth("Del " + entry + LocalDeleteResult(entry));
  }
  copy.RefillLocalList();
  copy.Show();
}

// --- folder upload --------------------------------------------------------------

void TForm1::UploadFolder(const std::string& local_folder) {
  Tcopyform& copy = Copy();
  TreeView1.Clear();
  std::string root = TFolders::WithoutTrailingSlash(local_folder);
  if (root.find('/') == std::string::npos) root = "./" + root;
  const size_t cut = root.find_last_of('/');
  const std::string name = root.substr(cut + 1);
  if (!SafeLocalName(name)) {
    RefuseEntry(root, "der Ordner kann nicht übertragen werden.");
    return;
  }
  {
    char* real = ::realpath(root.c_str(), nullptr);
    folder_upload_root_ = real ? real : "";
    std::free(real);
    // The MKD and STOR requests of the run are not followed by a refresh or a
    // batch step each; the run refreshes once at its end.
    ++folder_upload_depth_;
    struct TDepth {
      int& depth;
      ~TDepth() { --depth; }
    } depth{folder_upload_depth_};
    // The files go up in the chosen type, not in the ASCII mode a listing left.
    FtpClient1.SetBinary(copy.BinaryChosen());
    FtpClient1.TypeSet();
    const std::string remote = TFolders::WithTrailingSlash(copy.RemoteDirEdit.Text());
    copy.RemoteDirEdit.SetText(remote);
    FtpClient1.HostDirName = "";
    FtpClient1.HostFileName = remote + name;
    FtpClient1.LocalFileName = "";
    const std::string line = "mkdir " + FtpClient1.HostFileName;
    AddBoth(line);
    WriteLog(line);
    FtpClient1.Mkd();
    TreeView1.Add("***" + name);
    UploadFolderLevel(root, cut, "***" + name);
  }
  if (!FtpClient1.Connected()) {
    const std::string text =
        "Der Ordner " + root + " wurde nicht vollständig übertragen: keine Verbindung zum FTP Server.";
    AddBoth(text);
    dialogs_.MessageBox(text, TMsgKind::mkError);
    copy.Show();
    return;
  }
  FtpClient1.Pwd();
}

void TForm1::UploadFolderLevel(const std::string& local_folder, size_t cut, const std::string& node) {
  Tcopyform& copy = Copy();
  const std::string relative = local_folder.substr(cut + 1);  // below the server folder
  const std::string dir = TFolders::WithTrailingSlash(local_folder);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (!n.empty() && n[0] != '.') names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (!FtpClient1.Connected()) return;
    const std::string path = dir + n;
    struct stat lst {};
    struct stat st {};
    if (::lstat(path.c_str(), &lst) != 0 || ::stat(path.c_str(), &st) != 0) continue;
    // A linked file goes up only when it lies inside the folder being sent: a
    // link must not carry a file from elsewhere (a key, a password file) to the
    // server.
    if (S_ISLNK(lst.st_mode) && S_ISREG(st.st_mode) && !InsideFolder(path, folder_upload_root_)) {
      RefuseEntry(path, "die Verknüpfung zeigt aus dem Ordner heraus.");
      continue;
    }
    if (BreaksCommandLine(n)) {
      RefuseEntry(path, "der Name ist für den FTP Server nicht zulässig.");
      continue;
    }
    const std::string remote = TFolders::WithTrailingSlash(copy.RemoteDirEdit.Text());
    copy.RemoteDirEdit.SetText(remote);
    const std::string target = remote + relative + "/" + n;
    if (S_ISDIR(st.st_mode)) {
      // A linked folder may lead back up the tree; only real folders are entered.
      if (S_ISLNK(lst.st_mode)) continue;
      const std::string child = node + "/***" + n;
      TreeView1.Add(child);
      FtpClient1.HostDirName = "";
      FtpClient1.HostFileName = target;
      FtpClient1.LocalFileName = "";
      const std::string line = "mkdir " + target;
      AddBoth(line);
      WriteLog(line);
      FtpClient1.Mkd();
      UploadFolderLevel(path, cut, child);
    } else if (S_ISREG(st.st_mode)) {
      TreeView1.Add(node + "/" + n);
      FtpClient1.HostDirName = "";
      FtpClient1.HostFileName = target;
      FtpClient1.LocalFileName = path;
      const std::string line = "put " + path + " " + target;
      AddBoth(line);
      WriteLog(line);
      FtpClient1.Put();
    }
  }
}

}  // namespace talvik
