#include "platform/controls_qt.h"

#include <QStringList>
#include <memory>

#include "platform/dialogs_qt.h"

namespace talvik {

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
  };
  sync();
  listeners.Listen(memo, sync);
}

}  // namespace talvik
