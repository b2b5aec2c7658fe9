// libFuzzer target: the SMTP client engine (the one the mail window and the
// polling report mail use) against a scripted server whose replies come from the
// input. The first byte picks the mail's options (recipients, HTML, an
// attachment, the body from the event instead of the message lines); the next
// bytes, up to the first "@@" cut (the ops field, at most eight), pick the
// requests; an empty ops field runs what the mail window runs: Open, Mail, Quit.
// The rest are the server's replies ("@@" between them): the banner first, then
// one per command line; the lines of a mail body get none until the final ".".
//
// Checked: every request that starts ends exactly once with a result, nothing
// comes after that end, an abort in the middle of a request ends it once, the
// engine is ready again afterwards, and no exception escapes into the loop.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "mail/smtp_client.h"

namespace {

using namespace talvik;

constexpr size_t kMaxOps = 8;
constexpr size_t kMaxChunks = 40;
constexpr int64_t kRequestBudgetMs = 2000;

using TOp = void (TCustomSmtpClient::*)();

// Whether the client takes the reply as the go-ahead for the body: its first
// final line (no '-' behind the code) says 354.
bool GoAhead(const std::string& reply) {
  size_t start = 0;
  while (start < reply.size()) {
    size_t end = reply.find('\n', start);
    if (end == std::string::npos) return false;  // not complete: the client waits
    const std::string line = reply.substr(start, end - start);
    start = end + 1;
    size_t pos = 0;
    const int64_t code = SmtpReplyCode(line, pos);
    if (pos < line.size() && line[pos] == '-') continue;
    return code == 354;
  }
  return false;
}

TOp OpOf(uint8_t op) {
  static const TOp kOps[] = {&TCustomSmtpClient::Open,     &TCustomSmtpClient::Mail,
                             &TCustomSmtpClient::Quit,     &TCustomSmtpClient::Connect,
                             &TCustomSmtpClient::Helo,     &TCustomSmtpClient::Vrfy,
                             &TCustomSmtpClient::MailFrom, &TCustomSmtpClient::RcptTo,
                             &TCustomSmtpClient::Data,     &TCustomSmtpClient::Rset};
  return kOps[op % 10];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 7);
  fuzz::WriteFile(fuzz::TempDir() + "/anhang.bin", bytes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string_view in(reinterpret_cast<const char*>(Data), Size);
  const fuzz::TOpsInput head = fuzz::TakeOps(in, kMaxOps);
  const uint8_t flags = head.flags;
  const std::string_view ops = head.ops;
  std::string script(ops.empty() ? std::string_view("\x00\x01\x02", 3) : ops);

  TEventLoop loop;
  fuzz::TScriptPeer peer(loop, fuzz::Chunks(in, kMaxChunks));
  // A body line gets no reply; the end of the body (".") and every command do.
  // After DATA the reply sent to it (a go-ahead 354 or not) says whether a body
  // follows.
  enum { kCommands, kAfterData, kBody } phase = kCommands;
  const bool trace = std::getenv("TALVIK_FUZZ_TRACE") != nullptr;
  peer.LineFilter = [&](const std::string& line) {
    if (trace) std::fprintf(stderr, "peer got %zu bytes, phase %d\n", line.size(), static_cast<int>(phase));
    if (phase == kAfterData) phase = GoAhead(peer.LastSent()) ? kBody : kCommands;
    // No reply of its own accord while the body comes in.
    peer.Hold = phase == kBody;
    if (phase == kBody) {
      if (line != ".\r\n") return false;
      phase = kCommands;
      peer.Hold = false;
      return true;
    }
    if (line.rfind("DATA", 0) == 0) phase = kAfterData;
    return true;
  };
  // Between the go-ahead and the first body line the client is busy too.
  peer.OnSent = [&] {
    if (phase == kAfterData) peer.Hold = GoAhead(peer.LastSent());
  };
  {
    TSyncSmtpCli c(loop);
    c.Host = "127.0.0.1";
    c.Port = std::to_string(peer.Port());
    c.SignOn = "fuzz.example";
    c.FromName = "von@example.org";
    static const char* const kRcpt[] = {"an@example.org", "zwei@example.org\r\nRCPT TO:<x@y>", "<drei@x>"};
    for (unsigned i = 0; i < ((flags >> 4) & 3); ++i) c.RcptName.push_back(kRcpt[i]);
    c.HdrFrom = "Von <von@example.org>";
    c.HdrTo = "an@example.org";
    c.HdrSubject = "Pollingmeldung \xC3\xBC";
    c.CharSet = "utf-8";
    c.ContentType = (flags & 2) ? smtpHTML : smtpPlainText;
    if (flags & 4) c.SetEmailFiles({fuzz::TempDir() + "/anhang.bin"});
    if (flags & 8) {
      c.OnGetData = [](TCustomSmtpClient*, int n, std::string& line, int, bool& more) {
        static const char* const kLines[] = {"Zeile eins", ".Punkt vorne", "mit\r\numbruch", "."};
        more = n <= 4;
        if (more) line = kLines[n - 1];
      };
    } else {
      c.MailMessage = {"Zeile eins", ".", "..zwei", "mit\rCR und\nLF", ""};
    }
    int done = 0;
    c.OnRequestDone = [&](TCustomSmtpClient*, TSmtpRequest, uint16_t) { ++done; };
    // TALVIK_FUZZ_TRACE=1 shows the dialogue (for looking at a finding).
    if (trace) {
      c.OnDisplay = [](TCustomSmtpClient*, const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); };
      c.OnRequestDone = [&](TCustomSmtpClient* s, TSmtpRequest r, uint16_t e) {
        std::fprintf(stderr, "done %d %u %s\n", static_cast<int>(r), e, s->LastResponse().c_str());
        ++done;
      };
    }

    for (const char o : script) {
      const auto op = static_cast<uint8_t>(o);
      const int before = done;
      if (op >= 0xF0) {
        // Abort between requests ends none.
        c.Abort();
        for (int i = 0; i < 3; ++i) loop.Pump(0);
        if (done != before) __builtin_trap();
        continue;
      }
      try {
        (c.*OpOf(op))();
      } catch (const SmtpException&) {
        // Refused by the calling rule: no request, nothing changed.
        loop.ProcessReady();
        if (done != before) __builtin_trap();
        continue;
      }
      if (op >= 0xC0) {
        // Aborted after a few turns of the loop: the request still ends once.
        for (int i = 0; i < (op & 7) && done == before; ++i) loop.Pump(1);
        if (done == before) c.Abort();
      }
      const auto waiting = [&] { return c.State() == smtpWaitingBanner || c.State() == smtpWaitingResponse; };
      if (!fuzz::PumpUntil(
              loop, peer, [&] { return done != before; }, kRequestBudgetMs, waiting))
        __builtin_trap();
      loop.ProcessReady();
      if (done != before + 1) __builtin_trap();
      if (c.State() != smtpReady) __builtin_trap();
    }
  }
  if (loop.UncaughtExceptions() != 0) __builtin_trap();
  return 0;
}
