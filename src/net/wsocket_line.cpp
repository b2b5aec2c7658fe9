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

TCustomLineWSocket::TCustomLineWSocket(TEventLoop& Loop) : TCustomSocksWSocket(Loop) {}

TCustomLineWSocket::~TCustomLineWSocket() = default;

void TCustomLineWSocket::AssignDefaultValue() {
  TCustomSocksWSocket::AssignDefaultValue();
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

void TCustomLineWSocket::RedeliverLater() {
  if (redeliver_posted_) return;
  redeliver_posted_ = true;
  PostToSelf([this] {
    redeliver_posted_ = false;
    RunGuarded([&] {
      if (line_mode_ && !LineEnd.empty() && SocksTransparent()) {
        LineDelivery(held_, false);
        return;
      }
      line_length_ = 0;
      while (held_ > 0 && !line_mode_ && OnDataAvailable) {
        size_t before = held_;
        TCustomSocksWSocket::TriggerDataAvailable(0);
        if (held_ >= before) break;  // the handler took nothing: wait for it to ask again
      }
    });
  });
}

int32_t TCustomLineWSocket::GetRcvdCount() {
  if (line_mode_) return static_cast<int32_t>(line_length_);
  if (held_ > 0) return static_cast<int32_t>(held_);
  return TCustomSocksWSocket::GetRcvdCount();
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
  return TCustomSocksWSocket::DoRecv(Buffer, BufferSize, Flags);
}

bool TCustomLineWSocket::TriggerDataAvailable(uint16_t Error) {
  if (!line_mode_ || LineEnd.empty() || !SocksTransparent()) {
    return TCustomSocksWSocket::TriggerDataAvailable(Error);
  }
  int32_t waiting = NetworkRcvdCount();
  if (waiting < 0) return true;
  if (waiting == 0) waiting = 255;
  if (begin_ > 0) {  // compact once per read
    std::memmove(rcvd_.data(), rcvd_.data() + begin_, held_);
    begin_ = 0;
  }
  size_t need = held_ + static_cast<size_t>(waiting) + 1;
  if (rcvd_.size() < need) rcvd_.resize(need);
  int n = TCustomSocksWSocket::DoRecv(rcvd_.data() + held_, waiting, 0);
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
  while (line_mode_ && !LineEnd.empty() && held_ > 0) {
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
      TCustomSocksWSocket::TriggerDataAvailable(0);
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
  char* base = rcvd_.data() + begin_;
  std::string echo;
  std::string tail;    // edited form of the new bytes
  size_t keep = From;  // bytes before the new ones that survive
  bool edited = false;
  size_t first_touch = held_;
  auto line_column = [&]() {
    // Column in the current line: bytes since the last line feed.
    size_t col = 0;
    for (size_t i = tail.size(); i > 0; --i, ++col) {
      if (tail[i - 1] == '\n') return col;
    }
    for (size_t i = keep; i > 0; --i, ++col) {
      if (base[i - 1] == '\n') return col;
    }
    return col;
  };
  for (size_t i = From; i < held_; ++i) {
    char c = base[i];
    if (c == 8) {
      edited = true;
      bool removed = false;
      if (!tail.empty()) {
        tail.pop_back();
        removed = true;
      } else if (keep > 0 && base[keep - 1] != '\n') {
        --keep;
        removed = true;
      }
      first_touch = std::min(first_touch, keep + tail.size());
      if (removed && LineEcho) echo += "\b \b";
    } else if (c == 9) {
      edited = true;
      size_t col = line_column();
      size_t blanks = 8 - col % 8;
      first_touch = std::min(first_touch, keep + tail.size());
      tail.append(blanks, ' ');
      if (LineEcho) echo.append(blanks, ' ');
    } else {
      tail += c;
      if (LineEcho) echo += c;
    }
  }
  if (!echo.empty() && state_ == wsConnected) SendStr(echo);
  if (!edited) return -1;
  size_t new_held = keep + tail.size();
  if (rcvd_.size() < begin_ + new_held + 1) rcvd_.resize(begin_ + new_held + 1);
  std::memcpy(rcvd_.data() + begin_ + keep, tail.data(), tail.size());
  held_ = new_held;
  rcvd_[begin_ + held_] = 0;
  return static_cast<int>(std::min(first_touch, held_));
}

void TCustomLineWSocket::TriggerSessionClosed(uint16_t Error) {
  if (line_mode_ && held_ > 0) {
    // The last line without terminator comes before the close report.
    line_length_ = held_;
    while (line_mode_ && line_length_ > 0 && OnDataAvailable) {
      size_t before = line_length_;
      TCustomSocksWSocket::TriggerDataAvailable(0);
      if (line_length_ >= before) break;
    }
  }
  ClearLineBuffer();
  TCustomSocksWSocket::TriggerSessionClosed(Error);
}

// ====================================================================== TCustomSyncWSocket

int TCustomSyncWSocket::WaitUntilReady(bool& DoneFlag) {
  const int64_t deadline = Timeout > 0 ? TEventLoop::TickMs() + Timeout : 0;
  while (!DoneFlag) {
    int slice = kPumpSliceMs;
    if (Timeout > 0) {
      int64_t left = deadline - TEventLoop::TickMs();
      if (left <= 0) return WSA_WAIT_TIMEOUT_CODE;
      slice = static_cast<int>(std::min<int64_t>(left, slice));
    }
    if (loop_.Terminated() || terminated_) return WSA_WAIT_TIMEOUT_CODE;
    // Blocks in the poller until something is ready (or the slice ends): no spinning.
    loop_.Pump(slice);
  }
  return 0;
}

int TCustomSyncWSocket::Synchronize(const std::function<void()>& Proc, bool& DoneFlag) {
  DoneFlag = false;
  if (Proc) Proc();
  return WaitUntilReady(DoneFlag);
}

}  // namespace talvik
