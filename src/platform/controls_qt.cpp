#include "platform/controls_qt.h"

#include <QEvent>
#include <QScrollBar>
#include <QStringList>
#include <memory>

#include "platform/dialogs_qt.h"

namespace talvik {

namespace {

// Keeps a log memo on its newest line when its height changes (a control
// above it appearing or going).
class TFollowNewest : public QObject {
 public:
  explicit TFollowNewest(QPlainTextEdit* edit) : QObject(edit), edit_(edit) {}
  bool eventFilter(QObject* watched, QEvent* e) override {
    // The scroll range follows the new height after this event: scrolled from the loop.
    if (e->type() == QEvent::Resize)
      QMetaObject::invokeMethod(
          edit_, [edit = edit_] { ScrollToNewest(edit); }, Qt::QueuedConnection);
    return QObject::eventFilter(watched, e);
  }
  static void ScrollToNewest(QPlainTextEdit* edit) {
    QScrollBar* bar = edit->verticalScrollBar();
    bar->setValue(bar->maximum());
  }

 private:
  QPlainTextEdit* edit_;
};

}  // namespace

void BindMemo(TMemo& memo, QPlainTextEdit* edit, TListenerSet& listeners) {
  auto shown = std::make_shared<int>(0);
  auto sync = [&memo, edit, shown] {
    if (memo.Count() == *shown + 1 && memo.Count() > 0) {
      edit->appendPlainText(ToQ(memo.Lines().back()));
    } else {
      QStringList lines;
      for (const auto& l : memo.Lines()) lines << ToQ(l);
      edit->setPlainText(lines.join('\n'));
    }
    *shown = memo.Count();
    // A log always shows its newest line, wherever the person scrolled to.
    TFollowNewest::ScrollToNewest(edit);
  };
  edit->viewport()->installEventFilter(new TFollowNewest(edit));
  sync();
  listeners.Listen(memo, sync);
}

}  // namespace talvik
