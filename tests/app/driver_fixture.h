// The main window wired to a transfer window, as the program entry wires them,
// on a sandbox, with helpers for scripted FTP dialogues.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "support/ftp_script_peer.h"
#include "transfer/copy_form.h"

namespace talvik::test {

using Steps = std::vector<TFtpStep>;

// Banner and login of the user "u" with the password "geheim1".
inline Steps LoginSteps(const std::string& reply230 = "230 logged in\r\n") {
  return {Out("220 ready\r\n"), In("USER u"), Out("331 password please\r\n"), In("PASS geheim1"),
          Out(reply230)};
}
inline Steps PwdSteps(const std::string& dir) {
  return {In("PWD"), Out("257 \"" + dir + "\" is the current directory\r\n")};
}
inline Steps TypeSteps(char type) {
  return {In(std::string("TYPE ") + type), Out("200 Type set\r\n")};
}
// PORT and LIST sending the given listing.
inline Steps ListSteps(const std::string& listing) {
  return {InPort(),    Out("200 PORT ok\r\n"),       In("LIST"),
          DataOpen(),  Out("150 Here it comes\r\n"), DataOut(listing),
          DataClose(), Out("226 Listing done\r\n")};
}
// PORT and STOR of one file, read whole.
inline Steps StorSteps(const std::string& name) {
  return {InPort(), Out("200 PORT ok\r\n"), In("STOR " + name), Out("150 Go ahead\r\n"), DataOpen(),
          DataIn(), Out("226 Stored\r\n")};
}
// PORT and RETR of one file with the given content.
inline Steps RetrSteps(const std::string& name, const std::string& content) {
  return {InPort(),    Out("200 PORT ok\r\n"), In("RETR " + name),
          DataOpen(),  Out("150 Sending\r\n"), DataOut(content),
          DataClose(), Out("226 Sent\r\n")};
}

inline const char* kListing =
    "drwxr-xr-x   2 u  g      4096 Jan 01 12:00 sub\r\n"
    "-rw-r--r--   1 u  g         5 Jan 01 12:00 notes\r\n";

class TDriverFixture : public TAppFixture {
 protected:
  void SetUp() override {
    // "Verbinden" makes the local folder the process's current folder; the
    // sandbox goes after the test, so the folder from before comes back then
    // (child processes started later must not inherit a deleted folder).
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) saved_cwd_ = cwd;
    TFolders::MakeFolders(sandbox.File("home"));
    Start();
    folders = std::make_unique<TFolders>(Folders());
    copy = std::make_unique<Tcopyform>(form->FtpClient1, dialogs, *folders);
    copy->FormCreate();
    copy->SetHost(&form->TransferHost());
    form->SetTransferWindow(copy.get());
    copy->filelistbox1.Directory = Home();
    form->SaveProfileCB.SetChecked(false);
    form->seci.SetChecked(false);
    form->HostNameEdit.SetText("127.0.0.1");
    form->UserNameEdit.SetText("u");
    form->PasswordEdit.SetText("geheim1");
    form->InitialLocalDirEdit.SetText(Home());
    form->InitialDirEdit.SetText("");
    form->log.SetChecked(true);
    form->FtpClient1.Timeout = 10;
  }
  void TearDown() override {
    if (form) form->SetTransferWindow(nullptr);
    Stop();
    copy.reset();
    if (!saved_cwd_.empty() && ::chdir(saved_cwd_.c_str()) != 0)
      ADD_FAILURE() << "cannot return to " << saved_cwd_;
  }

  std::string Home() const { return sandbox.File("home"); }

  // Presses "Verbinden" against a peer; the whole nested chain has run when it returns.
  void Connect(const TFtpScriptPeer& peer) {
    form->PortEdit.SetText(peer.PortText());
    form->ConnectButClick();
  }

  // The peer's command list with the variable parts cut: "PORT", "Secu".
  static std::vector<std::string> Commands(const TFtpScriptPeer& peer) {
    std::vector<std::string> out = peer.Commands();
    for (std::string& c : out) {
      if (c.rfind("PORT ", 0) == 0) c = "PORT";
      if (c.rfind("Secu ", 0) == 0) c = "Secu";
    }
    return out;
  }
  // A batch goes on from the loop after its routine returns: runs the loop until
  // the main window is no longer busy.
  void FinishBatch() {
    EXPECT_TRUE(WaitFor(
        loop, [this] { return !form->Busy.Value(); }, 60000))
        << MemoText();
  }
  // Lets the client run on for a moment, to see that it sends nothing more.
  void Settle(int ms = 150) {
    WaitFor(
        loop, [] { return false; }, ms);
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& m : dialogs.messages) out.push_back(m.text);
    return out;
  }
  bool MemoHas(const std::string& line) const {
    const auto& l = form->Memo1.Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  std::string MemoText() const {
    std::string s;
    for (const auto& l : form->Memo1.Lines()) s += l + "\n";
    return s;
  }
  // The names in the server grid's first column, below the header.
  std::vector<std::string> GridNames() const {
    std::vector<std::string> out;
    for (int r = 1; r < copy->StringGrid1.RowCount(); ++r)
      if (!copy->StringGrid1.Cell(0, r).empty()) out.push_back(copy->StringGrid1.Cell(0, r));
    return out;
  }

  std::unique_ptr<TFolders> folders;
  std::unique_ptr<Tcopyform> copy;

 private:
  std::string saved_cwd_;
};

}  // namespace talvik::test
