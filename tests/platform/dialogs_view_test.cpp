// The Qt person interface, offscreen: every box shows texts from outside as
// plain text, and questions and input boxes hand back what was answered.
#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>

#include "platform/dialogs_qt.h"
#include "support/keyboard_qt.h"
#include "support/qt_app.h"

namespace talvik::test {
namespace {

// A server reply with markup and a link, as a hostile server could send it.
const char* const kHostile = "550 <a href=\"https://evil.example/\">Hier klicken</a> <b>dringend</b><br>";

struct TSeenBox {
  bool found = false;
  QString texts;      // every non-empty label text, joined
  bool plain = true;  // every label that shows text is plain text
  bool links = false;
};

// Runs `open` (which shows a modal box) and, once the box is up, records its
// labels and lets `answer` close it.
TSeenBox WithModalBox(const std::function<void()>& open, const std::function<void(QDialog&)>& answer) {
  TSeenBox seen;
  QTimer poll;
  poll.setInterval(5);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!box || seen.found) return;
    seen.found = true;
    for (QLabel* l : box->findChildren<QLabel*>()) {
      if (l->text().isEmpty()) continue;
      seen.texts += l->text();
      if (l->textFormat() != Qt::PlainText) seen.plain = false;
      if (l->openExternalLinks() || (l->textInteractionFlags() & Qt::LinksAccessibleByMouse))
        seen.links = true;
    }
    if (auto* mb = qobject_cast<QMessageBox*>(box)) {
      if (mb->textFormat() != Qt::PlainText) seen.plain = false;
    }
    answer(*box);
  });
  poll.start();
  open();
  poll.stop();
  return seen;
}

TEST(TQtDialogsView, EveryBoxShowsOutsideTextAsPlainText) {
  App();
  TQtDialogs dialogs;
  const std::string text = kHostile;
  const QString expected = QString::fromUtf8(kHostile);
  const auto accept = [](QDialog& d) { d.accept(); };

  struct TCase {
    const char* name;
    std::function<void()> open;
  } cases[] = {
      {"information", [&] { dialogs.MessageBox(text, TMsgKind::mkInformation); }},
      {"warning", [&] { dialogs.MessageBox(text, TMsgKind::mkWarning); }},
      {"error", [&] { dialogs.MessageBox(text, TMsgKind::mkError); }},
      {"question", [&] { dialogs.Question(text); }},
      {"input", [&] { dialogs.InputBox(text, text, ""); }},
      {"key", [&] { dialogs.KeyEntry(text); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TSeenBox seen = WithModalBox(c.open, accept);
    ASSERT_TRUE(seen.found);
    EXPECT_TRUE(seen.texts.contains(expected)) << seen.texts.toStdString();
    EXPECT_TRUE(seen.plain);
    EXPECT_FALSE(seen.links);
  }
}

TEST(TQtDialogsView, QuestionAndInputBoxHandBackTheAnswer) {
  App();
  TQtDialogs dialogs;
  const auto press = [](QMessageBox::StandardButton which, const char* caption) {
    return [which, caption](QDialog& d) {
      auto& box = static_cast<QMessageBox&>(d);
      ASSERT_NE(box.button(which), nullptr);
      EXPECT_EQ(box.button(which)->text(), QString::fromUtf8(caption));
      box.button(which)->click();
    };
  };
  bool yes = false;
  WithModalBox([&] { yes = dialogs.Question("Öffnen?"); }, press(QMessageBox::Yes, "Ja"));
  EXPECT_TRUE(yes);
  WithModalBox([&] { yes = dialogs.Question("Öffnen?"); }, press(QMessageBox::No, "Nein"));
  EXPECT_FALSE(yes);
  // Closing the box without a button is a No.
  yes = true;
  WithModalBox([&] { yes = dialogs.Question("Öffnen?"); }, [](QDialog& d) { d.reject(); });
  EXPECT_FALSE(yes);

  std::optional<std::string> answer;
  WithModalBox([&] { answer = dialogs.InputBox("Create Directory", "Enter Directory Name", "vorgabe"); },
               [](QDialog& d) {
                 auto& box = static_cast<QInputDialog&>(d);
                 EXPECT_EQ(box.textValue(), "vorgabe");
                 box.setTextValue(QString::fromUtf8("Neuer Ordner ä"));
                 box.accept();
               });
  EXPECT_EQ(answer, std::optional<std::string>("Neuer Ordner ä"));
  WithModalBox([&] { answer = dialogs.InputBox("c", "p", ""); }, [](QDialog& d) { d.reject(); });
  EXPECT_EQ(answer, std::nullopt);
}

// Escape closes every box: a message box goes away, a question is a No, an
// input box and the key entry answer nothing. In an input box Tab walks from
// the field to the buttons and back.
TEST(TQtDialogsView, EscapeClosesEveryBoxAndTabWalksTheInputBox) {
  App();
  TQtDialogs dialogs;
  int tabs = 0;  // Tab presses from the input field back to it, in both input boxes
  QStringList visited;
  const auto escape = [&tabs, &visited](QDialog& d) {
    d.activateWindow();
    QApplication::setActiveWindow(&d);
    if (auto* input = qobject_cast<QInputDialog*>(&d)) {
      input->setTextValue("getippt");
      QWidget* field = nullptr;
      for (QLineEdit* e : d.findChildren<QLineEdit*>())
        if (e->isVisible()) field = e;
      ASSERT_NE(field, nullptr);
      field->setFocus();
      QApplication::processEvents();
      ASSERT_EQ(QApplication::focusWidget(), field);
      for (int i = 0; i < 6; ++i) {
        PressKey(Qt::Key_Tab);
        ++tabs;
        QWidget* now = QApplication::focusWidget();
        visited << (now ? QString::fromUtf8(now->metaObject()->className()) : QStringLiteral("<none>"));
        if (QApplication::focusWidget() == field) break;
      }
    }
    PressKey(Qt::Key_Escape);
  };
  bool answered_yes = true;
  std::optional<std::string> input = "x";
  std::optional<std::string> key = "x";
  for (const auto& open : std::initializer_list<std::function<void()>>{
           [&] { dialogs.MessageBox("Error 550", TMsgKind::mkError); },
           [&] { answered_yes = dialogs.Question("Öffnen?"); },
           [&] { input = dialogs.InputBox("Create Directory", "Enter Directory Name", ""); },
           [&] { key = dialogs.KeyEntry("Schlüssel"); }}) {
    const TSeenBox seen = WithModalBox(open, escape);
    EXPECT_TRUE(seen.found);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  }
  EXPECT_FALSE(answered_yes);
  EXPECT_EQ(input, std::nullopt);
  EXPECT_EQ(key, std::nullopt);
  EXPECT_EQ(tabs, 6) << "field, OK, Cancel in the input box and the key entry; visited: "
                     << visited.join(", ").toStdString();
}

// The certificate window: its rows and intro as plain text, one button per
// answer handing that answer back, closing it (Escape) refuses.
TEST(TQtDialogsView, CertificateWindowShowsRowsAndHandsBackTheButton) {
  App();
  TQtDialogs dialogs;
  TCertificatePrompt p;
  p.Caption = "Zertifikat des Servers prüfen";
  p.Intro = "WARNUNG: anders";
  p.Changed = true;
  p.Rows = {{"Ausgestellt für", kHostile}, {"Grund", "Das Zertifikat ist selbst signiert"}};
  p.Buttons = {{TCertificateAnswer::caTrustOnce, "Einmal vertrauen"},
               {TCertificateAnswer::caTrustAlways, "Immer vertrauen"},
               {TCertificateAnswer::caCancel, "Abbrechen"}};
  const auto click = [](const char* caption) {
    return [caption](QDialog& d) {
      for (QPushButton* b : d.findChildren<QPushButton*>())
        if (b->text() == QString::fromUtf8(caption)) return b->click();
      ADD_FAILURE() << "no button " << caption;
      d.reject();
    };
  };
  const struct {
    const char* button;
    TCertificateAnswer want;
  } cases[] = {{"Einmal vertrauen", TCertificateAnswer::caTrustOnce},
               {"Immer vertrauen", TCertificateAnswer::caTrustAlways},
               {"Abbrechen", TCertificateAnswer::caCancel}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    TCertificateAnswer got = TCertificateAnswer::caCancel;
    const TSeenBox seen = WithModalBox([&] { got = dialogs.CertificateWindow(p); }, click(c.button));
    ASSERT_TRUE(seen.found);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(seen.texts.contains(QString::fromUtf8(kHostile)));
    EXPECT_TRUE(seen.texts.contains(QStringLiteral("WARNUNG: anders")));
    EXPECT_TRUE(seen.texts.contains(QString::fromUtf8("Ausgestellt für:")));
    EXPECT_TRUE(seen.plain);
    EXPECT_FALSE(seen.links);
  }
  TCertificateAnswer got = TCertificateAnswer::caTrustAlways;
  WithModalBox([&] { got = dialogs.CertificateWindow(p); },
               [](QDialog& d) {
                 d.activateWindow();
                 QApplication::setActiveWindow(&d);
                 PressKey(Qt::Key_Escape);
               });
  EXPECT_EQ(got, TCertificateAnswer::caCancel);
}

}  // namespace
}  // namespace talvik::test
