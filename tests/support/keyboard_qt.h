// Helpers of the view tests for what a person sees and types: the focus chain
// as Tab walks it, key presses to the widget that has the keyboard, and the
// texts that do not fit their widgets in the fonts of this desktop.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QToolButton>
#include <QWidget>
#include <ostream>

// Readable lists of names in the test messages.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace talvik::test {

// Shows the window and gives it the keyboard (offscreen there is no window
// manager to do it).
inline void ActivateWindow(QWidget& window) {
  window.show();
  window.raise();
  window.activateWindow();
  QApplication::processEvents();
  if (QApplication::activeWindow() != &window) QApplication::setActiveWindow(&window);
  QApplication::processEvents();
}

// A key press and release at the widget that has the keyboard (the active
// window when none has); unhandled keys travel up to the parents as usual.
inline void PressKey(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QWidget* target = QApplication::focusWidget();
  if (target == nullptr) target = QApplication::activeWindow();
  if (target == nullptr) return;
  QKeyEvent press(QEvent::KeyPress, key, mods);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, mods);
  QApplication::sendEvent(target, &release);
  QApplication::processEvents();
}

// The name a focus widget is known by: its own, or that of the nearest parent
// with a name of ours (an editable combo box's line edit, a viewport).
inline QString FocusName(QWidget* w) {
  while (w != nullptr && (w->objectName().isEmpty() || w->objectName().startsWith("qt_")))
    w = w->parentWidget();
  return w ? w->objectName() : QStringLiteral("<none>");
}

// Gives `first` the keyboard and presses Tab until the keyboard is back at
// `first`: the names of the widgets it visited, in order.
inline QStringList TabChain(QWidget& window, QWidget* first, int limit = 64) {
  ActivateWindow(window);
  first->setFocus(Qt::OtherFocusReason);
  QApplication::processEvents();
  QStringList names;
  QWidget* start = QApplication::focusWidget();
  for (int i = 0; i < limit; ++i) {
    names << FocusName(QApplication::focusWidget());
    PressKey(Qt::Key_Tab);
    if (QApplication::focusWidget() == start) break;
  }
  return names;
}

// Every visible label, check box, radio button and push button of the window
// whose text is cut: "name: text (needs W x H, has W x H)". Labels that wrap
// must fit their height at their width; buttons keep a little room beside
// their text.
inline QStringList CutTexts(QWidget& window) {
  QStringList cut;
  auto report = [&cut](QWidget* w, const QString& text, QSize need, QSize have) {
    if (need.width() > have.width() || need.height() > have.height())
      cut << QStringLiteral("%1: %2 (needs %3 x %4, has %5 x %6)")
                 .arg(FocusName(w), text)
                 .arg(need.width())
                 .arg(need.height())
                 .arg(have.width())
                 .arg(have.height());
  };
  for (QWidget* w : window.findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&window)) continue;
    w->ensurePolished();
    const QFontMetrics fm = w->fontMetrics();
    if (auto* l = qobject_cast<QLabel*>(w)) {
      if (l->text().isEmpty()) continue;
      const QRect r = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin());
      if (l->wordWrap())
        report(l, l->text(), QSize(0, l->heightForWidth(l->width())), l->size());
      else
        report(l, l->text(), fm.size(0, l->text()), r.size());
    } else if (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)) {
      auto* b = static_cast<QAbstractButton*>(w);
      report(b, b->text(), b->sizeHint(), b->size());
    } else if (auto* b = qobject_cast<QPushButton*>(w)) {
      if (b->text().isEmpty()) continue;
      report(b, b->text(), QSize(fm.horizontalAdvance(b->text()) + 12, fm.height() + 4), b->size());
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
      // A fixed list shows each of its items whole when chosen.
      if (c->isEditable() || c->count() == 0) continue;
      QString longest;
      for (int i = 0; i < c->count(); ++i)
        if (fm.horizontalAdvance(c->itemText(i)) > fm.horizontalAdvance(longest)) longest = c->itemText(i);
      report(c, longest, QSize(c->sizeHint().width(), 0), c->size());
    } else if (auto* t = qobject_cast<QToolButton*>(w)) {
      if (t->toolButtonStyle() == Qt::ToolButtonIconOnly || t->text().isEmpty()) continue;
      report(t, t->text(), t->sizeHint(), t->size());
    }
  }
  return cut;
}

}  // namespace talvik::test
