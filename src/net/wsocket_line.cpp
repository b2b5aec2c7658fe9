// Line mode (TCustomLineWSocket) and the synchronous wait (TCustomSyncWSocket).
//
// The line buffer keeps its bytes at rcvd_[begin_, begin_ + held_); a delivered
// line is consumed from the front by moving begin_, and the buffer is compacted
// once per network read, so many short lines in one read cost no copying each.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "net/wsocket.h"

namespace talvik {

TCustomLineWSocket::TCustomLineWSocket(TEventLoop& Loop) : TCustomSslWSocket(Loop) {}

TCustomLineWSocket::~TCustomLineWSocket() = default;

void TCustomLineWSocket::AssignDefaultValue() {
  TCustomSslWSocket::AssignDefaultValue();
  ClearLineBuffer();
}

void TCustomLineWSocket::ClearLineBuffer() {
  rcvd_.clear();
  rcvd_.shrink_to_fit();
  begin_ = 0;
  held_ = 0;
  line_length_ = 0;
  line_received_ = false;
}

void TCustomLineWSocket::ConsumeFront(size_t n) {
  n = std::min(n, held_);
  begin_ += n;
  held_ -= n;
  if (held_ == 0) begin_ = 0;
  if (!rcvd_.empty()) rcvd_[begin_ + held_] = 0;
}

void TCustomLineWSocket::SetLineMode(bool Value) {
  line_mode_ = Value;
  if (held_ > 0 || line_length_ > 0) RedeliverLater();
}

void TCustomLineWSocket::Resume() {
  TCustomSslWSocket::Resume();
  // Lines read before the pause wait in the line buffer, where no network
  // notification would ever announce them.
  if (held_ > 0 || line_length_ > 0) RedeliverLater();
}

void TCustomLineWSocket::RedeliverLater() {
  if (redeliver_posted_) return;
  redeliver_posted_ = true;
  PostToSelf([this] {
    redeliver_posted_ = false;
    RunGuarded([&] {
      if (line_mode_ && !LineEnd.empty() && SocksTransparent()) {
        LineDelivery(0, false);  // every held line, from the first
        return;
      }
      line_length_ = 0;
      while (held_ > 0 && !line_mode_ && !paused_ && OnDataAvailable) {
        size_t before = held_;
        TCustomSslWSocket::TriggerDataAvailable(0);
        if (held_ >= before) break;  // the handler took nothing: wait for it to ask again
      }
    });
  });
}

int32_t TCustomLineWSocket::GetRcvdCount() {
  if (line_mode_) return static_cast<int32_t>(line_length_);
  if (held_ > 0) return static_cast<int32_t>(held_);
  return TCustomSslWSocket::GetRcvdCount();
}

int TCustomLineWSocket::DoRecv(void* Buffer, int BufferSize, int Flags) {
  if (BufferSize > 0 && line_mode_ && line_length_ > 0) {
    size_t n = std::min(static_cast<size_t>(BufferSize), line_length_);
    std::memcpy(Buffer, rcvd_.data() + begin_, n);
    line_length_ -= n;
    ConsumeFront(n);
    return static_cast<int>(n);
  }
  if (BufferSize > 0 && !line_mode_ && held_ > 0) {
    size_t n = std::min(static_cast<size_t>(BufferSize), held_);
    std::memcpy(Buffer, rcvd_.data() + begin_, n);
    ConsumeFront(n);
    return static_cast<int>(n);
  }
  return TCustomSslWSocket::DoRecv(Buffer, BufferSize, Flags);
}

bool TCustomLineWSocket::TriggerDataAvailable(uint16_t Error) {
  if (!line_mode_ || LineEnd.empty() || !SocksTransparent()) {
    return TCustomSslWSocket::TriggerDataAvailable(Error);
  }
  // Counts the bytes the SOCKS layer still holds from behind the proxy's reply.
  int32_t waiting = TCustomSslWSocket::GetRcvdCount();
  if (waiting < 0) return true;
  if (waiting == 0) waiting = 255;
  if (begin_ > 0) {  // compact once per read
    std::memmove(rcvd_.data(), rcvd_.data() + begin_, held_);
    begin_ = 0;
  }
  size_t need = held_ + static_cast<size_t>(waiting) + 1;
  if (rcvd_.size() < need) rcvd_.resize(need);
  int n = TCustomSslWSocket::DoRecv(rcvd_.data() + held_, waiting, 0);
  if (n <= 0) return true;
  size_t old = held_;
  held_ += static_cast<size_t>(n);
  rcvd_[held_] = 0;
  LineDelivery(old, true);
  return true;
}

void TCustomLineWSocket::LineDelivery(size_t OldHeld, bool Fresh) {
  size_t start_hint = OldHeld;
  if (Fresh) {
    if (LineEdit) {
      int touched = EditLine(OldHeld);
      if (touched >= 0) start_hint = std::min(start_hint, static_cast<size_t>(touched));
    } else if (LineEcho && held_ > OldHeld && state_ == wsConnected) {
      Send(rcvd_.data() + begin_ + OldHeld, static_cast<int>(held_ - OldHeld));
    }
  }
  size_t search = start_hint > LineEnd.size() ? start_hint - LineEnd.size() : 0;
  // A handler that pauses the socket holds the further lines until Resume.
  while (line_mode_ && !paused_ && !LineEnd.empty() && held_ > 0) {
    std::string_view data(rcvd_.data() + begin_, held_);
    size_t pos = data.find(LineEnd, std::min(search, held_));
    if (pos == std::string_view::npos) break;
    line_length_ = pos + LineEnd.size();
    line_received_ = true;
    if (!OnDataAvailable) {
      ConsumeFront(line_length_);  // nobody to take it: the line is dropped
      line_length_ = 0;
    }
    while (line_mode_ && line_length_ > 0 && OnDataAvailable) {
      size_t before = line_length_;
      TCustomSslWSocket::TriggerDataAvailable(0);
      if (line_length_ >= before) break;  // handler read nothing: the line stays pending
    }
    if (line_length_ > 0) {
      // Line mode was switched off inside the handler, or the handler left the
      // line: the unread part stays in front of the remaining data.
      if (!line_mode_) line_length_ = 0;
      break;
    }
    search = 0;
  }
  if (LineLimit > 0 && held_ > static_cast<size_t>(LineLimit)) {
    bool clear = true;
    TriggerLineLimitExceeded(static_cast<int32_t>(std::min<size_t>(held_, INT32_MAX)), clear);
    if (clear) {
      held_ = 0;
      begin_ = 0;
      line_length_ = 0;
      if (!rcvd_.empty()) rcvd_[0] = 0;
    }
  }
}

void TCustomLineWSocket::TriggerLineLimitExceeded(int32_t Cnt, bool& ClearData) {
  if (OnLineLimitExceeded) OnLineLimitExceeded(this, Cnt, ClearData);
}

int TCustomLineWSocket::EditLine(size_t From) {
  if (From >= held_) return -1;
  const char* base = rcvd_.data() + begin_;
  // The edited text is built behind the bytes held before; `line_start` is where
  // the line being typed begins in it (after the last LineEnd), so a backspace
  // never removes a terminator and a tab counts columns from the line's start.
  std::string out(base, From);
  size_t line_start = 0;
  if (!LineEnd.empty()) {
    size_t pos = out.rfind(LineEnd);
    if (pos != std::string::npos) line_start = pos + LineEnd.size();
  }
  std::string echo;
  bool edited = false;
  size_t first_touch = held_;
  for (size_t i = From; i < held_; ++i) {
    const char c = base[i];
    if (c == 8) {
      edited = true;
      if (out.size() > line_start) {
        out.pop_back();
        if (LineEcho) echo += "\b \b";
      }
      first_touch = std::min(first_touch, out.size());
    } else if (c == 9) {
      edited = true;
      first_touch = std::min(first_touch, out.size());
      const size_t blanks = 8 - (out.size() - line_start) % 8;
      out.append(blanks, ' ');
      if (LineEcho) echo.append(blanks, ' ');
    } else {
      out += c;
      if (LineEcho) echo += c;
      if (!LineEnd.empty() && out.size() - line_start >= LineEnd.size() &&
          out.compare(out.size() - LineEnd.size(), LineEnd.size(), LineEnd) == 0) {
        line_start = out.size();
      }
    }
  }
  if (edited) {
    // The edited text is never longer than the buffer holds plus the tab blanks.
    if (rcvd_.size() < begin_ + out.size() + 1) rcvd_.resize(begin_ + out.size() + 1);
    std::memcpy(rcvd_.data() + begin_, out.data(), out.size());
    held_ = out.size();
    rcvd_[begin_ + held_] = 0;
  }
  // Echoed after the buffer is consistent: a send failure closes the socket.
  if (!echo.empty() && state_ == wsConnected) SendStr(echo);
  if (!edited) return -1;
  return static_cast<int>(std::min(first_touch, held_));
}

void TCustomLineWSocket::TriggerSessionClosed(uint16_t Error) {
  if (line_mode_ && held_ > 0) {
    // The last line without terminator comes before the close report.
    line_length_ = held_;
    while (line_mode_ && line_length_ > 0 && OnDataAvailable) {
      size_t before = line_length_;
      TCustomSslWSocket::TriggerDataAvailable(0);
      if (line_length_ >= before) break;
    }
  }
  ClearLineBuffer();
  TCustomSslWSocket::TriggerSessionClosed(Error);
}

// ====================================================================== TCustomSyncWSocket

int TCustomSyncWSocket::WaitUntilReady(bool& DoneFlag) {
  const int64_t deadline = Timeout > 0 ? TEventLoop::TickMs() + Timeout : -1;
  bool* const flag = &DoneFlag;  // may be a member: read only while we live
  const auto ready = [this, flag] { return *flag || terminated_; };
  if (loop_.WaitUntil(guard_.Token(), ready, deadline) != TEventLoop::wrDone) return WSA_WAIT_TIMEOUT_CODE;
  return *flag ? 0 : WSA_WAIT_TIMEOUT_CODE;
}

int TCustomSyncWSocket::Synchronize(const std::function<void()>& Proc, bool& DoneFlag) {
  DoneFlag = false;
  if (Proc) Proc();
  return WaitUntilReady(DoneFlag);
}

}  // namespace talvik
