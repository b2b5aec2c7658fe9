// Bindings of core controls to Qt widgets that more than one view uses.
#pragma once

#include <QPlainTextEdit>

#include "platform/controls.h"

namespace talvik {

// Mirrors a memo in a plain text widget: a line added at the end is appended,
// any other change rewrites the whole text. The listener lives in listeners.
void BindMemo(TMemo& memo, QPlainTextEdit* edit, TListenerSet& listeners);

}  // namespace talvik
