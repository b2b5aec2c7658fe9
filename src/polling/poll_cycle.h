// The poll cycle: sends the contents of each polling account's folder to the
// account's FTP server at the account's interval, optionally deletes what was
// sent, and optionally mails a report.
//
// Timing: one tick per second while Enabled (a repeating loop timer). Every 60th
// tick adds a minute; at each minute the accounts whose interval divides the
// minute count (signed, so -n behaves like n, and the default -1 is due every
// minute) are polled in table order. An interval of 0 is never due. When the
// minute count reaches a positive multiple of 525,600 both counters restart at 0.
//
// One poll, in this order: the engine gets the account's server, user, password
// and port; the folder is searched (whole subtree, folders included, breadth
// first); when entries were found: BeforeConnect door, QUIT of a still open
// session, connect, the start-folder step (CWD to the start folder or PWD, or the
// secure-mode handshake), TYPE I, PWD for the base folder, MKD of every folder in
// list order, STOR of every file in list order, QUIT. Each MKD and STOR is logged
// first as "mkdir <remote>" / "put <local> <remote>".
//
// Remote names: the base folder followed by the entry's path below the account
// folder, joined with exactly one "/" whether or not the folder or the base end
// in "/".
//
// Deleting (Mode 1): only files whose STOR succeeded and whose size and
// modification time are the same as just before their upload started; then the
// folders of the list from the last to the first, each only when empty. The
// account folder itself stays.
//
// The report mail (AutoMail 1, entries found) lists every entry found, by its
// last path component, and then, under "Nicht gesendet: ", every entry whose
// MKD or STOR failed, so a report never hides a failure.
//
// Re-entrancy: the blocking wrappers pump the loop, so ticks arrive while a poll
// runs; they count, but start no poll (Busy()). The cycle must not be destroyed
// from inside one of its doors.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "ftp/ftp_client.h"
#include "ftp/secure_handshake.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "polling/find_file.h"
#include "polling/polling_accounts.h"

namespace talvik {

struct TPollDoors {
  // A line for the main window's log memo, the transfer window's log memo and
  // the log file.
  std::function<void(const std::string& line)> log;
  // The interactive engine's step before a polling connection (may be empty).
  std::function<void()> before_connect;
  // Sets the mail window's recipient, subject and message lines and runs its send
  // command. Failures are the mail window's to log; polling goes on either way.
  std::function<void(const std::string& to, const std::string& subject,
                     const std::vector<std::string>& lines)>
      send_mail;
  // The station name ("gemeindename").
  std::function<std::string()> station_name;
  // The main window's server start folder field and its secure-mode option.
  std::function<std::string()> start_folder;
  std::function<bool()> secure_option;
  // The transfer window's caption after a successful connect.
  std::function<void(const std::string& caption)> set_caption;
  // The masked password shown instead of a PASS line.
  std::function<std::string()> masked_password;
  // After every tick: the tick and minute counters (the hidden labels).
  std::function<void(int32_t ticks, int32_t minutes)> show_counters;
};

class TPollCycle {
 public:
  static constexpr int32_t kYearMinutes = 525600;
  static constexpr const char* kMailFirstLine =
      "Dies ist eine automatische Pollingmeldung des Norvana Server-Clients.";

  // client: the polling engine (FtpClient2); handshake: the shared secure-mode
  // handshake, or nullptr when secure mode is not available.
  TPollCycle(TEventLoop& loop, TSecureFtpClient& client, TPollingAccounts& accounts, const TClock& clock,
             TPollDoors doors, TSecureHandshake* handshake = nullptr);
  ~TPollCycle();
  TPollCycle(const TPollCycle&) = delete;
  TPollCycle& operator=(const TPollCycle&) = delete;

  // Switches the one-second timer on or off; the counters keep their values.
  void SetEnabled(bool on);
  bool Enabled() const { return timer_ != 0; }

  // One tick (the timer handler `deftimerTimer`).
  void deftimerTimer();
  // Polls one account now (index into the account table).
  void PollAccount(int index);

  bool Busy() const { return busy_; }
  int32_t TickCount() const { return ticks_; }
  int32_t MinuteCount() const { return minutes_; }
  void SetCounters(int32_t ticks, int32_t minutes) {
    ticks_ = ticks;
    minutes_ = minutes;
  }
  // Whether an account with this interval is due at this minute count.
  static bool Due(int32_t minute, int32_t interval);
  // The next minute count (after the current one) at which account i is due, -1
  // when it never is.
  int32_t NextDueMinute(int index) const;

  // The entries of the last poll (`pflist`) and those whose MKD or STOR failed.
  const std::vector<std::string>& pflist() const { return pflist_; }
  const std::vector<std::string>& Failed() const { return failed_; }

  // The remote name of an entry below folder, on the base folder.
  static std::string RemoteName(const std::string& base, const std::string& folder, const std::string& entry);
  // The last path component of an entry.
  static std::string LastComponent(const std::string& entry);

  TFindFile FindFile1;
  // The list of trusted server certificates (TTlsTrustStore), read at every
  // connection. Polling never asks anybody: a server certificate is accepted only
  // when it verifies or is trusted there for the account's server and port;
  // otherwise the connection is refused and the log says why. Empty: only
  // certificates that verify.
  std::string TlsTrustFile;

 private:
  void FtpClient2Display(TSecureCustomFtpCli* Sender, std::string& Msg);
  void Log(const std::string& line) {
    if (doors_.log) doors_.log(line);
  }
  bool AfterConnect();
  void DeleteSent(const TPolling& acc, const std::vector<bool>& sent);
  void SendReport(const TPolling& acc);

  TEventLoop& loop_;
  TSecureFtpClient& client_;
  TPollingAccounts& accounts_;
  const TClock& clock_;
  TPollDoors doors_;
  TSecureHandshake* handshake_;
  TLoopGuard guard_;
  TEventLoop::TTimerId timer_ = 0;
  int32_t ticks_ = 0;
  int32_t minutes_ = 0;
  bool busy_ = false;
  std::vector<std::string> pflist_;
  std::vector<std::string> failed_;
};

}  // namespace talvik
