// The main window's driver and batch operations end to end against pyftpdlib on
// loopback: connect (the server refuses secure mode), list, change folder and
// back, make and remove a folder, upload a folder tree, download three files,
// delete them on the server and locally.
#include <sys/stat.h>

#include "driver_fixture.h"
#include "support/ftp_servers.h"

namespace talvik::test {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

using TDriverInterop = TDriverFixture;

TEST_F(TDriverInterop, FullSessionAgainstPyftpdlib) {
  TFtpServer server(TFtpServerKind::Pyftpdlib);
  server.Start();
  server.PutFile("readme.txt", "read me\n");
  form->HostNameEdit.SetText("127.0.0.1");
  form->UserNameEdit.SetText(server.User());
  form->PasswordEdit.SetText(server.Password());
  form->PortEdit.SetText(std::to_string(server.Port()));
  form->seci.SetChecked(true);
  form->ForceLowerCB.SetChecked(false);

  // Connect: the refusal of "Secu" is the only box; the listing is shown.
  form->ConnectButClick();
  ASSERT_TRUE(form->FtpClient1.Connected()) << MemoText();
  ASSERT_EQ(Messages().size(), 1u) << MemoText();
  EXPECT_EQ(Messages()[0].rfind("Der Securemode wird vom FTP Server nicht unterstützt.", 0), 0u);
  dialogs.messages.clear();
  EXPECT_TRUE(copy->Window.Showing());
  EXPECT_EQ(copy->RemoteDirEdit.Text(), "/");
  EXPECT_TRUE(Has(GridNames(), "readme.txt"));

  // Make a folder, change into it and back up, remove it.
  form->FtpClient1.HostFileName = "neu";
  form->FtpClient1.Mkd();
  EXPECT_TRUE(Has(GridNames(), "neu"));
  form->FtpClient1.HostDirName = "neu";
  form->FtpClient1.Cwd();
  EXPECT_EQ(copy->RemoteDirEdit.Text(), "/neu");
  EXPECT_FALSE(Has(GridNames(), "readme.txt"));
  form->FtpClient1.CDup();
  EXPECT_EQ(copy->RemoteDirEdit.Text(), "/");
  form->FtpClient1.HostFileName = "neu";
  form->FtpClient1.Rmd();
  EXPECT_FALSE(Has(GridNames(), "neu"));
  EXPECT_FALSE(Exists(server.Root() + "/neu"));
  EXPECT_TRUE(Messages().empty()) << MemoText();

  // Upload a folder tree; every byte arrives, dot-files stay behind.
  const std::string big = RandomBytes(700000, 11);
  const std::string crlf = std::string("line one\r\nline two\r\n") + RandomBytes(5000, 12);
  TFolders::MakeFolders(Home() + "/baum/ast/zweig");
  sandbox.Write("home/baum/gross.bin", big);
  sandbox.Write("home/baum/ast/text.bin", crlf);
  sandbox.Write("home/baum/ast/zweig/leer.bin", "");
  sandbox.Write("home/baum/.versteckt", "x");
  form->ForceLowerCB.SetChecked(true);
  form->UploadFolder(Home() + "/baum");
  EXPECT_TRUE(Messages().empty()) << MemoText();
  EXPECT_EQ(Fingerprint(server.ReadFile("baum/gross.bin")), Fingerprint(big)) << "binary bytes altered";
  EXPECT_EQ(Fingerprint(server.ReadFile("baum/ast/text.bin")), Fingerprint(crlf)) << "line ends altered";
  EXPECT_TRUE(Exists(server.Root() + "/baum/ast/zweig/leer.bin"));
  EXPECT_FALSE(Exists(server.Root() + "/baum/.versteckt"));
  EXPECT_TRUE(Has(GridNames(), "baum"));

  // Download three files into the local folder.
  const std::string d1 = RandomBytes(100000, 21), d2 = "zwei\r\n", d3 = RandomBytes(3, 23);
  server.PutFile("d1.bin", d1);
  server.PutFile("d2.txt", d2);
  server.PutFile("d3.bin", d3);
  TFolders::MakeFolders(Home() + "/down");
  copy->filelistbox1.Directory = Home() + "/down";
  *form->TransferQueue = {"d1.bin", "d2.txt", "d3.bin"};
  copy->ShowByteCounter();
  form->DownloadAll();
  FinishBatch();
  EXPECT_TRUE(Messages().empty()) << MemoText();
  EXPECT_EQ(Fingerprint(sandbox.Read("home/down/d1.bin")), Fingerprint(d1));
  EXPECT_EQ(sandbox.Read("home/down/d2.txt"), d2);
  EXPECT_EQ(sandbox.Read("home/down/d3.bin"), d3);
  EXPECT_FALSE(copy->Label8.Visible());

  // Delete them on the server; the listing follows.
  *form->TransferQueue = {"d1.bin", "d2.txt", "d3.bin"};
  form->TransferLeft = 3;
  form->RemoteDelete();
  FinishBatch();
  EXPECT_TRUE(Messages().empty()) << MemoText();
  for (const char* n : {"d1.bin", "d2.txt", "d3.bin"}) {
    EXPECT_FALSE(Exists(server.Root() + "/" + n)) << n;
    EXPECT_FALSE(Has(GridNames(), n)) << n;
  }
  EXPECT_TRUE(Has(GridNames(), "readme.txt"));

  // And locally.
  *form->TransferQueue = {Home() + "/down/d1.bin", Home() + "/down/d2.txt", Home() + "/down/d3.bin"};
  form->TransferLeft = 3;
  form->LocalDelete();
  for (const char* n : {"d1.bin", "d2.txt", "d3.bin"}) EXPECT_FALSE(Exists(Home() + "/down/" + n)) << n;

  // Nothing of the password in the trace.
  for (const auto& l : form->Memo1.Lines()) EXPECT_EQ(l.find(server.Password()), std::string::npos) << l;
}

}  // namespace
}  // namespace talvik::test
