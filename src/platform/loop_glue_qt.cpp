#include "platform/loop_glue_qt.h"

#include <poll.h>

#include <QCoreApplication>
#include <algorithm>

namespace talvik {

namespace {
// Longest time a nested wait blocks in the core poller before it lets Qt look at
// its own events again (window repaints, input) while it waits for the network.
constexpr int kGuiSliceMs = 10;
}  // namespace

TQtLoopGlue::TQtLoopGlue(TEventLoop& loop, QObject* parent)
    : QObject(parent), loop_(loop), notifier_(loop.Fd(), QSocketNotifier::Read) {
  connect(&notifier_, &QSocketNotifier::activated, this, [this] { Dispatch(); });
  loop_.SetPumpHook([this](int timeout_ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (loop_.ProcessReady() > 0) return;
    int slice = timeout_ms < 0 ? kGuiSliceMs : std::min(timeout_ms, kGuiSliceMs);
    pollfd p{loop_.Fd(), POLLIN, 0};
    ::poll(&p, 1, slice);
    loop_.ProcessReady();
  });
}

TQtLoopGlue::~TQtLoopGlue() {
  loop_.SetPumpHook(nullptr);
}

void TQtLoopGlue::Dispatch() {
  loop_.ProcessReady();
}

}  // namespace talvik
