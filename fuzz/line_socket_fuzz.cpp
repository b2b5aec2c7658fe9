// libFuzzer target: the socket's line splitter and line editor. A TWSocket in
// line mode reads what a raw peer writes, in the pieces the input gives ("@@"
// between writes); then the peer ends the connection.
//
// Input: one byte of options (line editor, echo, a line limit, the line end:
// CR LF, LF, or 1 to 3 bytes taken from the input), then the pieces.
//
// Checked: every delivery but the last ends with the line end and holds no
// other; what is delivered in all is the stream as written, or with the line
// editor on, the stream as edited by a plain model of the editor (backspace
// removes the character before it within its line, a tab fills up to the next
// multiple of eight columns) whatever the pieces were.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "net/wsocket.h"

namespace {

std::string EditModel(std::string_view in, const std::string& line_end) {
  std::string out;
  size_t line_start = 0;
  for (char c : in) {
    if (c == 8) {
      if (out.size() > line_start) out.pop_back();
    } else if (c == 9) {
      out.append(8 - (out.size() - line_start) % 8, ' ');
    } else {
      out += c;
      if (out.size() - line_start >= line_end.size() &&
          out.compare(out.size() - line_end.size(), line_end.size(), line_end) == 0) {
        line_start = out.size();
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace talvik;
  std::string_view in(reinterpret_cast<const char*>(Data), Size);
  const uint8_t flags = fuzz::TakeByte(in);
  std::string line_end = "\r\n";
  if (flags & 4) line_end = "\n";
  if (flags & 8) {
    const size_t n = std::min<size_t>(1 + ((flags >> 4) & 3) % 3, in.size());
    if (n > 0) line_end.assign(in.substr(0, n));
    in.remove_prefix(n);
  }
  const std::vector<std::string> pieces = fuzz::Chunks(in, 32);
  std::string stream;
  for (const auto& p : pieces) stream += p;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  TEventLoop loop;
  std::vector<std::string> got;
  bool closed = false;
  {
    TWSocket s(loop);
    s.SetLineMode(true);
    s.LineEnd = line_end;
    s.LineEdit = flags & 1;
    s.LineEcho = flags & 2;
    s.LineLimit = (flags & 64) ? 16 : 0;
    s.OnDataAvailable = [&](TCustomWSocket* sock, uint16_t) {
      std::string line = sock->ReceiveStr();
      if (!line.empty()) got.push_back(std::move(line));
    };
    s.OnSessionClosed = [&](TCustomWSocket*, uint16_t) { closed = true; };
    s.Dup(fds[0]);

    fuzz::SetNonBlocking(fds[1]);
    auto drain_echo = [&] {
      char buf[4096];
      while (::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
    };
    for (const auto& p : pieces) {
      std::string_view rest = p;
      while (!rest.empty()) {
        const ssize_t n = ::send(fds[1], rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
        loop.Pump(0);
        drain_echo();
      }
      for (int i = 0; i < 3; ++i) loop.Pump(0);
      drain_echo();
    }
    ::shutdown(fds[1], SHUT_WR);
    const int64_t deadline = TEventLoop::TickMs() + 2000;
    while (!closed && TEventLoop::TickMs() < deadline) {
      loop.Pump(5);
      drain_echo();
    }
    if (!closed) __builtin_trap();
  }
  ::close(fds[1]);
  if (loop.UncaughtExceptions() != 0) __builtin_trap();

  std::string all;
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string& line = got[i];
    const size_t first = line.find(line_end);
    const bool ends_there = first != std::string::npos && first + line_end.size() == line.size();
    if (i + 1 < got.size() && !ends_there) __builtin_trap();
    if (i + 1 == got.size() && first != std::string::npos && !ends_there) __builtin_trap();
    all += line;
  }
  // The editor writes blanks for a tab: with a blank, tab or backspace in the
  // line end itself, which of those blanks end a line and where the next tab's
  // column counts from is not defined, so the model has no answer there.
  const bool model_applies =
      !(flags & 1) || line_end.find_first_of(std::string("\b\t ", 3)) == std::string::npos;
  if (!(flags & 64) && model_applies) {
    const std::string want = (flags & 1) ? EditModel(stream, line_end) : stream;
    if (all != want) {
      // TALVIK_FUZZ_TRACE=1 shows both (for looking at a finding).
      if (std::getenv("TALVIK_FUZZ_TRACE")) {
        std::fprintf(stderr, "line end %s\ngot  %s\nwant %s\n", fuzz::Escaped(line_end).c_str(),
                     fuzz::Escaped(all).c_str(), fuzz::Escaped(want).c_str());
      }
      __builtin_trap();
    }
  }
  return 0;
}
