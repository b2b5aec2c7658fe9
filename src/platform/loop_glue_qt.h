// Embeds the core event loop in Qt's: a notifier on the loop's descriptor runs
// whatever is ready, and nested waits of the core (blocking wrappers, Flush,
// WaitUntilReady) let Qt process its own events while they wait.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include "platform/event_loop.h"

namespace talvik {

class TQtLoopGlue : public QObject {
  Q_OBJECT
 public:
  explicit TQtLoopGlue(TEventLoop& loop, QObject* parent = nullptr);
  ~TQtLoopGlue() override;

 private:
  void Dispatch();

  TEventLoop& loop_;
  QSocketNotifier notifier_;
};

}  // namespace talvik
