// Secure mode through the main window's driver: the handshake against the
// cooperating server (key block equal, different, missing, damaged, odd day
// keys), transfers of every size both ways with the server keeping plain files,
// the listing in the grid, the option off, servers without secure mode, and
// hostile replies during the handshake. The key entry window is the scripted one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "app/keyform.h"
#include "driver_fixture.h"
#include "ftp/secure_handshake.h"
#include "ftp/secure_mode.h"
#include "support/ftp_servers.h"
#include "support/secure_ftpd.h"

namespace talvik::test {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// 500 keys, different on every day; variant changes the keys of the other days.
std::vector<std::string> Keys(int variant = 0) {
  std::vector<std::string> k(500);
  for (int i = 0; i < 500; ++i)
    k[static_cast<size_t>(i)] =
        static_cast<char>('a' + (i + variant) % 26) + std::to_string(i * 31 + variant);
  return k;
}

class SecureSession : public TDriverFixture {
 protected:
  void SetUp() override {
    TDriverFixture::SetUp();
    clock.now = std::time(nullptr);  // the server picks its key by its own clock
    today = DayIndex(clock.now);
    keyform = std::make_unique<TKeyform>(dialogs);
    form->SetKeyform(keyform.get());
    form->seci.SetChecked(true);
    form->FtpClient1.Timeout = 60;
  }
  void TearDown() override {
    if (form) form->SetKeyform(nullptr);
    TDriverFixture::TearDown();
  }
  std::string KeyFile() const { return sandbox.File("data") + "/" + kKeyBlockFileName; }
  void WriteKeyFile(const std::string& bytes) {
    TFolders::MakeFolders(sandbox.File("data"));
    sandbox.Write(std::string("data/") + kKeyBlockFileName, bytes);
  }
  void ConnectTo(const TSecureFtpd& server) {
    form->UserNameEdit.SetText(server.User());
    form->PasswordEdit.SetText(server.Password());
    form->PortEdit.SetText(std::to_string(server.Port()));
    form->ConnectButClick();
  }
  // Names in the data folder (the key block and nothing left behind by a fetch).
  std::vector<std::string> DataFolder() const {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(sandbox.File("data").c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != ".." &&
            std::string(e->d_name).find("Log.TXT") == std::string::npos)
          out.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Upload then download a file through the batch routines.
  void RoundTrip(const TSecureFtpd& server, const std::string& name, const std::string& plain) {
    sandbox.Write("home/" + name, plain);
    *form->TransferQueue = {Home() + "/" + name};
    form->UploadAll();
    ASSERT_EQ(Fingerprint(ReadAll(server.RootFile(name))), Fingerprint(plain)) << name << MemoText();
    ::unlink((Home() + "/" + name).c_str());
    TFolders::MakeFolders(Home() + "/down");
    copy->filelistbox1.Directory = Home() + "/down";
    *form->TransferQueue = {name};
    form->DownloadAll();
    copy->filelistbox1.Directory = Home();
    EXPECT_EQ(Fingerprint(sandbox.Read("home/down/" + name)), Fingerprint(plain)) << name << MemoText();
  }

  int today = 0;
  std::unique_ptr<TKeyform> keyform;
};

TEST_F(SecureSession, TransfersOfEverySizeAndTheListing) {
  TSecureFtpd server;
  server.Start(MakeKeyBlock(Keys()));
  WriteKeyFile(MakeKeyBlock(Keys()));
  ConnectTo(server);
  ASSERT_TRUE(form->FtpClient1.Connected()) << MemoText() << server.LogText();
  EXPECT_TRUE(Messages().empty()) << MemoText();
  EXPECT_TRUE(form->FtpClient1.SecureMode);
  EXPECT_TRUE(MemoHas(TSecureHandshake::kEnteredLine));
  EXPECT_EQ(form->FtpClient1.SessionKey, Keys()[static_cast<size_t>(today)]);
  // The enciphered listing was deciphered and parsed into the grid.
  EXPECT_TRUE(Has(GridNames(), kKeyBlockFileName)) << MemoText();

  for (size_t size : {0, 1, 7, 8, 9, 1000000}) {
    SCOPED_TRACE(size);
    RoundTrip(server, "s" + std::to_string(size) + ".bin", RandomBytes(size, static_cast<uint32_t>(size)));
  }
  RoundTrip(server, "gross.bin", RandomBytes(100u << 20, 100));
  EXPECT_TRUE(Messages().empty()) << MemoText();
  // The grid shows the new files after the upload's listing.
  EXPECT_TRUE(Has(GridNames(), "gross.bin"));
  // What went over the wire was never the plain file.
  EXPECT_NE(Fingerprint(ReadAll(server.CaptureDir() + "/s9.bin.wire")),
            Fingerprint(ReadAll(server.RootFile("s9.bin"))));
}

struct TKeyCase {
  const char* name;
  std::vector<std::string> client;  // empty: no key block file
  std::vector<std::string> server;
  size_t client_records;             // records written for the client (500, or 499 for a short block)
  std::optional<std::string> typed;  // the answer in the key entry window
  bool fetched;                      // the server's block replaces the client's
  bool damaged;                      // the message box about the key files
  std::string session_key;           // SessionKey after the handshake
};

std::vector<std::string> WithToday(std::vector<std::string> keys, int today, std::string key) {
  keys[static_cast<size_t>(today)] = std::move(key);
  return keys;
}

TEST_F(SecureSession, KeyBlockCases) {
  const std::string day = Keys()[static_cast<size_t>(today)];
  const std::string long_key(120, 'L');
  // "different": the server's block changes other days only, so the day key of
  // the client's old block still deciphers the fetched one.
  std::vector<std::string> changed = Keys(7);
  changed[static_cast<size_t>(today)] = day;
  TKeyTable a, b;
  ASSERT_TRUE(a.LoadBytes(MakeKeyBlock(Keys())) && b.LoadBytes(MakeKeyBlock(changed)));
  ASSERT_NE(a.Checksum(), b.Checksum());
  const TKeyCase cases[] = {
      {"checksum equal", Keys(), Keys(), 500, std::nullopt, false, false, day},
      {"checksum different", Keys(), changed, 500, std::nullopt, true, false, day},
      {"block missing, key typed", {}, Keys(), 0, day, true, false, day},
      {"block of 499 records", Keys(), Keys(), 499, std::nullopt, false, true, "morvang"},
      {"record of length 0 as day key", WithToday(Keys(), today, ""), WithToday(Keys(), today, ""), 500,
       std::nullopt, false, false, ""},
      {"day key longer than 56", WithToday(Keys(), today, long_key), WithToday(Keys(), today, long_key), 500,
       std::nullopt, false, false, long_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    form->FtpClient1.SessionKey = "morvang";
    dialogs.messages.clear();
    dialogs.key_prompts.clear();
    ::unlink(KeyFile().c_str());
    const std::string server_block = MakeKeyBlock(c.server);
    TSecureFtpd server;
    server.Start(server_block);
    std::string client_block;
    if (!c.client.empty()) {
      client_block = MakeKeyBlock(c.client).substr(0, c.client_records * kKeyRecordSize);
      WriteKeyFile(client_block);
      ::chmod(KeyFile().c_str(), 0600);
    }
    if (c.typed) dialogs.AnswerKey(c.typed);
    ConnectTo(server);
    ASSERT_TRUE(form->FtpClient1.Connected()) << MemoText();
    EXPECT_EQ(form->FtpClient1.SessionKey, c.session_key);
    EXPECT_EQ(dialogs.key_prompts.size(), c.typed ? 1u : 0u);
    EXPECT_EQ(MemoHas(TSecureHandshake::kFetchLine), c.fetched) << MemoText();
    EXPECT_EQ(MemoHas(TSecureHandshake::kNewBlockLine), c.fetched && !c.client.empty());
    if (c.fetched) {
      EXPECT_TRUE(ReadAll(KeyFile()) == server_block) << MemoText();
      struct stat st {};
      ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The fetch did not disturb the transfer window's copy of the memo.
      EXPECT_NE(
          std::find(copy->Memo1.Lines().begin(), copy->Memo1.Lines().end(), TSecureHandshake::kFetchLine),
          copy->Memo1.Lines().end());
    } else if (c.damaged) {
      EXPECT_EQ(::access(KeyFile().c_str(), F_OK), -1) << "a damaged block is deleted";
      // The session goes on with the old key, which does not fit the server's:
      // the listing cannot be deciphered, and says so. (With a wrong key the last
      // block still ends in a valid padding byte about one time in 32, so the
      // listing is then taken as garbage instead: the second box may not come.)
      ASSERT_GE(Messages().size(), 1u) << MemoText();
      ASSERT_LE(Messages().size(), 2u) << MemoText();
      EXPECT_EQ(Messages()[0], TSecureHandshake::kKeyFileErrorText);
      if (Messages().size() == 2) {
        EXPECT_EQ(Messages()[1].rfind("Error 426 Unable to decipher ", 0), 0u) << Messages()[1];
      }
    } else {
      EXPECT_TRUE(ReadAll(KeyFile()) == client_block) << "the block stays untouched";
    }
    if (!c.damaged) {
      EXPECT_TRUE(Messages().empty()) << MemoText();
    }
    EXPECT_EQ(DataFolder(),
              c.damaged ? std::vector<std::string>{} : std::vector<std::string>{kKeyBlockFileName});
    EXPECT_TRUE(form->FtpClient1.Connected());
    if (!c.damaged) {
      // The session went on to the listing; a transfer works with the key of the day.
      EXPECT_TRUE(Has(GridNames(), kKeyBlockFileName)) << MemoText();
      RoundTrip(server, "t.bin", RandomBytes(1001, 5));
    }
    if (form->FtpClient1.Connected()) form->FtpClient1.Quit();
  }
}

TEST_F(SecureSession, OptionOffSendsNoSecuButSecureModeStaysOn) {
  form->seci.SetChecked(false);
  form->FtpClient1.SecureMode = true;  // left on by an earlier session
  form->FtpClient1.SessionKey = "alt";
  form->AutoDirCB.SetChecked(false);
  TFtpScriptPeer peer(
      Concat(Concat(LoginSteps(), PwdSteps("/")), Concat(TypeSteps('I'), StorSteps("a.bin"))));
  Connect(peer);
  sandbox.Write("home/a.bin", RandomBytes(3000, 1));
  *form->TransferQueue = {Home() + "/a.bin"};
  form->UploadAll();
  EXPECT_EQ(Commands(peer),
            (std::vector<std::string>{"USER u", "PASS geheim1", "PWD", "TYPE I", "PORT", "STOR a.bin"}))
      << MemoText();
  const std::string iv = form->FtpClient1.SessionIv;
  TBlowfish bf;
  InitSecureCipher(bf, iv, "alt");
  std::string plain = RandomBytes(3000, 1);
  std::string want = plain + std::string(8, '\x08');
  bf.EncryptData(reinterpret_cast<uint8_t*>(want.data()), want.size());
  EXPECT_TRUE(peer.DataReceived() == want) << "the upload went out enciphered";
  EXPECT_TRUE(form->FtpClient1.SecureMode);
}

class SecureRefusedByServer : public SecureSession, public ::testing::WithParamInterface<TFtpServerKind> {};

TEST_P(SecureRefusedByServer, RefusalBoxThenAPlainSession) {
  TFtpServer server(GetParam());
  server.Start();
  form->FtpClient1.SecureMode = true;
  form->UserNameEdit.SetText(server.User());
  form->PasswordEdit.SetText(server.Password());
  form->PortEdit.SetText(std::to_string(server.Port()));
  form->ConnectButClick();
  ASSERT_TRUE(form->FtpClient1.Connected()) << MemoText();
  ASSERT_EQ(Messages(), std::vector<std::string>{TSecureHandshake::kRefusedText});
  EXPECT_FALSE(form->FtpClient1.SecureMode);
  EXPECT_TRUE(MemoHas("Done (request=unknown  error code=500)")) << MemoText();
  dialogs.messages.clear();
  const std::string plain = RandomBytes(70001, 3);
  sandbox.Write("home/p.bin", plain);
  *form->TransferQueue = {Home() + "/p.bin"};
  form->UploadAll();
  EXPECT_EQ(Fingerprint(server.ReadFile("p.bin")), Fingerprint(plain)) << MemoText();
  TFolders::MakeFolders(Home() + "/down");
  copy->filelistbox1.Directory = Home() + "/down";
  *form->TransferQueue = {"p.bin"};
  form->DownloadAll();
  EXPECT_EQ(Fingerprint(sandbox.Read("home/down/p.bin")), Fingerprint(plain)) << MemoText();
  EXPECT_TRUE(Messages().empty()) << MemoText();
}

INSTANTIATE_TEST_SUITE_P(Servers, SecureRefusedByServer,
                         ::testing::Values(TFtpServerKind::Pyftpdlib, TFtpServerKind::Vsftpd),
                         [](const auto& p) { return std::string(FtpServerName(p.param)); });

// Hostile or broken answers while the key block is checked and fetched: the old
// block stays intact, nothing is left behind, the program goes on.
struct THostileCase {
  const char* name;
  std::string secu_reply;
  Steps fetch;  // the peer's part of the fetch (after "Aktueller Schlüsselblock ...")
  bool session_goes_on;
};

Steps RetrKeyBlock(const Steps& tail) {
  return Concat({InPort(), Out("200 PORT ok\r\n"), In(std::string("RETR ") + kKeyBlockFileName)}, tail);
}

TEST_F(SecureSession, HostileHandshakeKeepsTheOldBlock) {
  const std::string block = MakeKeyBlock(Keys());
  const THostileCase cases[] = {
      {"huge checksum, ciphertext of 7 bytes", "200 ok #" + std::string(3000, '9') + "\r\n",
       RetrKeyBlock({DataOpen(), Out("150 go\r\n"), DataOut("1234567"), DataClose(), Out("226 done\r\n")}),
       true},
      {"non-numeric checksum, no such file", "200 ok #abc\r\n", RetrKeyBlock({Out("550 no file\r\n")}), true},
      {"no #, a short block", "200 ok\r\n",
       RetrKeyBlock({DataOpen(), Out("150 go\r\n"), DataOut(std::string(4096, 'x')), DataClose(),
                     Out("226 done\r\n")}),
       true},
      {"server closes during the fetch", "200 ok #1\r\n",
       RetrKeyBlock({DataOpen(), Out("150 go\r\n"), DataOut(std::string(1000, 'x')), DataClose(), Hangup()}),
       false},
  };
  form->AutoDirCB.SetChecked(false);
  form->FtpClient1.Timeout = 15;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.messages.clear();
    WriteKeyFile(block);
    Steps steps = Concat(LoginSteps(), {InPrefix("Secu "), Out(c.secu_reply)});
    steps = Concat(steps, c.fetch);
    if (c.session_goes_on) steps = Concat(Concat(steps, PwdSteps("/")), {In("QUIT"), Out("221 bye\r\n")});
    TFtpScriptPeer peer(steps);
    Connect(peer);
    EXPECT_TRUE(peer.Errors().empty()) << peer.Errors() << MemoText();
    EXPECT_TRUE(ReadAll(KeyFile()) == block) << "the old key block stays";
    EXPECT_EQ(DataFolder(), std::vector<std::string>{kKeyBlockFileName});
    EXPECT_TRUE(MemoHas(TSecureHandshake::kFetchFailedLine)) << MemoText();
    if (c.session_goes_on) {
      EXPECT_EQ(copy->RemoteDirEdit.Text(), "/") << MemoText();
      EXPECT_TRUE(copy->Window.Showing());
    }
    if (form->FtpClient1.Connected()) form->FtpClient1.Quit();
  }
}

// A key block that is no plain file: folder (kept), symbolic link and FIFO
// (removed, the link's target untouched), each with the message box; a 2 GB
// block is read from its first 500 records.
TEST_F(SecureSession, KeyBlockThatIsNoPlainFile) {
  form->AutoDirCB.SetChecked(false);
  const std::string block = MakeKeyBlock(Keys());
  TKeyTable t;
  ASSERT_TRUE(t.LoadBytes(block));
  enum TWhat { kFolder, kLink, kFifo, kHuge };
  for (TWhat what : {kFolder, kLink, kFifo, kHuge}) {
    SCOPED_TRACE(static_cast<int>(what));
    dialogs.messages.clear();
    form->FtpClient1.SessionKey = "morvang";
    TFolders::MakeFolders(sandbox.File("data"));
    ::unlink(KeyFile().c_str());
    ::rmdir(KeyFile().c_str());
    sandbox.Write("target", block);
    if (what == kFolder) ::mkdir(KeyFile().c_str(), 0700);
    if (what == kLink) {
      ASSERT_EQ(::symlink(sandbox.File("target").c_str(), KeyFile().c_str()), 0);
    }
    if (what == kFifo) {
      ASSERT_EQ(::mkfifo(KeyFile().c_str(), 0600), 0);
    }
    if (what == kHuge) {
      WriteKeyFile(block);
      ASSERT_EQ(::truncate(KeyFile().c_str(), 2LL << 30), 0);
    }
    TFtpScriptPeer peer(
        Concat(Concat(LoginSteps(), {InPrefix("Secu "), Out("200 ok #" + t.Checksum() + "\r\n")}),
               Concat(PwdSteps("/"), {In("QUIT"), Out("221 bye\r\n")})));
    Connect(peer);
    EXPECT_TRUE(peer.Errors().empty()) << peer.Errors() << MemoText();
    EXPECT_EQ(copy->RemoteDirEdit.Text(), "/");
    struct stat st {};
    if (what == kHuge) {
      EXPECT_TRUE(Messages().empty());
      EXPECT_EQ(form->FtpClient1.SessionKey, Keys()[static_cast<size_t>(today)]);
      ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 2LL << 30);
      ::unlink(KeyFile().c_str());
    } else {
      EXPECT_EQ(Messages(), std::vector<std::string>{TSecureHandshake::kKeyFileErrorText});
      EXPECT_EQ(form->FtpClient1.SessionKey, "morvang");
      EXPECT_EQ(::lstat(KeyFile().c_str(), &st) == 0, what == kFolder);
      EXPECT_TRUE(sandbox.Read("target") == block);
    }
    ::rmdir(KeyFile().c_str());
    if (form->FtpClient1.Connected()) form->FtpClient1.Quit();
  }
}

TEST(Keyform, OkStoresTheTextAndClosingLeavesTheKey) {
  TScriptedDialogs dialogs;
  TEventLoop loop;
  TSecureFtpClient client(loop);
  TKeyform f(dialogs);
  EXPECT_EQ(f.Window.Caption(), "Geben Sie den heute gültigen Schlüssel ein:");
  EXPECT_EQ(f.Label1.Caption(), "Schlüssel des Tages / Key of the day:");
  EXPECT_EQ(f.Button1.Caption(), "OK...");
  // A view's modal loop: the person types and presses "OK...".
  f.RunModal = [&] {
    EXPECT_TRUE(f.Window.Showing());
    f.Edit1.SetText("  Tag 1  ");
    f.Button1Click();
  };
  f.ShowModal(client);
  EXPECT_EQ(client.SessionKey, "  Tag 1  ");
  EXPECT_FALSE(f.Window.Showing());
  EXPECT_EQ(f.Edit1.Text(), "");
  // Typed, then closed by the frame: the key stays.
  f.RunModal = [&] {
    f.Edit1.SetText("anders");
    f.CloseClick();
  };
  f.ShowModal(client);
  EXPECT_EQ(client.SessionKey, "  Tag 1  ");
  // Without a view the person interface asks; a cancel leaves the key.
  f.RunModal = nullptr;
  dialogs.AnswerKey(std::nullopt);
  f.ShowModal(client);
  EXPECT_EQ(client.SessionKey, "  Tag 1  ");
  dialogs.AnswerKey("drei");
  f.ShowModal(client);
  EXPECT_EQ(client.SessionKey, "drei");
  EXPECT_FALSE(f.Window.Showing());
}

}  // namespace
}  // namespace talvik::test
