/*
 * Runs the transfer window. It builds the local drive list from the mounts table, fills the local
 * list and the server listing grid, and turns each click into an engine request (folder commands
 * on ftp_) or a queue handed to the host (download, view, delete, upload). Each command holds a
 * TCommand for its whole run, so it is refused while the host is busy and keeps the host busy
 * while it runs. Names pass RefuseName before they reach a command line. A close during a running
 * request only sets close_pending_; FinishClose quits once the engine is ready or not connected.
 * File progress starts with StartFileProgress, is updated through SetByteCount and ends with
 * HideByteCounter.
 */
#include "transfer/copy_form.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "polling/find_file.h"
#include "transfer/listing_parser.h"

namespace talvik {

namespace {

// Answers from the folder name box are cut to this many characters.
constexpr size_t kMaxInput = 255;

bool IsFolder(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder counts as a folder; an empty path is
  // rejected before any system call.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Undoes the octal escapes of the mounts table ("\040" for a blank).
std::string UnescapeMount(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a backslash followed by three octal digits, the first of them 0 to 3 so the value fits
    // a byte, is decoded; "\040" becomes 32, a blank. Anything else is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

constexpr const char* kRefusedName = "! Name mit Steuerzeichen abgelehnt: ";

// A command of the window: refused with the engine's calling-rule message while
// the main window is busy (before it touches anything), and busy itself while it
// runs. Without a host there is no busy state.
class TCommand {
 public:
  // The constructor throws before EnterCommand, and a constructor that throws runs no destructor,
  // so LeaveCommand is called exactly when EnterCommand was.
  explicit TCommand(TTransferHost* host) : host_(host) {
    if (!host_) return;
    if (host_->Busy()) throw FtpException("FTP component not ready");
    host_->EnterCommand();
  }
  // This runs on every exit from the command, including early returns and exceptions, so the busy
  // state cannot stay set.
  ~TCommand() {
    if (host_) host_->LeaveCommand();
  }
  TCommand(const TCommand&) = delete;
  TCommand& operator=(const TCommand&) = delete;

 private:
  TTransferHost* host_;
};

// The file's extension: from its last "." on, "" when there is none.
std::string_view Extension(std::string_view name) {
  // "a.tar.gz" gives ".gz", ".profile" gives ".profile", and a name with no dot gives an empty
  // view.
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

Tcopyform::Tcopyform(TSecureFtpClient& ftp, TDialogs& dialogs, const TFolders& folders)
    : ftp_(ftp), dialogs_(dialogs), folders_(folders) {
  HeadLabel1.SetCaption("Talvik FTP CLIENT");
  Label1.SetCaption("FTP Server");
  Label2.SetCaption("Server Ordner:");
  Label3.SetCaption("Lokaler Rechner");
  Label4.SetCaption("Serveraktionen:");
  Label5.SetCaption("Transfer:");
  Label6.SetCaption("lokale Aktionen:");
  Label7.SetVisible(false);
  Label8.SetCaption("0");
  Label8.SetVisible(false);
  Progress.SetVisible(false);
  // Progress times are taken through Ticks, so it must be set before the first StartFileProgress.
  Ticks = [] { return TEventLoop::TickMs(); };
  RxSpeedButton1.SetHint("Ordner löschen");
  RxSpeedButton2.SetHint("Ordner wechseln");
  RxSpeedButton3.SetHint("Neuen Ordner erstellen");
  RxSpeedButton4.SetHint("Datei ansehen");
  RxSpeedButton5.SetHint("Upload");
  RxSpeedButton6.SetHint("Lösche Serverdatei");
  RxSpeedButton7.SetHint("Download");
  RxSpeedButton8.SetHint("Lösche lokale Datei");
  RxSpeedButton9.SetHint("Alle lokalen Dateien auswählen");
  RxSpeedButton10.SetHint("Übertragung abbrechen");
  RemoteDirList.SetVisible(false);
  DriveComboBox1.OnChange = [this] { DriveComboBox1Change(); };
  Memo1.OnChange = [this] { Memo1Change(); };
  // The home folder is set here so the list has a folder before FormShow picks the real starting
  // one.
  filelistbox1.Directory = folders_.Home();
  FormCreate();
}

void Tcopyform::FormCreate() {
  RadioGroup1.SetItemIndex(0);
  try {
    // AppendSlash keeps an empty result empty, and ParseDir and the other commands that need a
    // temp folder test for that.
    temp_path_ = AppendSlash(folders_.Temp());
    temp_error_.clear();
  } catch (const std::exception& e) {
    // Without a private folder there is no listing file and no view copy; the
    // commands that need one say so.
    temp_path_.clear();
    temp_error_ = e.what();
  }
  SetupListingGrid(StringGrid1);
}

void Tcopyform::FormShow() {
  std::string mounts;
  {
    // A mounts file that cannot be read gives empty text, and the drive list then holds only "/"
    // and the home folder.
    std::ifstream in(MountsFile, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    mounts = buf.str();
  }
  DriveComboBox1.SetItems(DriveList(mounts, folders_.Home()));
  // The home folder stands where drive C stood.
  const int home = DriveComboBox1.IndexOf(folders_.Home());
  // DriveList always adds a non-empty home folder, so the fallback to index 0 ("/") applies only
  // when the home folder is empty.
  DriveComboBox1.SetItemIndex(home >= 0 ? home : 0);

  std::string dir = folders_.Home();
  const std::string initial = host_ ? host_->InitialLocalDir() : std::string();
  // The host's starting folder is used only when it names an existing folder; otherwise the list
  // opens in the home folder.
  if (IsFolder(initial)) dir = initial;
  filelistbox1.Directory = dir;
  filelistbox1.ShowSize = true;
  filelistbox1.SourceMode = TAHListBox::TSourceMode::smDisk;
  RefillLocalList();

  Panel2.SetWidth(ClientWidth / 2 - 75);
  const int w = StringGrid1.Width();
  // A grid 600 pixels wide gets three columns of 195 pixels each.
  if (w > 250)
    StringGrid1.SetColWidths({w / 3 - 5, w / 3 - 5, w / 3 - 5});
  else
    StringGrid1.SetColWidths({100, 64, 80});
  FitGridColumns();
}

void Tcopyform::FormResize() {
  Panel2.SetWidth(ClientWidth / 2 - 75);
  const int w = StringGrid1.Width();
  // Here the threshold is 350 and the first column is the widest: a grid 600 pixels wide gets 290,
  // 135 and 135.
  if (w > 350)
    StringGrid1.SetColWidths({w / 3 + 90, w / 3 - 65, w / 3 - 65});
  else
    StringGrid1.SetColWidths({100, 64, 80});
  FitGridColumns();
}

// Only columns 1 and 2 are fitted, each to the widest of the first kFitRows+1 rows (header
// included) plus kCellPadding. The width they gain comes from column 0, which never drops below
// kMinNameWidth. Example: if column 1 needs 160 and has 135, it takes 25 from column 0 when the
// spare allows it, and column 2 then sees the reduced spare.
void Tcopyform::FitGridColumns() {
  if (!MeasureText) return;
  std::vector<int> widths = StringGrid1.ColWidths();
  if (widths.size() < 3 || StringGrid1.ColCount() < 3) return;
  const int rows = std::min(StringGrid1.RowCount(), kFitRows + 1);
  for (int c = 1; c <= 2; ++c) {
    int need = 0;
    for (int r = 0; r < rows; ++r) need = std::max(need, MeasureText(StringGrid1.Cells(c, r)));
    need += kCellPadding;
    const size_t col = static_cast<size_t>(c);
    const int spare = widths[0] - kMinNameWidth;
    if (need > widths[col] && spare > 0) {
      const int add = std::min(need - widths[col], spare);
      widths[col] += add;
      widths[0] -= add;
    }
  }
  // The widths are set only when they changed, so an unchanged layout is not applied again.
  if (widths != StringGrid1.ColWidths()) StringGrid1.SetColWidths(std::move(widths));
}

void Tcopyform::Panel2Resize() {
  // The list repaints itself from its width; nothing else changes.
}

void Tcopyform::Memo1Change() {
  // The 800-line rule lives in the memo itself.
}

std::vector<std::string> Tcopyform::DriveList(const std::string& mounts_text, const std::string& home) {
  // "/" always comes first and the home folder second. add drops empty and repeated paths, so a
  // mount at the home folder is not listed twice.
  std::vector<std::string> out{"/"};
  auto add = [&out](const std::string& p) {
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  add(home);
  std::istringstream in(mounts_text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mount_point;
    // The mount point is the second whitespace-separated field; a line with fewer fields is
    // skipped.
    if (!(fields >> device >> mount_point)) continue;
    const std::string path = UnescapeMount(mount_point);
    const bool removable = path == "/media" || path == "/mnt" || path.starts_with("/media/") ||
                           path.starts_with("/mnt/") || path.starts_with("/run/media/");
    // Only mount points under /media, /mnt or /run/media are offered, and a path containing "/../"
    // is skipped.
    if (!removable || path.find("/../") != std::string::npos) continue;
    // A mount point is listed only if it is a folder the process can read and enter.
    if (::access(path.c_str(), R_OK | X_OK) != 0 || !IsFolder(path)) continue;
    add(path);
  }
  return out;
}

void Tcopyform::DriveComboBox1Change() {
  const TCommand command(host_);
  const std::string drive = DriveComboBox1.Text();
  if (drive.empty()) return;
  Label7.SetCaption(drive);
  filelistbox1.Directory = drive;
  RefillLocalList();
}

void Tcopyform::ChangeLocalDir(const std::string& dir) {
  filelistbox1.Directory = dir;
  RefillLocalList();
  filelistbox1.SetItemIndex(0);
}

void Tcopyform::filelistbox1DblClick() {
  const TCommand command(host_);
  // The trailing slash is added first because both "dir + name" and the parent computation below
  // rely on it.
  filelistbox1.Directory = TFolders::WithTrailingSlash(filelistbox1.Directory);
  const int i = filelistbox1.ItemIndex();
  if (i < 0) return;
  const std::string item = filelistbox1.Items()[static_cast<size_t>(i)];
  const std::string& dir = filelistbox1.Directory;
  if (TAHListBox::IsFolderItem(item)) {
    const std::string path = TFolders::WithoutTrailingSlash(ItemPath(item));
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // An empty name, "." or ".." does not change the folder.
    if (name.empty() || name == "." || name == "..") return;
    ChangeLocalDir(dir + name);
  } else if (TAHListBox::IsUpItem(item)) {
    // "/a/b/" becomes "/a/"; the root stays the root.
    const size_t last = dir.size() - 1;
    // Examples: "/a/b/" has its last slash at 4, and searching from 3 finds 2, so the result is
    // "/a/"; "/a/" finds 0, which gives "/"; and "/" gives npos, so it stays "/".
    const size_t second = last == 0 ? std::string::npos : dir.rfind('/', last - 1);
    ChangeLocalDir(second == std::string::npos ? std::string("/") : dir.substr(0, second + 1));
  }
}

void Tcopyform::filelistbox1KeyPress(char key) {
  // Enter goes through the double-click handler, which takes its own TCommand.
  if (key == kEnterKey) filelistbox1DblClick();
}

void Tcopyform::StringGrid1DblClick() {
  const TCommand command(host_);
  const auto sel = StringGrid1.Selection();
  if (sel.Top < 0) return;
  // The rows are read first: a change of folder refills the grid.
  struct TRow {
    std::string Name;
    bool Folder;
  };
  std::vector<TRow> rows;
  for (int r = std::max(sel.Top, StringGrid1.FixedRows()); r <= sel.Bottom; ++r)
    rows.push_back({StringGrid1.Cell(0, r), StringGrid1.Cells(1, r) == kDirMark});
  for (const TRow& row : rows) {
    if (row.Folder) {
      const auto& items = RemoteDirList.Items();
      const auto it = std::find(items.begin(), items.end(), row.Name);
      if (it != items.end()) {
        // A folder row acts only if its name is among the folder choices. Choosing it and calling
        // ChangeFolder makes the choice win over the typed folder.
        RemoteDirList.SetItemIndex(static_cast<int>(it - items.begin()));
        ChangeFolder();
        return;  // the other rows belonged to the folder just left
      }
    } else {
      const std::string_view ext = Extension(row.Name);
      // The comparison is case-sensitive, so ".TXT" does not open a view; a file with no extension
      // does.
      if (ext == ".txt" || ext.empty()) ViewTopName();
    }
  }
}

void Tcopyform::RemoteDirListClick() {
  // Going through ChgDirButClick gives the list click the same busy check as the button.
  ChgDirButClick();
}

void Tcopyform::ChgDirButClick() {
  const TCommand command(host_);
  ChangeFolder();
}

void Tcopyform::ChangeFolder() {
  std::string folder = RemoteDirEdit.Text();
  // The folder chosen in the list wins over the typed one.
  const int i = RemoteDirList.ItemIndex();
  if (i >= 0) {
    folder = RemoteDirList.Items()[static_cast<size_t>(i)];
    // The choice is used once: the next click without one takes the typed folder.
    RemoteDirList.SetItemIndex(-1);
    if (folder == kUpOneDir) {
      // The line follows the request, after the refresh that runs inside it.
      ftp_.CDup();
      LogBoth("cdup");
      return;
    }
  }
  // A refused folder name only leaves a log line, and no request is sent.
  if (RefuseName(folder)) return;
  // HostDirName is set before Cwd, which takes the folder from it; the "chdir" line is logged
  // before the request runs.
  ftp_.HostDirName = folder;
  LogBoth("chdir " + folder);
  ftp_.Cwd();
}

bool Tcopyform::RefuseName(const std::string& name) {
  // A name that BreaksCommandLine reports is logged in its Printable form and refused.
  if (!BreaksCommandLine(name)) return false;
  LogBoth(kRefusedName + Printable(name));
  return true;
}

std::optional<std::string> Tcopyform::AskFolderName(const char* caption) {
  auto answer = dialogs_.InputBox(caption, "Enter Directory Name", "");
  if (!answer) return std::nullopt;
  // A cancelled box gives nullopt. An answer is cut to 255 characters, then an empty or refused
  // name gives nullopt.
  std::string name = answer->substr(0, std::min(answer->size(), kMaxInput));
  if (name.empty() || RefuseName(name)) return std::nullopt;
  return name;
}

void Tcopyform::MkDirButClick() {
  const TCommand command(host_);
  const auto name = AskFolderName("Create Directory");
  if (!name) return;
  // The engine takes the folder name from HostFileName, so it is set before Mkd.
  ftp_.HostFileName = *name;
  LogBoth("mkdir " + *name);
  ftp_.Mkd();
}

void Tcopyform::RmDirButClick() {
  const TCommand command(host_);
  const auto name = AskFolderName("Remove Directory");
  if (!name) return;
  ftp_.HostFileName = *name;
  LogBoth("rmdir " + *name);
  ftp_.Rmd();
}

std::vector<std::string> Tcopyform::CollectNames(const char* caption, bool top_only) {
  std::vector<std::string> names = CollectRawNames(caption, top_only);
  // Each refused name is dropped here and gets its own log line; the other names keep their order.
  std::erase_if(names, [this](const std::string& n) { return RefuseName(n); });
  return names;
}

std::vector<std::string> Tcopyform::CollectRawNames(const char* caption, bool top_only) {
  std::vector<std::string> names;
  // With the host's AutoDir option checked, names come from column 0 of the selected grid rows
  // below the header; top_only stops after the first one. A selection that lies within the header
  // gives no names.
  if (host_ && host_->AutoDirChecked()) {
    const auto sel = StringGrid1.Selection();
    if (sel.Top < 0 || sel.Bottom < StringGrid1.FixedRows()) return names;
    for (int r = std::max(sel.Top, StringGrid1.FixedRows()); r <= sel.Bottom; ++r) {
      names.push_back(StringGrid1.Cell(0, r));
      if (top_only) break;
    }
    return names;
  }
  auto answer = dialogs_.InputBox(caption, "Enter File Name", "");
  // Otherwise one typed answer is used, and a cancelled or empty answer gives no names.
  if (answer && !answer->empty()) names.push_back(*answer);
  return names;
}

void Tcopyform::DownloadButClick() {
  const TCommand command(host_);
  if (!host_) return;
  // The queue is cleared before the names are collected, so nothing from an earlier command is
  // downloaded.
  host_->TransferQueue().clear();
  ShowByteCounter();
  abort_requested_ = false;
  auto names = CollectNames("Download a File", false);
  auto& queue = host_->TransferQueue();
  queue.insert(queue.end(), names.begin(), names.end());
  // DownloadAll runs only when there is something to fetch. The local list is refilled afterwards
  // so the new files appear.
  if (!queue.empty()) host_->DownloadAll();
  RefillLocalList();
}

void Tcopyform::ViewButClick() {
  const TCommand command(host_);
  ViewTopName();
}

void Tcopyform::ViewTopName() {
  if (!host_) return;
  host_->TransferQueue().clear();
  auto names = CollectNames("View a File", true);
  if (names.empty()) return;
  // Set only when a view really starts, so a later download is not taken for one.
  host_->ViewPending() = true;
  host_->TransferQueue().push_back(names.front());
  host_->View();
}

void Tcopyform::DelRemFileButClick() {
  const TCommand command(host_);
  if (!host_) return;
  host_->TransferQueue().clear();
  auto names = CollectNames("Delete a File", false);
  if (names.empty()) return;
  auto& queue = host_->TransferQueue();
  queue.insert(queue.end(), names.begin(), names.end());
  // TransferLeft is set to the number of queued names before RemoteDelete starts.
  host_->TransferLeft() = static_cast<int32_t>(queue.size());
  host_->RemoteDelete();
}

void Tcopyform::DelLocFileButClick() {
  const TCommand command(host_);
  if (!host_) return;
  auto& queue = host_->TransferQueue();
  queue.clear();
  for (int i = 0; i < filelistbox1.Count(); ++i) {
    if (!filelistbox1.Selected(i)) continue;
    const std::string& item = filelistbox1.Items()[static_cast<size_t>(i)];
    // ".." is never queued for deletion, even when it is selected.
    if (TAHListBox::IsUpItem(item)) continue;
    const std::string path = ItemPath(item);
    if (!path.empty()) queue.push_back(path);
  }
  if (queue.empty()) return;
  host_->TransferLeft() = static_cast<int32_t>(queue.size());
  host_->LocalDelete();
  RefillLocalList();
}

// Every item that is not a folder item is selected, ".." included, since ".." lacks the "***"
// prefix; the commands that use the selection skip "..".
void Tcopyform::SelectAllButClick() {
  for (int i = 0; i < filelistbox1.Count(); ++i)
    if (!TAHListBox::IsFolderItem(filelistbox1.Items()[static_cast<size_t>(i)]))
      filelistbox1.SetSelected(i, true);
}

void Tcopyform::UploadButClick() {
  const TCommand command(host_);
  if (!host_) return;
  host_->TransferQueue().clear();
  abort_requested_ = false;
  // The items are read first: a folder upload runs the event loop.
  std::vector<std::string> items;
  for (int i = 0; i < filelistbox1.Count(); ++i)
    if (filelistbox1.Selected(i)) items.push_back(filelistbox1.Items()[static_cast<size_t>(i)]);
  for (const std::string& item : items) {
    if (TAHListBox::IsUpItem(item)) continue;
    const std::string path = ItemPath(item);
    if (path.empty()) continue;
    ShowByteCounter();
    // A file item whose path turns out to be a folder is also sent through UploadFolder.
    if (TAHListBox::IsFolderItem(item) || IsFolder(path))
      host_->UploadFolder(path);
    else
      host_->TransferQueue().push_back(path);
  }
  // UploadAll is called even when only folders, or nothing, were selected.
  host_->UploadAll();
}

void Tcopyform::AbortButClick() {
  // This only sets the flag; the code in this file that runs the transfers does not read it.
  abort_requested_ = true;
}

void Tcopyform::CancelButClick() {
  // A request counts as running in any engine state other than ready or not connected.
  const bool request_running = ftp_.State() != ftpReady && ftp_.State() != ftpNotConnected;
  if (host_ && (host_->Busy() || request_running)) {
    // A batch runs: no further entry starts, and the running transfer is cut.
    abort_requested_ = true;
    host_->TransferLeft() = 0;
  }
  if (request_running) {
    // QUIT in the middle of a transfer would leave a cut file behind under
    // its full name: the transfer is cut first, and the connection closes
    // when its request has ended (FinishClose).
    close_pending_ = true;
    LogBoth("Schließen: die laufende Übertragung wird abgebrochen.");
    Hide();
    return;
  }
  if (ftp_.Connected()) ftp_.Quit();
  Hide();
}

void Tcopyform::FinishClose() {
  // A follow-up request (the refresh after a batch) runs first; its own end
  // calls this again.
  if (!close_pending_ || (ftp_.State() != ftpReady && ftp_.State() != ftpNotConnected)) return;
  close_pending_ = false;
  // The abort flag is cleared so the next command starts without it.
  abort_requested_ = false;
  if (ftp_.Connected()) ftp_.Quit();
  Hide();
}

void Tcopyform::ParseDir() {
  // Without a temp folder there is no listing file, so the server view is emptied instead.
  if (temp_path_.empty()) {
    ClearServerView();
    return;
  }
  std::vector<std::string> dirs;
  // The listing file for the typed remote folder fills the grid, and the folder names it holds
  // become the folder choices.
  talvik::ParseDir(ListingFile(), RemoteDirEdit.Text(), StringGrid1, dirs);
  StringGrid1.ClearSelection();
  FitGridColumns();
  RemoteDirList.SetItems(std::move(dirs));
}

void Tcopyform::ClearServerView() {
  StringGrid1.BeginUpdate();
  // Only the header row is kept.
  StringGrid1.SetRowCount(1);
  StringGrid1.SetFixedRows(1);
  StringGrid1.EndUpdate();
  RemoteDirList.Clear();
}

void Tcopyform::RefillLocalList() {
  filelistbox1.Refill();
  // The label shows the folder without its trailing slash, and "/" when that leaves nothing.
  LocalDirLabel.SetCaption(TFolders::WithoutTrailingSlash(filelistbox1.Directory).empty()
                               ? std::string("/")
                               : TFolders::WithoutTrailingSlash(filelistbox1.Directory));
}

std::string Tcopyform::LocalDirectory() const {
  return filelistbox1.Directory;
}

std::string Tcopyform::ListingFile() const {
  // temp_path_ already ends in a slash after FormCreate, so the file name is appended directly.
  return temp_path_ + std::string(kListingFileName);
}

void Tcopyform::ShowByteCounter() {
  Label8.SetCaption("0");
  Label8.SetVisible(true);
}

void Tcopyform::HideByteCounter() {
  Label8.SetCaption("0");
  Label8.SetVisible(false);
  file_ = {};
  Progress.SetVisible(false);
}

void Tcopyform::SetByteCount(int64_t count) {
  Label8.SetCaption(std::to_string(count));
  // The caption always shows the count; the bar moves only when the file size is known (not
  // negative) and the counter is visible.
  if (file_.size < 0 || !Label8.Visible()) return;
  const int64_t elapsed = Ticks() - file_.start_ms;
  const int percent =
      file_.size == 0 ? 100 : static_cast<int>(std::min<int64_t>(count, file_.size) * 100 / file_.size);
  Progress.Set(percent, ProgressText(file_.name, count, file_.size, elapsed, file_.number, file_.count));
}

void Tcopyform::StartFileProgress(const std::string& name, int64_t size, int number, int count) {
  file_ = {Printable(name), size, number, count, Ticks()};
  // A negative size means the size is unknown, so the bar stays hidden and SetByteCount leaves it
  // alone.
  if (size < 0) {
    Progress.SetVisible(false);
    return;
  }
  Progress.Set(0, ProgressText(file_.name, 0, size, 0, number, count));
  Progress.SetVisible(true);
}

std::string Tcopyform::ProgressText(const std::string& name, int64_t count, int64_t size, int64_t elapsed_ms,
                                    int number, int files) {
  std::string text = name;
  if (files > 1) text += " – Datei " + std::to_string(number) + " von " + std::to_string(files);
  const int64_t shown = std::min(count, size);
  const int percent = size <= 0 ? 100 : static_cast<int>(shown * 100 / size);
  text += " – " + std::to_string(percent) + " %";
  // Example: "a.bin", 3145728 of 10485760 bytes after 2000 ms, file 2 of 5, gives "a.bin – Datei 2
  // von 5 – 30 % – 1,5 MB/s – noch 0:05". The rate is 1572864 bytes per second, and the time left
  // is 7340032 bytes rounded up to 5 seconds.
  if (elapsed_ms <= 0 || count <= 0) return text;
  const int64_t rate = count * 1000 / elapsed_ms;  // bytes per second
  char buf[64];
  if (rate >= 1024 * 1024)
    std::snprintf(buf, sizeof buf, "%.1f MB/s", static_cast<double>(rate) / (1024.0 * 1024.0));
  else
    std::snprintf(buf, sizeof buf, "%.1f KB/s", static_cast<double>(rate) / 1024.0);
  std::string r = buf;
  // The decimal point becomes a comma, as in the other German texts.
  std::replace(r.begin(), r.end(), '.', ',');
  text += " – " + r;
  // Below 1 byte per second the rate is 0, and no time left is shown.
  if (rate > 0 && size > shown) {
    const int64_t left = (size - shown + rate - 1) / rate;
    std::snprintf(buf, sizeof buf, " – noch %lld:%02lld", static_cast<long long>(left / 60),
                  static_cast<long long>(left % 60));
    text += buf;
  }
  return text;
}

bool Tcopyform::BinaryChosen() const {
  // Any choice other than index 1, including none (-1), counts as binary.
  return RadioGroup1.ItemIndex() != 1;
}

void Tcopyform::LogBoth(const std::string& line) {
  Memo1.Add(line);
  // Without a host the line goes only to this window's memo.
  if (host_) host_->AddMainMemo(line);
}

void Tcopyform::Show() {
  Window.SetShowing(true);
}

void Tcopyform::Hide() {
  Window.SetShowing(false);
}

std::string Tcopyform::AppendSlash(const std::string& path) {
  return path.empty() ? path : TFolders::WithTrailingSlash(path);
}

std::string Tcopyform::ItemPath(const std::string& item) {
  // ".." gives an empty path, and the callers skip empty paths.
  if (TAHListBox::IsUpItem(item)) return {};
  return LocalItemPath(item);
}

}  // namespace talvik
