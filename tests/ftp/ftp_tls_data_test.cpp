// FTP over TLS through the whole engine against a scripted server that speaks
// TLS on the control connection and breaks it on the data connection: garbage
// instead of a server hello, a close during the handshake, no answer at all, a
// handshake with another certificate; besides the data connections that must
// work (a fresh session with the same certificate, a resumed one). RETR, LIST
// and STOR, passive and active. Also a certificate chain of 100 through the
// login and a renegotiation request in the middle of a transfer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "ftp/ftp_client.h"
#include "support/ftp_script_peer.h"
#include "support/test_util.h"
#include "support/tls_peer.h"

namespace talvik {
namespace {

using namespace test;
using Steps = std::vector<TFtpStep>;

const Steps kTlsLogin = {Out("220 hi\r\n"), In("AUTH TLS"),    Out("234 go ahead\r\n"),
                         TlsAccept(),       In("PBSZ 0"),      Out("200 ok\r\n"),
                         In("PROT P"),      Out("200 ok\r\n"), In("USER u"),
                         Out("331 pw\r\n"), In("PASS p"),      Out("230 in\r\n")};
// What a client must never send or store: file contents in clear text.
const std::string kUpload = "CLEAR-TEXT-MARKER " + std::string(3000, 'u') + " END";
const std::string kPlain = "PLAIN-FILE-CONTENTS\r\n";

enum class TRq { Retr, List, Stor };
enum class TData { Resumed, FreshSession, Garbage, CloseInHandshake, NoAnswer, OtherCertificate };

const char* RqName(TRq r) {
  return r == TRq::Retr ? "Retr" : r == TRq::List ? "List" : "Stor";
}
const char* DataName(TData d) {
  switch (d) {
    case TData::Resumed:
      return "Resumed";
    case TData::FreshSession:
      return "FreshSession";
    case TData::Garbage:
      return "Garbage";
    case TData::CloseInHandshake:
      return "CloseInHandshake";
    case TData::NoAnswer:
      return "NoAnswer";
    case TData::OtherCertificate:
      return "OtherCertificate";
  }
  return "";
}

struct TCase {
  TRq rq;
  TData data;
  bool passive;
};

class FtpTlsDataConnection : public ::testing::TestWithParam<TCase> {
 protected:
  // The server's side of one transfer after the command, data connection open:
  // the client must not speak on it before the 150, then the case's TLS.
  static Steps Transfer(const TCase& c) {
    const bool up = c.rq == TRq::Stor;
    Steps s = {DataOpen(), DataQuiet(200), Out("150 go\r\n")};
    switch (c.data) {
      case TData::Resumed:
      case TData::FreshSession:
        s.push_back(DataTlsAccept(c.data == TData::Resumed ? "" : "fresh"));
        if (up) {
          s.push_back(DataIn());
        } else {
          s.push_back(DataOut(kPlain));
          s.push_back(DataClose());
        }
        s.push_back(Out("226 done\r\n"));
        break;
      case TData::Garbage:
        // Plain bytes where the server hello belongs; the server hears the
        // client give up before it answers.
        s.push_back(DataInSome(3000));
        s.push_back(DataOut(kPlain + kPlain));
        s.push_back(DataIn());
        s.push_back(Out("426 TLS negotiation failed\r\n"));
        break;
      case TData::CloseInHandshake:
        s.push_back(DataInSome(3000));
        s.push_back(DataClose());
        s.push_back(Out("426 data connection closed\r\n"));
        break;
      case TData::NoAnswer:
        // Neither the data connection nor the control connection answers.
        s.push_back(Silence(8000));
        return s;
      case TData::OtherCertificate:
        // The handshake succeeds for the server; the client leaves, and a
        // careless server reports success.
        s.push_back(DataTlsAccept("other"));
        s.push_back(DataIn());
        s.push_back(Out("226 transfer complete\r\n"));
        break;
    }
    // The session goes on: the next command gets its own reply.
    s.push_back(In("PWD"));
    s.push_back(Out("257 \"/\" is the current folder\r\n"));
    return s;
  }

  TEventLoop loop;
  TSandbox box;
  TTestPki pki{box};
  std::string trace;
};

TEST_P(FtpTlsDataConnection, FailsClearlyWithoutClearTextOrHang) {
  const TCase c = GetParam();
  const TTestCert cert = pki.Server("srv");
  const TTestCert other = pki.Server("other");  // verifies as well, for the same host
  const bool up = c.rq == TRq::Stor;
  const std::string cmd = c.rq == TRq::Retr ? "RETR f" : c.rq == TRq::List ? "LIST" : "STOR up.bin";
  Steps script = kTlsLogin;
  if (c.passive)
    script = Concat(script, {In("PASV"), Out("227 Entering Passive Mode ({pasv})\r\n"), In(cmd)});
  else
    script = Concat(script, {InPort(), Out("200 ok\r\n"), In(cmd)});
  script = Concat(script, Transfer(c));
  TFtpScriptPeer peer(script, 10000, TFtpPeerTls{cert.CertFile, cert.KeyFile, other.CertFile, other.KeyFile});

  TSecureFtpClient cli(loop);
  cli.HostName = "localhost";
  cli.Port = peer.PortText();
  cli.UserName = "u";
  cli.PassWord = "p";
  cli.Timeout = 3;
  cli.Passive = c.passive;
  cli.TlsMode = ftpTlsRequired;
  cli.TlsContext = std::make_shared<TTlsContext>(pki.CaFile());
  cli.OnDisplay = [this](TSecureCustomFtpCli*, std::string& m) { trace += m + "\n"; };
  ASSERT_TRUE(cli.Connect()) << cli.ErrorMessage() << "\n" << trace << peer.Errors();
  ASSERT_TRUE(cli.TlsActive());
  ASSERT_TRUE(cli.DataTlsActive());

  // An active download replaces a file that exists; a passive one makes a new one.
  const std::string local = box.File(up ? "up.bin" : c.passive ? "new.txt" : "existing.txt");
  if (up) box.Write("up.bin", kUpload);
  if (!up && !c.passive) box.Write("existing.txt", "keep me");
  cli.LocalFileName = local;
  cli.HostFileName = c.rq == TRq::List ? "" : up ? "up.bin" : "f";
  const bool ok = c.rq == TRq::Retr ? cli.Get() : c.rq == TRq::List ? cli.Dir() : cli.Put();
  const std::string why = cli.ErrorMessage() + "\n" + trace + "\npeer: " + peer.Errors();

  const bool works = c.data == TData::Resumed || c.data == TData::FreshSession;
  struct stat st {};
  if (works) {
    EXPECT_TRUE(ok) << why;
    if (up) {
      EXPECT_EQ(peer.DataReceived(), kUpload);
    } else {
      EXPECT_EQ(box.Read(c.passive ? "new.txt" : "existing.txt"), kPlain);
    }
    EXPECT_EQ(peer.DataResumed(), c.data == TData::Resumed ? 1 : 0);
  } else {
    EXPECT_FALSE(ok) << why;
    EXPECT_NE(cli.RequestResult(), 0);
    // Nothing of the file crossed in clear text, nothing plain was stored.
    EXPECT_EQ(peer.DataReceived().find("CLEAR-TEXT-MARKER"), std::string::npos);
    if (!up && c.passive) {
      EXPECT_NE(::stat(local.c_str(), &st), 0) << "the download left a file it created";
    }
    if (!up && !c.passive) {
      EXPECT_EQ(box.Read("existing.txt"), "keep me");
    }
    EXPECT_EQ(trace.find("! Data connection TLS:"), std::string::npos) << why;
  }
  switch (c.data) {
    case TData::Garbage:
      EXPECT_NE(cli.ErrorMessage().find("426 TLS on the data connection failed: TLS handshake failed"),
                std::string::npos)
          << why;
      break;
    case TData::OtherCertificate:
      EXPECT_NE(cli.ErrorMessage().find("426 TLS on the data connection failed: the server showed another "
                                        "certificate"),
                std::string::npos)
          << why;
      EXPECT_EQ(cli.RequestResult(), 426);
      break;
    case TData::CloseInHandshake:
      // The server's reply and the client's own finding race; either names the failure.
      EXPECT_TRUE(cli.ErrorMessage().find("TLS on the data connection failed") != std::string::npos ||
                  cli.ErrorMessage() == "426 data connection closed")
          << why;
      break;
    case TData::NoAnswer:
      EXPECT_EQ(cli.ErrorMessage(), "426 Timeout") << why;
      break;
    default:
      break;
  }
  if (c.data == TData::NoAnswer) {
    // The time-out closed the session; the reason is shown.
    EXPECT_FALSE(cli.Connected());
    EXPECT_NE(trace.find("! Aborting"), std::string::npos) << why;
  } else {
    EXPECT_TRUE(cli.Pwd()) << cli.ErrorMessage() << "\n" << trace << peer.Errors();
    EXPECT_EQ(cli.LastResponse(), "257 \"/\" is the current folder");
    EXPECT_EQ(peer.Errors(), "") << trace;
  }
}

std::vector<TCase> AllCases() {
  std::vector<TCase> out;
  for (TRq rq : {TRq::Retr, TRq::List, TRq::Stor})
    for (TData d : {TData::Resumed, TData::FreshSession, TData::Garbage, TData::CloseInHandshake,
                    TData::NoAnswer, TData::OtherCertificate})
      for (bool passive : {true, false}) out.push_back({rq, d, passive});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, FtpTlsDataConnection, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<TCase>& i) {
                           return std::string(RqName(i.param.rq)) + DataName(i.param.data) +
                                  (i.param.passive ? "Pasv" : "Port");
                         });

class FtpTlsLongChainAndRenegotiation : public ::testing::Test {
 protected:
  std::unique_ptr<TSecureFtpClient> Client(const TFtpScriptPeer& peer, bool passive) {
    auto c = std::make_unique<TSecureFtpClient>(loop);
    c->HostName = "localhost";
    c->Port = peer.PortText();
    c->UserName = "u";
    c->PassWord = "p";
    c->Timeout = 3;
    c->Passive = passive;
    c->TlsMode = ftpTlsRequired;
    c->TlsContext = std::make_shared<TTlsContext>(pki.CaFile());
    c->OnDisplay = [this](TSecureCustomFtpCli*, std::string& m) { trace += m + "\n"; };
    return c;
  }
  TEventLoop loop;
  TSandbox box;
  TTestPki pki{box};
  std::string trace;
};

// A server certificate under 99 intermediates: refused by the verification
// (too long a chain) with a clear error and no login in clear text; accepted by
// the person (the verify handler), the session and its data connections work.
TEST_F(FtpTlsLongChainAndRenegotiation, ChainOfAHundredCertificatesAtLogin) {
  const TTestCert chain = pki.LongChain(99);
  for (bool person_accepts : {false, true}) {
    SCOPED_TRACE(person_accepts ? "accepted by the person" : "verification alone");
    trace.clear();
    const Steps script =
        person_accepts
            ? Concat(kTlsLogin, {In("PASV"), Out("227 Entering Passive Mode ({pasv})\r\n"), In("LIST"),
                                 DataOpen(), Out("150 go\r\n"), DataTlsAccept(), DataOut("listed.txt\r\n"),
                                 DataClose(), Out("226 done\r\n")})
            : Steps{Out("220 hi\r\n"), In("AUTH TLS"), Out("234 go ahead\r\n"), TlsAccept(), Silence(5000)};
    TFtpScriptPeer peer(script, 10000, TFtpPeerTls{chain.CertFile, chain.KeyFile, "", ""});
    auto cli = Client(peer, true);
    int asked = 0;
    TTlsCertInfo seen;
    if (person_accepts) {
      cli->OnTlsVerify = [&](TCustomWSocket*, const TTlsCertInfo& info, bool& ok) {
        ++asked;
        seen = info;
        ok = true;
      };
    }
    const bool ok = cli->Connect();
    if (!person_accepts) {
      EXPECT_FALSE(ok);
      EXPECT_NE(cli->ErrorMessage().find("certificate"), std::string::npos) << cli->ErrorMessage();
      EXPECT_FALSE(cli->Connected());
      for (const auto& cmd : peer.Commands()) EXPECT_EQ(cmd, "AUTH TLS");
      continue;
    }
    ASSERT_TRUE(ok) << cli->ErrorMessage() << "\n" << trace << peer.Errors();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(seen.ChainLength, 100);
    EXPECT_NE(seen.VerifyCode, 0);
    cli->LocalFileName = box.File("dir.txt");
    ASSERT_TRUE(cli->Dir()) << cli->ErrorMessage() << "\n" << trace << peer.Errors();
    EXPECT_EQ(box.Read("dir.txt"), "listed.txt\r\n");
    EXPECT_EQ(peer.Errors(), "");
  }
}

// TLS 1.2 server asking for a renegotiation in the middle of a transfer on the
// data connection: the client refuses it; the transfer ends with an error or
// goes on untouched, never hangs, and the session stays usable.
TEST_F(FtpTlsLongChainAndRenegotiation, RenegotiationRequestDuringATransfer) {
  const TTestCert cert = pki.Server();
  const std::string big = RandomBytes(256 * 1024, 3);
  for (bool up : {false, true}) {
    for (bool passive : {true, false}) {
      SCOPED_TRACE(std::string(up ? "STOR" : "RETR") + (passive ? " passive" : " active"));
      trace.clear();
      Steps s = kTlsLogin;
      if (passive)
        s = Concat(s, {In("PASV"), Out("227 Entering Passive Mode ({pasv})\r\n")});
      else
        s = Concat(s, {InPort(), Out("200 ok\r\n")});
      s = Concat(s, {In(up ? "STOR up.bin" : "RETR f"), DataOpen(), Out("150 go\r\n"), DataTlsAccept()});
      if (up)
        s = Concat(s, {DataInSome(3000), DataTlsRenegotiate(), DataIn()});
      else
        s = Concat(s, {DataOut(big), DataTlsRenegotiate(), DataIn()});
      s = Concat(s, {Out("226 done\r\n"), In("PWD"), Out("257 \"/\"\r\n")});
      TFtpPeerTls tls{cert.CertFile, cert.KeyFile, "", ""};
      tls.MaxTls12 = true;
      TFtpScriptPeer peer(s, 10000, tls);
      auto cli = Client(peer, passive);
      ASSERT_TRUE(cli->Connect()) << cli->ErrorMessage() << "\n" << trace << peer.Errors();
      EXPECT_EQ(cli->ControlSocket()->TlsVersion(), "TLSv1.2");
      box.Write("up.bin", big);
      cli->LocalFileName = box.File(up ? "up.bin" : "down.bin");
      cli->HostFileName = up ? "up.bin" : "f";
      const bool ok = up ? cli->Put() : cli->Get();
      if (up) {
        // The upload goes on untouched to its end: the server takes the data
        // that follows its request.
        EXPECT_TRUE(ok) << cli->ErrorMessage() << "\n" << trace << peer.Errors();
        EXPECT_EQ(Fingerprint(peer.DataReceived()), Fingerprint(big));
      } else {
        // The refusal ends the connection on the server's side: a TLS error, not success.
        EXPECT_FALSE(ok);
        EXPECT_EQ(cli->RequestResult(), 426);
        EXPECT_EQ(cli->ErrorMessage().rfind("426 TLS on the data connection failed: TLS error", 0), 0u)
            << cli->ErrorMessage() << "\n"
            << trace;
      }
      EXPECT_TRUE(cli->Pwd()) << cli->ErrorMessage() << "\n" << trace << peer.Errors();
      EXPECT_EQ(peer.Errors(), "") << trace;
    }
  }
}
}  // namespace
}  // namespace talvik
