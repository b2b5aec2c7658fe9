// libFuzzer target: the FTP client engine against a scripted server whose
// replies come from the input. The first byte picks the client's options, the
// next bytes the requests to run after the login (one byte each, up to the
// first "@@" cut: the ops field); the rest are the server's chunks (see
// TScriptPeer: "@@" between replies, "D:" for the next data connection,
// "{pasv}" for the data listener's address).
//
// Checked: no sanitizer report, every request ends once (never twice) with a
// result, the engine is ready again afterwards and no exception escapes into
// the loop. Downloaded listings go through the listing parser as well.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ftp/ftp_client.h"
#include "fuzz/fuzz_support.h"
#include "platform/string_grid.h"
#include "transfer/listing_parser.h"

namespace {

using namespace talvik;

constexpr size_t kMaxOps = 8;
constexpr size_t kMaxChunks = 48;

// Ends the run when a request never ends after the server has gone.
constexpr int64_t kRequestBudgetMs = 2000;

void RunOp(TSecureCustomFtpCli& c, uint8_t op, const std::string& dir) {
  switch (op % 20) {
    case 0:
      c.PwdAsync();
      break;
    case 1:
      c.HostDirName = "/pub";
      c.CwdAsync();
      break;
    case 2:
      c.LocalFileName = dir + "/ftpdir.txt";
      c.HostFileName = "";
      c.DirAsync();
      break;
    case 3:
      c.LocalFileName = dir + "/ftpdir.txt";
      c.HostFileName = "";
      c.LsAsync();
      break;
    case 4:
      c.HostFileName = "a.bin";
      c.LocalFileName = dir + "/get.bin";
      c.GetAsync();
      break;
    case 5:
      c.HostFileName = "up.bin";
      c.LocalFileName = dir + "/put.bin";
      c.PutAsync();
      break;
    case 6:
      c.HostFileName = "new";
      c.MkdAsync();
      break;
    case 7:
      c.HostFileName = "old";
      c.DeleAsync();
      break;
    case 8:
      c.HostFileName = "a.bin";
      c.SizeAsync();
      break;
    case 9:
      c.SystAsync();
      break;
    case 10:
      c.HostFileName = "a";
      c.LocalFileName = "b";
      c.RenameAsync();
      break;
    case 11:
      c.SetBinary(!c.Binary());
      c.TypeSetAsync();
      break;
    case 12:
      c.QuitAsync();
      break;
    case 13:
      c.Abort();
      break;
    case 14:
      c.HostFileName = "a.bin";
      c.LocalFileName = dir + "/get.bin";
      c.ResumeAt = 3;
      c.RestGetAsync();
      break;
    case 15:
      c.HostFileName = "up.bin";
      c.LocalFileName = dir + "/put.bin";
      c.AppendAsync();
      break;
    case 16:
      c.LocalFileName = "NOOP";
      c.QuoteAsync();
      break;
    case 17:
      c.CDupAsync();
      break;
    case 18:
      c.HostFileName = "gone";
      c.RmdAsync();
      break;
    default:
      c.SecureAsync();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteFile(fuzz::TempDir() + "/put.bin", "upload contents\r\nline two\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string_view in(reinterpret_cast<const char*>(Data), Size);
  const fuzz::TOpsInput head = fuzz::TakeOps(in, kMaxOps);
  const uint8_t flags = head.flags;
  const std::string_view ops = head.ops;
  const std::string& dir = fuzz::TempDir();

  TEventLoop loop;
  fuzz::TScriptPeer peer(loop, fuzz::Chunks(in, kMaxChunks));
  {
    TSecureCustomFtpCli c(loop);
    c.HostName = "127.0.0.1";
    c.Port = std::to_string(peer.Port());
    c.UserName = "user";
    c.PassWord = "secret";
    c.Passive = true;  // the scripted server offers passive data connections only
    c.SetBinary(flags & 1);
    c.SecureMode = flags & 2;
    c.Options = (flags & 4) ? TFtpOptions{0} : TFtpOptions{ftpAcceptLF};
    c.MaxListingSize = 4096;
    int done = 0;
    int refused = 0;
    c.OnRequestDone = [&](TSecureCustomFtpCli*, TFtpRequest, uint16_t) { ++done; };
    c.OnError = [&](TSecureCustomFtpCli*, std::string&) { ++refused; };
    // TALVIK_FUZZ_TRACE=1 shows the dialogue (for looking at a finding).
    if (std::getenv("TALVIK_FUZZ_TRACE")) {
      c.OnDisplay = [](TSecureCustomFtpCli*, std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); };
      c.OnRequestDone = [&](TSecureCustomFtpCli*, TFtpRequest r, uint16_t e) {
        std::fprintf(stderr, "done %s %u %s\n", FtpRequestName(r).c_str(), e, c.LastResponse().c_str());
        ++done;
      };
    }

    auto run = [&](auto start) {
      const int before = done;
      const int refused_before = refused;
      start();
      if (refused != refused_before) return;  // the calling rule refused it: no request
      if (!fuzz::PumpUntil(
              loop, peer, [&] { return done != before; }, kRequestBudgetMs))
        __builtin_trap();
      if (done != before + 1) __builtin_trap();
      // Nothing may come after the end of a request.
      loop.ProcessReady();
      if (done != before + 1) __builtin_trap();
    };

    run([&] { c.ConnectAsync(); });
    for (char op : ops) {
      if (static_cast<uint8_t>(op) % 20 == 13) {
        // Abort cuts a running request; between requests it ends none.
        const int before = done;
        c.Abort();
        for (int i = 0; i < 3; ++i) loop.Pump(0);
        if (done != before) __builtin_trap();
        continue;
      }
      run([&] { RunOp(c, static_cast<uint8_t>(op), dir); });
      if (static_cast<uint8_t>(op) % 20 == 2 && c.StatusCode() == 226) {
        TStringGrid grid;
        SetupListingGrid(grid);
        std::vector<std::string> dirs;
        ParseDir(dir + "/ftpdir.txt", "/pub", grid, dirs);
      }
    }
    if (c.State() != ftpReady && c.State() != ftpNotConnected) __builtin_trap();
  }
  if (loop.UncaughtExceptions() != 0) __builtin_trap();
  std::error_code ec;
  std::filesystem::remove(dir + "/get.bin", ec);
  std::filesystem::remove(dir + "/ftpdir.txt", ec);
  return 0;
}
