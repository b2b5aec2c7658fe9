// The connection driver of the main window: "Verbinden" turns the profile into a
// logged-in session on FtpClient1, and the request-done handler issues the
// follow-up requests (secure mode, start folder, PWD, listing, batch steps).
//
// Every follow-up request of a login or a folder command is a blocking wrapper
// called from inside the handler of the request before it, so those handlers
// nest (connect, Secu, CWD, PWD, TYPE, LIST; a handful of levels). The steps of
// a batch, which may count thousands, start from a posted call instead, after
// the handler has returned. No handler does work after its follow-up call except
// returning, and no state lives on the stack that a nested handler relies on.
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <stdexcept>

#include "app/keyform.h"
#include "app/main_window.h"
#include "net/tls_trust.h"
#include "transfer/copy_form.h"

namespace talvik {

namespace {

bool FolderExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(r);
  }
  if (got == n) return true;
  std::ifstream in("/dev/urandom", std::ios::binary);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(n)));
}

}  // namespace

Tcopyform& TForm1::Copy() const {
  if (!copyform_) throw std::logic_error("Das Transferfenster ist nicht vorhanden.");
  return *copyform_;
}

void TForm1::AddBoth(const std::string& text) {
  const std::string line = MaskPassword(text);
  Memo1.Add(line);
  if (copyform_) copyform_->Memo1.Add(line);
}

std::string TForm1::LookupRequest(int RqType) {
  return FtpRequestName(RqType);
}

uint32_t TForm1::RandomSessionNumber() {
  constexpr uint32_t kRange = 2'000'000'000u;
  constexpr uint32_t kLimit = 2 * kRange;  // below 2^32, so every kept draw is uniform
  for (;;) {
    uint32_t r = 0;
    if (!ReadRandom(&r, sizeof r)) {
      std::random_device rd;
      r = rd();
    }
    if (r < kLimit) return r % kRange;
  }
}

// --- "Verbinden" ----------------------------------------------------------------

void TForm1::ConnectButClick() {
  const TCommandScope command(*this);
  Tcopyform& copy = Copy();
  // 1
  copy.ClearServerView();
  // 2
  const std::string local = InitialLocalDirEdit.Text();
  if (!FolderExists(local) || ::chdir(local.c_str()) != 0)
    dialogs_.MessageBox("Fehler: Der lokale Ordner " + local + " ist nicht vorhanden.", TMsgKind::mkError);
  // 3: a port that is not a number ends the handler here (message box).
  if (SaveProfileCB.Checked()) UpdateProfile();
  // 4
  if (FtpClient1.Connected()) FtpClient1.Quit();
  // 5
  Memo1.Clear();
  copy.Memo1.Clear();
  AddBoth("Connecting to " + HostNameEdit.Text() + " ...");
  // 6
  dialogs_.SetHourglass(true);
  dialogs_.ProcessMessages();
  // 7
  MaskedPassword.assign(PasswordEdit.Text().size(), '?');
  // 8
  FtpClient1.SetBinary(true);
  FtpClient1.HostDirName = InitialDirEdit.Text();
  FtpClient1.HostName = HostNameEdit.Text();
  FtpClient1.Port = PortEdit.Text();
  FtpClient1.UserName = UserNameEdit.Text();
  FtpClient1.PassWord = PasswordEdit.Text();
  // The profile's proxy. SOCKS needs passive mode (a proxy cannot accept the
  // server's data connection); a direct connection keeps the window's PORT mode.
  static constexpr TFtpConnectionType kTypes[] = {ftpDirect, ftpSocks4, ftpSocks4A, ftpSocks5};
  const int socks = SocksTypeCB.ItemIndex();
  FtpClient1.SetConnectionType(socks > 0 && socks < 4 ? kTypes[socks] : ftpDirect);
  if (FtpClient1.ConnectionType() == ftpDirect) FtpClient1.Passive = false;
  FtpClient1.SocksServer = SocksServerEdit.Text();
  FtpClient1.SocksPort = SocksPortEdit.Text();
  FtpClient1.SocksUserCode = SocksUserEdit.Text();
  FtpClient1.SocksPassword = SocksPasswordEdit.Text();
  const int tls = TlsModeCB.ItemIndex();
  FtpClient1.TlsMode = tls > 0 && tls <= ftpTlsImplicit ? static_cast<TFtpTlsMode>(tls) : ftpTlsNone;
  // 9: everything after the login runs in the request-done handler, inside this
  // call. A connect that fails or times out leaves no hourglass behind.
  if (!FtpClient1.Connect()) dialogs_.SetHourglass(false);
}

// --- engine events ------------------------------------------------------------------

std::string TForm1::MaskPassword(std::string text) const {
  const std::string& secret = FtpClient1.PassWord;
  if (secret.empty()) return text;
  const std::string mask(secret.size(), '?');
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size()))
    text.replace(at, secret.size(), mask);
  return text;
}

void TForm1::FtpClient1Display(TSecureCustomFtpCli*, std::string& Msg) {
  // The password never reaches a memo or the log file: any line that carries
  // "PASS " (the command itself, or a server text quoting it) is replaced, and
  // AddBoth and WriteLog mask it wherever else a server repeats it.
  std::string line = Msg.find("PASS ") != std::string::npos ? "> PASS " + MaskedPassword : Msg;
  // Nor does the SOCKS password, whatever line might quote it.
  const std::string& socks = SocksPasswordEdit.Text();
  for (size_t at = socks.empty() ? std::string::npos : line.find(socks); at != std::string::npos;
       at = line.find(socks, at + socks.size()))
    line.replace(at, socks.size(), std::string(socks.size(), '?'));
  AddBoth(line);
  WriteLog(line);
}

void TForm1::FtpClient1SessionConnected(TSecureCustomFtpCli*, uint16_t) {
  AddBoth("Connected");
  const std::string iv = std::to_string(RandomSessionNumber());
  FtpClient1.SessionIv = iv;
  FtpClient2.SessionIv = iv;
}

void TForm1::FtpClient1SessionClosed(TSecureCustomFtpCli*, uint16_t) {
  AddBoth("Disconnected");
}

std::string TForm1::TrustStorePath() const {
  return TFolders::Join(folders_.Config(), TTlsTrustStore::kFileName);
}

void TForm1::FtpClient1TlsVerify(TCustomWSocket*, const TTlsCertInfo& Cert, bool& Accept) {
  Accept = false;
  if (closed_) return;
  TTlsTrustStore store(TrustStorePath());
  if (!store.Load()) {
    AddBoth("! " + store.Error());
    WriteLog(store.Error());
  }
  const std::string key = TTlsTrustStore::Key(FtpClient1.HostName, FtpClient1.Port);
  // The window runs the loop: this window, the engine and the socket may all be
  // gone when it returns, so the answer is used only while this one is alive.
  const std::weak_ptr<void> alive = alive_.Token();
  TDialogs& dialogs = dialogs_;
  bool asked = false;
  const TTlsTrustResult r =
      DecideTlsTrust(store, key, Cert, [&dialogs, &asked](const TCertificatePrompt& prompt) {
        asked = true;
        dialogs.SetHourglass(false);
        return dialogs.CertificateWindow(prompt);
      });
  if (alive.expired() || closed_) return;
  if (asked && r.Accept) dialogs_.SetHourglass(true);
  if (!r.Why.empty()) {
    AddBoth("! " + r.Why);
    WriteLog(r.Why);
  }
  Accept = r.Accept;
}

void TForm1::FtpClient1Progress(TSecureCustomFtpCli*, int64_t Count, bool& Abort) {
  if (!copyform_) return;
  copyform_->SetByteCount(Count);
  // The abort request cuts file transfers; the listing that refreshes the server
  // view after an aborted batch still comes in whole.
  if (copyform_->AbortRequested() && FtpClient1.RequestType() != ftpDirAsync) Abort = true;
}

void TForm1::FtpClient1RequestDone(TSecureCustomFtpCli*, TFtpRequest RqType, uint16_t Error) {
  ++done_count_;
  // 1
  AddBoth("Done (request=" + LookupRequest(RqType) + "  error code=" + std::to_string(Error) + ")");
  // The program is ending: the request was cut on purpose, nothing follows.
  if (closed_) return;
  // 2
  if (Error != 0 && RqType != ftpSecureAsync)
    dialogs_.MessageBox(MaskPassword("Error " + FtpClient1.ErrorMessage()), TMsgKind::mkError);
  if (!copyform_) return;
  // "Schließen" during this request: the window closes the connection once the
  // request's own follow-up (a batch end, the refresh) has run.
  if (copyform_->ClosePending())
    loop_.Post(guard_, [this] {
      if (copyform_) copyform_->FinishClose();
    });

  switch (RqType) {
    case ftpConnectAsync:  // 3
      if (Error != 0) {
        dialogs_.SetHourglass(false);
        return;
      }
      copyform_->Window.SetCaption("Derzeitiger Server :" + HostNameEdit.Text());
      if (seci.Checked())
        FtpClient1.Secure();
      else
        FolderStep();
      return;
    case ftpSecureAsync:  // 4
      if (Error != 0)
        SecureRefused();
      else
        handshake_.Accepted(FtpClient1);
      FolderStep();
      return;
    case ftpCwdAsync:  // 5
    case ftpCDupAsync:
    case ftpRmdAsync:
    case ftpMkdAsync:
      // Inside a folder upload each MKD is followed by the next one; the upload
      // refreshes the view once at its end.
      if (folder_upload_depth_ > 0) return;
      FtpClient1.Pwd();
      return;
    case ftpPwdAsync:  // 6
      dialogs_.SetHourglass(false);
      copyform_->RemoteDirEdit.SetText(FtpClient1.DirResult());
      if (AutoDirCB.Checked())
        ListingStep();
      else
        copyform_->Show();
      return;
    case ftpDirAsync:  // 7
      copyform_->ParseDir();
      copyform_->Show();
      return;
    case ftpPutAsync:  // 8: the running batch goes on
      if (folder_upload_depth_ > 0) return;
      if (TransferLeft <= 0)
        EndUploadBatch();
      else
        PostBatchStep(&TForm1::UploadNext);
      return;
    case ftpGetAsync:
      if (handshake_.Fetching()) return;  // the key block, inside the handshake
      if (ViewPending) {
        // A cut or failed transfer leaves an empty or partial copy: it is not
        // shown, and it goes at once.
        if (Error == 0 && !copyform_->AbortRequested())
          ViewTheFile();
        else if (!copyform_->TempPath().empty() && SafeLocalName(ViewFileName))
          ::unlink((copyform_->TempPath() + ViewFileName).c_str());
        ViewPending = false;
        copyform_->HideByteCounter();
        return;
      }
      if (TransferLeft <= 0)
        EndDownloadBatch();
      else
        PostBatchStep(&TForm1::DownloadNext);
      return;
    case ftpDeleAsync:
      if (TransferLeft <= 0)
        EndDeleteBatch();
      else
        PostBatchStep(&TForm1::RemoteDelete);
      return;
    default:
      return;
  }
}

void TForm1::SecureRefused() {
  handshake_.Refused(FtpClient1);
}

TSecureHandshakeDoors TForm1::SecureDoors() {
  TSecureHandshakeDoors d;
  d.secure_option = [this] { return seci.Checked(); };
  d.protocol_line = [this](const std::string& line) { Memo1.Add(line); };
  d.both_memos = [this](const std::string& line) { AddBoth(line); };
  d.inform = [this](const std::string& text) { dialogs_.MessageBox(text, TMsgKind::mkInformation); };
  d.ask_key = [this](TSecureCustomFtpCli& client) {
    if (keyform_) {
      keyform_->ShowModal(client);
    } else if (auto key = dialogs_.KeyEntry(TKeyform::kLabel)) {
      client.SessionKey = *key;
    }
  };
  d.data_folder = [this] { return folders_.Data(); };
  d.now = [this] { return clock_.Now(); };
  return d;
}

void TForm1::FolderStep() {
  if (!InitialDirEdit.Text().empty())
    FtpClient1.Cwd();
  else
    FtpClient1.Pwd();
}

void TForm1::ListingStep() {
  Tcopyform& copy = Copy();
  if (copy.TempPath().empty()) {
    // No private folder for the listing file: the window shows without one.
    AddBoth(copy.TempError());
    copy.ClearServerView();
    copy.Show();
    return;
  }
  FtpClient1.HostFileName = "";
  FtpClient1.LocalFileName = copy.ListingFile();
  // A listing that fails must not leave the previous one to be shown as current.
  ::unlink(FtpClient1.LocalFileName.c_str());
  if (FtpClient1.Binary()) {
    FtpClient1.SetBinary(false);
    FtpClient1.TypeSet();
  }
  const uint64_t before = done_count_;
  if (!FtpClient1.Dir() && done_count_ == before) copy.Show();
}

}  // namespace talvik
