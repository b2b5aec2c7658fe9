// talvpoll: the poll cycle without a display, for servers.
//
//   talvpoll [--once] [--program NAME]
//
// Reads the polling accounts, the station name, the log switch and the mail
// settings from the same settings file as the windowed program (NAME, default
// "talvclient", gives NAME.ini in the configuration folder). Every log line goes
// to standard output and, when the log switch ("Einstellungen", "log") is 1, to
// the daily log file. Without --once it ticks once a second until SIGTERM or
// SIGINT, and ends after the poll that is running then; with --once it polls
// every account one time, in table order, and ends. Secure mode is not used
// here: its key entry needs a person.
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "app/log_file.h"
#include "crypto/scramble.h"
#include "ftp/ftp_client.h"
#include "mail/smtp_test_form.h"
#include "net/tls_trust.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/folders.h"
#include "platform/ini_file.h"
#include "platform/log_sink.h"
#include "polling/poll_cycle.h"
#include "polling/polling_accounts.h"

namespace {

class TStdoutLog : public talvik::TLogSink {
 public:
  TStdoutLog(const talvik::TClock& clock, std::string folder, bool to_file)
      : file_(std::move(folder), clock), to_file_(to_file) {}
  void WriteLog(const std::string& msg) override {
    std::cout << msg << '\n' << std::flush;
    if (!to_file_) return;
    try {
      file_.Append(msg);
    } catch (const std::exception& e) {
      std::cerr << "talvpoll: " << e.what() << '\n';
    }
  }

 private:
  talvik::TLogFile file_;
  bool to_file_;
};

}  // namespace

int main(int argc, char** argv) {
  bool once = false;
  std::string program = "talvclient";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--once") {
      once = true;
    } else if (a == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else {
      std::cerr << "usage: talvpoll [--once] [--program NAME]\n";
      return 2;
    }
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  signal(SIGPIPE, SIG_IGN);

  talvik::TEventLoop loop;
  talvik::TSystemClock clock;
  const talvik::TFolders folders = talvik::TFolders::FromEnvironment();
  const talvik::TIniFile ini(talvik::TIniFile::IniFileNameFor(program), folders);
  TStdoutLog log(clock, folders.Data(), ini.ReadInteger("Einstellungen", "log", 0) == 1);
  const std::string station =
      ini.ReadString("Einstellungen", "gemeindename", "").empty()
          ? std::string("Nicht vergeben")
          : talvik::TPollingAccounts::ReadScrambled(ini, "Einstellungen", "gemeindename");

  talvik::TPollingAccounts accounts;
  accounts.Load(ini, talvik::TPollingAccounts::ReadNames(ini));

  talvik::TSmtpTestForm mailform(loop, folders, program, log,
                                 [&log](const std::string& l) { log.WriteLog(l); });
  mailform.FormCreate();
  mailform.FormShow();  // reads the mail settings; never written back from here

  talvik::TSecureFtpClient ftp(loop);
  ftp.Name = "FtpClient2";
  ftp.Timeout = 50;
  talvik::TPollDoors doors;
  doors.log = [&log](const std::string& l) { log.WriteLog(l); };
  doors.send_mail = [&](const std::string& to, const std::string& subject,
                        const std::vector<std::string>& lines) {
    mailform.ToEdit.SetText(to);
    mailform.SubjectEdit.SetText(subject);
    mailform.MsgMemo.SetLines(lines);
    mailform.RxSpeedButton1Click();
  };
  doors.station_name = [&station] { return station; };
  doors.masked_password = [] { return std::string("********"); };
  talvik::TPollCycle cycle(loop, ftp, accounts, clock, doors);
  cycle.TlsTrustFile = talvik::TFolders::Join(folders.Config(), talvik::TTlsTrustStore::kFileName);

  log.WriteLog("talvpoll: " + std::to_string(accounts.LastIndex() + 1) + " Polling-Konten aus " +
               ini.FileName());
  bool stop = false;
  if (signal_fd >= 0) {
    loop.Watch(signal_fd, EPOLLIN, [&](uint32_t) {
      signalfd_siginfo si{};
      while (read(signal_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      }
      stop = true;
      if (cycle.Busy())
        log.WriteLog("talvpoll: beendet sich nach dem laufenden Polling");
      else
        loop.Quit();
    });
  }
  if (once) {
    // Each account once; a stop signal ends the run after the account being polled.
    for (int i = 0; i <= accounts.LastIndex() && !stop; ++i) cycle.PollAccount(i);
  } else {
    talvik::TLoopGuard guard;
    loop.AddTimer(guard, 1000, true, [&] {
      if (stop) return;
      cycle.deftimerTimer();
      if (stop) loop.Quit();
    });
    loop.Run();
  }
  log.WriteLog("talvpoll: beendet");
  if (signal_fd >= 0) {
    loop.Unwatch(signal_fd);
    close(signal_fd);
  }
  return 0;
}
