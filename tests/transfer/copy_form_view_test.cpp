// The transfer window's Qt view, offscreen: the controls exist with their texts,
// state and view stay in step both ways, and a folder of 100,000 entries is
// shown through the model.
#include "transfer/copy_form_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QTableWidget>
#include <array>
#include <filesystem>

#include "platform/dialogs_qt.h"
#include "support/keyboard_qt.h"
#include "support/qt_app.h"
#include "support/scripted_dialogs.h"
#include "support/test_util.h"

namespace talvik {
namespace {

using test::App;
using test::CutTexts;
using test::FocusName;
using test::PressKey;
using test::TabChain;

class CopyFormViewTest : public ::testing::Test {
 protected:
  CopyFormViewTest()
      : folders(box.Path() + "/cfg", box.Path() + "/data", box.Path() + "/tmp", box.Path() + "/home"),
        ftp(loop),
        form(ftp, dialogs, folders) {
    App();
    std::filesystem::create_directories(box.Path() + "/home/sub");
    box.Write("home/a.txt", "abc");
    form.MountsFile = box.Path() + "/none";
  }
  template <typename T>
  T* Find(QWidget& w, const char* name) {
    T* c = w.findChild<T*>(name);
    EXPECT_NE(c, nullptr) << name;
    return c;
  }

  test::TSandbox box;
  TFolders folders;
  TEventLoop loop;
  TSecureFtpClient ftp;
  test::TScriptedDialogs dialogs;
  Tcopyform form;
};

TEST_F(CopyFormViewTest, ControlsCarryTheirTexts) {
  TCopyFormView view(form, dialogs);
  const struct {
    const char* name;
    const char* text;
  } labels[] = {{"HeadLabel1", "Talvik FTP CLIENT"}, {"Label3", "Lokaler Rechner"},
                {"Label4", "Serveraktionen:"},       {"Label5", "Transfer:"},
                {"Label6", "lokale Aktionen:"},      {"Label1", "FTP Server"},
                {"Label2", "Server Ordner:"}};
  for (const auto& c : labels)
    if (auto* l = Find<QLabel>(view, c.name)) {
      EXPECT_EQ(l->text(), QString::fromUtf8(c.text)) << c.name;
    }
  const struct {
    const char* name;
    const char* hint;
  } buttons[] = {{"RxSpeedButton1", "Ordner löschen"},
                 {"RxSpeedButton2", "Ordner wechseln"},
                 {"RxSpeedButton3", "Neuen Ordner erstellen"},
                 {"RxSpeedButton4", "Datei ansehen"},
                 {"RxSpeedButton5", "Upload"},
                 {"RxSpeedButton6", "Lösche Serverdatei"},
                 {"RxSpeedButton7", "Download"},
                 {"RxSpeedButton8", "Lösche lokale Datei"},
                 {"RxSpeedButton9", "Alle lokalen Dateien auswählen"},
                 {"RxSpeedButton10", "Übertragung abbrechen"}};
  for (const auto& c : buttons)
    if (auto* b = Find<QToolButton>(view, c.name)) {
      EXPECT_EQ(b->toolTip(), QString::fromUtf8(c.hint)) << c.name;
      EXPECT_FALSE(b->icon().isNull()) << c.name;
    }
  if (auto* b = Find<QPushButton>(view, "CancelBut")) {
    EXPECT_EQ(b->text(), QString::fromUtf8("Schließen"));
  }
  if (auto* r = Find<QRadioButton>(view, "RadioGroup1Binary")) {
    EXPECT_EQ(r->text(), QString::fromUtf8("Binär"));
    EXPECT_TRUE(r->isChecked());
  }
  if (auto* r = Find<QRadioButton>(view, "RadioGroup1Ascii")) {
    EXPECT_EQ(r->text(), "ASCII");
  }
  auto* grid = Find<QTableView>(view, "StringGrid1");
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->model()->headerData(0, Qt::Horizontal).toString(), "Dateiname");
  EXPECT_EQ(grid->model()->headerData(1, Qt::Horizontal).toString(), QString::fromUtf8("Größe"));
  EXPECT_EQ(grid->model()->headerData(2, Qt::Horizontal).toString(), "Datum");
  EXPECT_TRUE(grid->horizontalHeader()->sectionsMovable());
  auto* memo = Find<QPlainTextEdit>(view, "Memo1");
  ASSERT_NE(memo, nullptr);
  EXPECT_TRUE(memo->styleSheet().contains("color:white"));
  auto* counter = Find<QLabel>(view, "Label8");
  ASSERT_NE(counter, nullptr);
  EXPECT_TRUE(counter->isHidden());
  form.ShowByteCounter();
  EXPECT_FALSE(counter->isHidden());
}

TEST_F(CopyFormViewTest, StateAndViewInStepBothWays) {
  TCopyFormView view(form, dialogs);
  form.Show();  // shows the view, which runs FormShow
  EXPECT_TRUE(view.isVisible());
  auto* edit = Find<QLineEdit>(view, "RemoteDirEdit");
  auto* ascii = Find<QRadioButton>(view, "RadioGroup1Ascii");
  auto* grid = Find<QTableView>(view, "StringGrid1");
  auto* list = Find<QListView>(view, "filelistbox1");
  auto* memo = Find<QPlainTextEdit>(view, "Memo1");
  ASSERT_TRUE(edit && ascii && grid && list && memo);

  form.RemoteDirEdit.SetText("/pub");
  EXPECT_EQ(edit->text(), "/pub");
  edit->setText("/srv");
  EXPECT_EQ(form.RemoteDirEdit.Text(), "/srv");

  ascii->setChecked(true);
  EXPECT_FALSE(form.BinaryChosen());
  form.RadioGroup1.SetItemIndex(0);
  EXPECT_FALSE(ascii->isChecked());

  // Grid: rows and selection from the state, selection from the view.
  form.StringGrid1.BeginUpdate();
  for (int i = 0; i < 5; ++i) form.StringGrid1.AppendRow({"f" + std::to_string(i), "1", "Jan 1 12:00"});
  form.StringGrid1.EndUpdate();
  ASSERT_EQ(grid->model()->rowCount(), 6);        // the empty second row of a new grid, then five
  EXPECT_EQ(grid->verticalHeader()->count(), 6);  // the view itself knows the rows
  form.StringGrid1.SetSelection(3, 4);
  EXPECT_EQ(grid->selectionModel()->selectedRows().size(), 2);
  EXPECT_TRUE(grid->selectionModel()->isRowSelected(2, QModelIndex()));
  grid->selectRow(5);
  EXPECT_EQ(form.StringGrid1.Selection(), (TStringGrid::TSelection{6, 6}));
  EXPECT_EQ(form.StringGrid1.Cell(0, 6), "f4");

  // Local list: filled by FormShow, selection both ways.
  ASSERT_EQ(list->model()->rowCount(), form.filelistbox1.Count());
  EXPECT_TRUE(list->visualRect(list->model()->index(form.filelistbox1.Count() - 1, 0)).isValid());
  ASSERT_GE(form.filelistbox1.Count(), 3);
  form.SelectAllButClick();
  for (int i = 0; i < form.filelistbox1.Count(); ++i)
    EXPECT_EQ(list->selectionModel()->isRowSelected(i, QModelIndex()), form.filelistbox1.Selected(i)) << i;
  list->selectionModel()->select(list->model()->index(1, 0), QItemSelectionModel::ClearAndSelect);
  EXPECT_EQ(form.filelistbox1.SelCount(), 1);
  EXPECT_TRUE(form.filelistbox1.Selected(1));

  form.LogBoth("mkdir x");
  form.LogBoth("chdir y");
  EXPECT_EQ(memo->toPlainText(), "mkdir x\nchdir y");

  form.CancelButClick();  // not connected: only hides
  EXPECT_FALSE(view.isVisible());
}

TEST_F(CopyFormViewTest, DoubleClickAndEnterNavigateOnce) {
  TCopyFormView view(form, dialogs);
  form.Show();
  auto* list = Find<QListView>(view, "filelistbox1");
  ASSERT_NE(list, nullptr);
  const std::string home = box.Path() + "/home";
  int sub = -1;
  for (int i = 0; i < form.filelistbox1.Count(); ++i)
    if (form.filelistbox1.Items()[static_cast<size_t>(i)] == "***" + home + "/sub^0") sub = i;
  ASSERT_GE(sub, 0);
  // A double-click of the mouse on the folder enters it, and only it (not its
  // first item too).
  const QPoint at = list->visualRect(list->model()->index(sub, 0)).center();
  for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                            QEvent::MouseButtonRelease}) {
    QMouseEvent ev(type, QPointF(at), QPointF(list->viewport()->mapToGlobal(at)), Qt::LeftButton,
                   type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &ev);
  }
  QApplication::processEvents();
  EXPECT_EQ(form.LocalDirectory(), home + "/sub");
  // Enter on "..": one level up.
  list->setCurrentIndex(list->model()->index(0, 0));
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QApplication::sendEvent(list, &enter);
  EXPECT_EQ(form.LocalDirectory(), home + "/");
}

TEST_F(CopyFormViewTest, HundredThousandRowsThroughTheModel) {
  TCopyFormView view(form, dialogs);
  view.resize(900, 600);
  view.show();
  form.StringGrid1.BeginUpdate();
  form.StringGrid1.SetRowCount(1);
  for (int i = 0; i < 100000; ++i)
    form.StringGrid1.AppendRow({"file " + std::to_string(i), "123", "Jan 1 12:00"});
  form.StringGrid1.EndUpdate();
  auto* grid = Find<QTableView>(view, "StringGrid1");
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->model()->rowCount(), 100000);
  EXPECT_EQ(grid->verticalHeader()->count(), 100000);
  EXPECT_EQ(grid->model()->data(grid->model()->index(99999, 0)).toString(), "file 99999");
  EXPECT_TRUE(view.findChildren<QTableWidget*>().isEmpty());
  grid->scrollToBottom();
  QApplication::processEvents();
  form.StringGrid1.SetSelection(100000, 100000);
  EXPECT_TRUE(grid->selectionModel()->isRowSelected(99999, QModelIndex()));
}

// The grid's columns fit the width the layout gave it, without a scroll bar.
TEST_F(CopyFormViewTest, GridColumnsFitAfterAResize) {
  TCopyFormView view(form, dialogs);
  view.show();
  for (const QSize size : {QSize(1200, 800), QSize(1201, 800), QSize(950, 640)}) {
    view.resize(size);
    QApplication::processEvents();
    auto* grid = Find<QTableView>(view, "StringGrid1");
    ASSERT_NE(grid, nullptr);
    int sum = 0;
    for (int c = 0; c < grid->model()->columnCount(); ++c) sum += grid->columnWidth(c);
    EXPECT_LE(sum, grid->viewport()->width()) << size.width();
    EXPECT_EQ(form.StringGrid1.Width(), grid->viewport()->width()) << size.width();
  }
}

// Tab walks the window as it reads: the local side, the command column top to
// bottom, the server folder and grid, the log and "Schließen". Escape does not
// close the transfer window (it would end the session).
TEST_F(CopyFormViewTest, TabWalksTheWindowInReadingOrder) {
  TCopyFormView view(form, dialogs);
  form.Show();
  ASSERT_TRUE(view.isVisible());
  const QStringList want{"DriveComboBox1", "filelistbox1",   "RxSpeedButton1",    "RxSpeedButton2",
                         "RxSpeedButton3", "RxSpeedButton4", "RxSpeedButton6",    "RxSpeedButton10",
                         "RxSpeedButton5", "RxSpeedButton7", "RadioGroup1Binary", "RxSpeedButton8",
                         "RxSpeedButton9", "RemoteDirEdit",  "StringGrid1",       "Memo1",
                         "CancelBut"};
  EXPECT_EQ(TabChain(view, Find<QWidget>(view, "DriveComboBox1")), want);
  Find<QWidget>(view, "StringGrid1")->setFocus();
  PressKey(Qt::Key_Escape);
  EXPECT_TRUE(view.isVisible());
  EXPECT_TRUE(form.Window.Showing());
}

// At its default size every text of the window is whole, and the size and date
// columns of the server grid show their texts whole.
TEST_F(CopyFormViewTest, EveryTextFitsAtTheDefaultSize) {
  TStringGrid& g = form.StringGrid1;
  const std::vector<std::array<const char*, 3>> rows{{"..", "<DIR>", ""},
                                                     {"Neuer Ordner", "<DIR>", "Jan  5 12:00"},
                                                     {"daten.bin", "52428800", "Dec 13 06:40"},
                                                     {"bericht 2026.pdf", "1234567890", "Mar 14  2001"}};
  g.SetRowCount(static_cast<int>(rows.size()) + 1);
  for (size_t r = 0; r < rows.size(); ++r)
    for (int c = 0; c < 3; ++c) g.SetCell(c, static_cast<int>(r) + 1, rows[r][static_cast<size_t>(c)]);
  TCopyFormView view(form, dialogs);
  EXPECT_EQ(view.size(), QSize(900, 620));
  form.Show();
  QApplication::processEvents();
  EXPECT_EQ(CutTexts(view), QStringList{});
  auto* grid = Find<QTableView>(view, "StringGrid1");
  ASSERT_NE(grid, nullptr);
  const QFontMetrics fm = grid->fontMetrics();
  int sum = 0;
  for (int c = 0; c < 3; ++c) sum += grid->columnWidth(c);
  EXPECT_LE(sum, grid->viewport()->width());
  for (int c = 1; c < 3; ++c) {
    int need = grid->horizontalHeader()->fontMetrics().horizontalAdvance(
        grid->model()->headerData(c, Qt::Horizontal).toString());
    for (int r = 0; r < grid->model()->rowCount(); ++r)
      need = std::max(need, fm.horizontalAdvance(grid->model()->index(r, c).data().toString()));
    EXPECT_GE(grid->columnWidth(c), need + 8) << "column " << c;
  }
  EXPECT_GE(grid->columnWidth(0), Tcopyform::kMinNameWidth);
  // Wider, the resize rule's own widths hold again where they leave room.
  view.resize(1400, 800);
  QApplication::processEvents();
  QApplication::processEvents();
  const int w = grid->viewport()->width();
  EXPECT_EQ(grid->columnWidth(1), w / 3 - 65);
  EXPECT_EQ(grid->columnWidth(2), w / 3 - 65);
}

// The bar shows its text as it is: the percent sign once, and a file name
// with "%p" in it is not taken for the bar's own placeholders.
TEST_F(CopyFormViewTest, ProgressBarShowsItsTextAsItIs) {
  TCopyFormView view(form, dialogs);
  auto* bar = Find<QProgressBar>(view, "Progress");
  ASSERT_NE(bar, nullptr);
  const struct { const char* name; } cases[] = {{"daten.bin"}, {"rabatt%p.txt"}, {"100%v%m.bin"}};
  form.ShowByteCounter();
  for (const auto& c : cases) {
    form.StartFileProgress(c.name, 1000, 1, 1);
    form.SetByteCount(250);
    QString shown = bar->text();
    shown.remove(QChar(0x200B));
    EXPECT_TRUE(shown.startsWith(QString::fromUtf8(c.name) + QString::fromUtf8(" – 25 %")))
        << shown.toStdString();
    EXPECT_FALSE(shown.contains("%%")) << shown.toStdString();
  }
}

// The memo keeps its newest line in sight, also when the byte counter comes and
// goes; the local folder stands above the list.
TEST_F(CopyFormViewTest, MemoFollowsAndLocalFolderShows) {
  TCopyFormView view(form, dialogs);
  view.resize(900, 600);
  view.show();
  QApplication::processEvents();
  auto* dir = Find<QLabel>(view, "LocalDirLabel");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->text(), QString::fromStdString(box.Path() + "/home"));
  auto* memo = Find<QPlainTextEdit>(view, "Memo1");
  ASSERT_NE(memo, nullptr);
  for (int i = 0; i < 100; ++i) form.Memo1.Add("line " + std::to_string(i));
  form.ShowByteCounter();
  QApplication::processEvents();
  // Whatever moved the view away from the end (a height change, the person):
  // the next line brings it back.
  memo->verticalScrollBar()->setValue(0);
  form.Memo1.Add("last");
  form.HideByteCounter();
  QApplication::processEvents();
  EXPECT_EQ(memo->verticalScrollBar()->value(), memo->verticalScrollBar()->maximum());
  // A memo cut to its line limit is refilled whole and still shows its end.
  for (int i = 0; i < Tcopyform::kMemoMaxLines; ++i) form.Memo1.Add("more " + std::to_string(i));
  QApplication::processEvents();
  EXPECT_GT(memo->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(memo->verticalScrollBar()->value(), memo->verticalScrollBar()->maximum());
}

}  // namespace
}  // namespace talvik
