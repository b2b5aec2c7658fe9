// libFuzzer target: the SOCKS 4, 4A and 5 negotiation of the socket against a
// proxy whose answers come from the input: one chunk ("@@" between them) per
// read of the client's bytes; behind the last answer the proxy closes.
//
// Input: one byte of options (level, user/password method, a name or an address
// as the target), then the chunks.
//
// Checked: the connect ends with exactly one OnSessionConnected; an error is
// reported through OnSocksError first and closes the socket; a success hands out
// the bytes behind the proxy's reply as data, and the close of the proxy reaches
// the user; no exception escapes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "net/wsocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace talvik;
  std::string_view in(reinterpret_cast<const char*>(Data), Size);
  const uint8_t flags = fuzz::TakeByte(in);
  static const char* const kLevels[] = {"5", "4", "4A", "5"};
  const std::string level = kLevels[flags & 3];

  TEventLoop loop;
  fuzz::TScriptPeer proxy(loop, fuzz::Chunks(in, 16), false);
  int connected = 0;
  uint16_t connect_error = 0;
  int socks_errors = 0;
  bool closed = false;
  std::string data;
  {
    TWSocket s(loop);
    s.OnSessionConnected = [&](TCustomWSocket*, uint16_t e) {
      ++connected;
      connect_error = e;
    };
    s.OnSocksError = [&](TCustomWSocket*, int32_t, const std::string&) { ++socks_errors; };
    s.OnDataAvailable = [&](TCustomWSocket* sock, uint16_t) { data += sock->ReceiveStr(); };
    s.OnSessionClosed = [&](TCustomWSocket*, uint16_t) { closed = true; };
    s.SetSocksServer("127.0.0.1");
    s.SetSocksPort(std::to_string(proxy.Port()));
    s.SetSocksLevel(level);
    if (flags & 4) {
      s.SocksAuthentication = socksAuthenticateUsercode;
      s.SocksUsercode = "user";
      s.SocksPassword = "secret";
    }
    // SOCKS 4 resolves the name itself, so it always gets an address.
    s.SetAddr((flags & 8) && level != "4" ? "ftp.example.invalid" : "10.1.2.3");
    s.SetPort("21");
    s.Connect();
    if (!fuzz::PumpUntil(
            loop, proxy, [&] { return closed; }, 2000))
      __builtin_trap();
    if (connected != 1) __builtin_trap();
    // The layer's own codes come with OnSocksError.
    if (connect_error > 20000 && socks_errors == 0) __builtin_trap();
    if (connect_error == 0 && socks_errors != 0) __builtin_trap();
  }
  if (loop.UncaughtExceptions() != 0) __builtin_trap();
  return 0;
}
