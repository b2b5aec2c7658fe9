/*
 * Uploads local folders to FTP servers on a schedule, one account at a time. A one-second
 * repeating timer counts ticks and minutes, and every 60 ticks it polls each account whose
 * interval divides the new minute. A poll searches the account's local folder tree and connects.
 * It creates the folders on the server under the current directory, then sends the files. It can
 * then delete what was sent unchanged and mail a report through a door. busy_ keeps polls from
 * overlapping. A guard token is tested after client calls and doors, so a cycle destroyed
 * meanwhile stops touching its members.
 */
#include "polling/poll_cycle.h"

#include "net/tls_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace talvik {

namespace {

struct TFileStamp {
  bool ok = false;
  off_t size = 0;
  timespec mtime{};
};

// lstat does not follow links, so only a regular file itself gives a stamp. A missing or other
// entry gives ok false.
TFileStamp StampOf(const std::string& path) {
  TFileStamp s;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    s.ok = true;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
  }
  return s;
}

// Two stamps match only if both are valid and size and modification time agree to the nanosecond.
// A vanished file therefore never matches.
bool SameStamp(const TFileStamp& a, const TFileStamp& b) {
  return a.ok && b.ok && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// An existing file (a symbolic link to a file counts, as for the search).
bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TPollCycle::TPollCycle(TEventLoop& loop, TSecureFtpClient& client, TPollingAccounts& accounts,
                       const TClock& clock, TPollDoors doors, TSecureHandshake* handshake)
    : loop_(loop),
      client_(client),
      accounts_(accounts),
      clock_(clock),
      doors_(std::move(doors)),
      handshake_(handshake) {
  // Folders are included so they can be created on the server, and ListMode stays off so Files
  // holds plain paths.
  FindFile1.Filter = "*.*";
  FindFile1.Attributes = TAttrOptions{ffReadOnly, ffHidden, ffSystem, ffDirectory, ffArchive};
  FindFile1.ListMode = false;
  client_.OnDisplay = [this](TSecureCustomFtpCli* s, std::string& m) { FtpClient2Display(s, m); };
}

// The timer is cancelled and the display callback detached, so neither can call into the object
// after it is gone.
TPollCycle::~TPollCycle() {
  SetEnabled(false);
  client_.OnDisplay = nullptr;
}

// timer_ is 0 while no timer is running, so enabling twice adds only one timer and disabling twice
// cancels only one.
void TPollCycle::SetEnabled(bool on) {
  if (on && timer_ == 0) {
    timer_ = loop_.AddTimer(guard_, 1000, true, [this] { deftimerTimer(); });
  } else if (!on && timer_ != 0) {
    loop_.CancelTimer(timer_);
    timer_ = 0;
  }
}

bool TPollCycle::Due(int32_t minute, int32_t interval) {
  // C++ remainder keeps the sign of the dividend, so a negative interval acts like its absolute
  // value: minute 10 with interval -5 is due. Interval 0 is never due.
  if (interval == 0) return false;
  if (interval == INT32_MIN) return false;  // |interval| beyond any minute count of a year
  return minute % interval == 0;
}

int32_t TPollCycle::NextDueMinute(int index) const {
  if (index < 0 || index > accounts_.LastIndex()) return -1;
  int32_t n = accounts_[index].IntervalMinutes;
  if (n == 0 || n == INT32_MIN) return -1;
  if (n < 0) n = -n;
  // This is the next multiple of |n| strictly after minutes_. For minutes_ 7 and n 5 it is 10, and
  // for minutes_ 10 it is 15.
  int64_t next = (static_cast<int64_t>(minutes_) / n + 1) * n;
  if (next >= kYearMinutes && minutes_ < kYearMinutes) {
    // The counters restart before that; the first due minute after the restart.
    next = n;
  }
  return static_cast<int32_t>(next);
}

void TPollCycle::deftimerTimer() {
  // At each 60th tick the minute advances, and at most one poll runs at a time. A minute that
  // arrives while a poll still runs is logged and skipped, not caught up later.
  ++ticks_;
  if (ticks_ % 60 == 0) {
    ++minutes_;
    const int32_t minute = minutes_;
    if (busy_) {
      Log("Polling: der vorige Durchlauf läuft noch; Minute " + std::to_string(minute) +
          " wird übersprungen");
    } else {
      std::weak_ptr<void> alive = guard_.Token();
      for (int i = 0; i <= accounts_.LastIndex(); ++i) {
        if (!Due(minute, accounts_[i].IntervalMinutes)) continue;
        PollAccount(i);
        // PollAccount can run doors that destroy this object; the loop then stops before it reads
        // accounts_ or minutes_ again.
        if (alive.expired()) return;
      }
    }
  }
  if (doors_.show_counters) doors_.show_counters(ticks_, minutes_);
  // When the minute counter reaches a whole multiple of kYearMinutes, both counters restart from
  // 0. NextDueMinute reckons with this restart.
  if (minutes_ > 0 && minutes_ % kYearMinutes == 0) {
    ticks_ = 0;
    minutes_ = 0;
  }
}

std::string TPollCycle::RemoteName(const std::string& base, const std::string& folder,
                                   const std::string& entry) {
  std::string dir = folder;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  // Example: base "/home/u/", folder "/data/out/" and entry "/data/out/sub/a.txt" give
  // "/home/u/sub/a.txt". An entry no longer than the folder gives the base with a trailing "/".
  std::string rel = entry.size() > dir.size() ? entry.substr(dir.size()) : std::string();
  size_t skip = 0;
  while (skip < rel.size() && rel[skip] == '/') ++skip;
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/" + rel.substr(skip);
}

std::string TPollCycle::LastComponent(const std::string& entry) {
  // "/a/b.txt" gives "b.txt"; a name without a slash comes back whole.
  size_t p = entry.find_last_of('/');
  return p == std::string::npos ? entry : entry.substr(p + 1);
}

void TPollCycle::FtpClient2Display(TSecureCustomFtpCli*, std::string& Msg) {
  // Any message containing "PASS " is replaced in the log by the masked text, so the password
  // itself is never written.
  if (Msg.find("PASS ") != std::string::npos)
    Log("> PASS " + (doors_.masked_password ? doors_.masked_password() : std::string("********")));
  else
    Log(Msg);
}

bool TPollCycle::AfterConnect() {
  std::weak_ptr<void> alive = guard_.Token();
  if (doors_.set_caption) doors_.set_caption("Derzeitiger Server :" + client_.HostName);
  // With the secure option on, the result depends only on the handshake: Secure's outcome goes to
  // the handshake and the start folder is not entered.
  if (doors_.secure_option && doors_.secure_option() && handshake_) {
    bool ok = client_.Secure();
    if (alive.expired()) return false;
    if (ok)
      handshake_->Accepted(client_);
    else
      handshake_->Refused(client_);
    return !alive.expired();
  }
  std::string start = doors_.start_folder ? doors_.start_folder() : std::string();
  if (!start.empty()) {
    client_.HostDirName = start;
    client_.Cwd();
  } else {
    client_.Pwd();
  }
  return !alive.expired();
}

void TPollCycle::PollAccount(int index) {
  // A second call while a poll runs, or an index outside the table, returns at once and sets busy_
  // to nothing.
  if (busy_ || index < 0 || index > accounts_.LastIndex()) return;
  busy_ = true;
  std::weak_ptr<void> alive = guard_.Token();
  // A door that throws (a log file that cannot be written) must not leave the
  // cycle busy for ever.
  struct TBusyReset {
    std::weak_ptr<void> alive;
    bool& busy;
    ~TBusyReset() {
      if (!alive.expired()) busy = false;
    }
  } busy_reset{alive, busy_};
  const TPolling acc = accounts_[index];  // a copy: the table may be reloaded meanwhile

  // 1
  client_.HostName = acc.Server;
  client_.UserName = acc.User;
  client_.PassWord = acc.Password;
  client_.Port = acc.Port;
  // Unattended: only a certificate that verifies or was trusted before is
  // accepted; nobody is asked.
  client_.TlsMode = acc.TlsMode >= ftpTlsNone && acc.TlsMode <= ftpTlsImplicit
                        ? static_cast<TFtpTlsMode>(acc.TlsMode)
                        : ftpTlsNone;
  // Key and section are captured by value, so the check stays tied to this account even after
  // client_ is filled for another one. The trust file is loaded again at each check.
  client_.OnTlsVerify = [this, key = TTlsTrustStore::Key(acc.Server, acc.Port), section = acc.Section](
                            TCustomWSocket*, const TTlsCertInfo& Cert, bool& Accept) {
    TTlsTrustStore store(TlsTrustFile);
    if (!TlsTrustFile.empty() && !store.Load()) Log("Polling " + section + ": " + store.Error());
    const TTlsTrustResult r = DecideTlsTrust(store, key, Cert, nullptr);
    Accept = r.Accept;
    if (!r.Why.empty()) Log("Polling " + section + ": " + r.Why);
  };

  // 2
  pflist_.clear();
  failed_.clear();
  // Only logged: the search of a missing folder then finds nothing, and the empty list skips the
  // connection.
  if (!acc.Folder.empty() && !IsFolder(acc.Folder))
    Log("Polling " + acc.Section + ": der Ordner " + acc.Folder + " ist kein lesbarer Ordner");
  FindFile1.Directory = acc.Folder;
  FindFile1.Recurse = true;
  FindFile1.Execute();
  pflist_ = FindFile1.Files;

  std::vector<bool> sent(pflist_.size(), false);
  std::vector<TFileStamp> stamps(pflist_.size());

  // 3
  if (!pflist_.empty()) {
    if (doors_.before_connect) doors_.before_connect();
    if (alive.expired()) return;
    if (client_.Connected()) client_.Quit();
    if (alive.expired()) return;

    client_.HostDirName.clear();
    // HostDirName is cleared before connecting. If the connection fails, the run still goes on:
    // every Mkd and Put is skipped because connected is false, so each file counts as not sent.
    bool connected = client_.Connect();
    if (alive.expired()) return;
    if (connected && !AfterConnect()) return;
    if (!connected) Log("Polling " + acc.Section + ": keine Verbindung zu " + acc.Server);
    client_.SetBinary(true);
    client_.TypeSet();
    if (alive.expired()) return;
    client_.Pwd();
    if (alive.expired()) return;
    // The server's current directory after connecting is the base under which the local tree is
    // mirrored.
    const std::string base = client_.DirResult();

    std::vector<bool> is_file(pflist_.size());
    // stat follows links here, so a link to a file is sent as a file. Folders are created first,
    // in search order, so a parent exists before its children.
    for (size_t i = 0; i < pflist_.size(); ++i) is_file[i] = IsFile(pflist_[i]);

    // 3.4 folders first
    for (size_t i = 0; i < pflist_.size(); ++i) {
      if (is_file[i]) continue;
      client_.HostDirName.clear();
      client_.HostFileName = RemoteName(base, acc.Folder, pflist_[i]);
      client_.LocalFileName.clear();
      Log("mkdir " + client_.HostFileName);
      bool ok = connected && client_.Mkd();
      if (alive.expired()) return;
      // A folder that exists already on the server is no failure of this poll.
      if (!ok && client_.StatusCode() != 550) failed_.push_back(pflist_[i]);
    }
    // 3.5 then files
    for (size_t i = 0; i < pflist_.size(); ++i) {
      if (!is_file[i]) continue;
      client_.HostDirName.clear();
      client_.HostFileName = RemoteName(base, acc.Folder, pflist_[i]);
      client_.LocalFileName = pflist_[i];
      // The stamp is taken just before sending and compared right after, so a file written during
      // the transfer is caught.
      stamps[i] = StampOf(pflist_[i]);
      Log("put " + client_.LocalFileName + " " + client_.HostFileName);
      bool ok = connected && client_.Put();
      if (alive.expired()) return;
      sent[i] = ok;
      if (!ok) {
        failed_.push_back(pflist_[i]);
        Log("Polling " + acc.Section + ": " + pflist_[i] + " wurde nicht gesendet (" +
            client_.LastResponse() + ")");
      } else if (!SameStamp(stamps[i], StampOf(pflist_[i]))) {
        // Changed while it was sent: the server copy may be cut, so it counts as not sent.
        sent[i] = false;
        failed_.push_back(pflist_[i]);
        Log("Polling " + acc.Section + ": " + pflist_[i] +
            " hat sich beim Senden geändert und bleibt liegen");
      }
    }
    // 3.6
    if (client_.Connected()) client_.Quit();
    if (alive.expired()) return;

    // 4
    if (acc.Mode == 1) {
      // Deleting happens only in mode 1, and only for files that were sent and whose stamp still
      // matches, checked once more just before unlink. A file changed since is added to failed_
      // once.
      for (size_t i = 0; i < pflist_.size(); ++i) {
        if (!is_file[i]) continue;
        if (!sent[i]) continue;
        if (!SameStamp(stamps[i], StampOf(pflist_[i]))) {
          Log("Polling " + acc.Section + ": " + pflist_[i] + " hat sich geändert und wird nicht gelöscht");
          auto it = std::find(failed_.begin(), failed_.end(), pflist_[i]);
          if (it == failed_.end()) failed_.push_back(pflist_[i]);
          continue;
        }
        if (unlink(pflist_[i].c_str()) != 0)
          Log("Polling " + acc.Section + ": " + pflist_[i] +
              " konnte nicht gelöscht werden: " + std::strerror(errno));
      }
      // Search order is breadth first, so walking it backwards meets deeper folders before their
      // parents. A parent can then go once its children have been removed.
      for (size_t i = pflist_.size(); i-- > 0;) {
        if (is_file[i]) continue;
        struct stat st {};
        if (lstat(pflist_[i].c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          rmdir(pflist_[i].c_str());  // only when empty
      }
    }

    // 5
    if (acc.AutoMail == 1) SendReport(acc);
  }
}

void TPollCycle::SendReport(const TPolling& acc) {
  const std::string station = doors_.station_name ? doors_.station_name() : std::string();
  const std::time_t now = clock_.Now();
  // The report lists the last name component of every entry the search found. Entries in failed_
  // then follow under their own heading.
  std::vector<std::string> lines = {kMailFirstLine,
                                    " ",
                                    "SENDEDATUM: " + clock_.ShortDate(now) + " " + clock_.LongTime(now),
                                    "ABSENDER : " + station,
                                    "Gesendete Dateien: ",
                                    " "};
  for (const std::string& e : pflist_) lines.push_back(LastComponent(e));
  if (!failed_.empty()) {
    lines.push_back(" ");
    lines.push_back("Nicht gesendet: ");
    lines.push_back(" ");
    for (const std::string& e : failed_) lines.push_back(LastComponent(e));
  }
  if (doors_.send_mail) doors_.send_mail(acc.MailTo, "Pollingmeldung von " + station, lines);
}

}  // namespace talvik
