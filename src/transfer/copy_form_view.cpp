/*
 * The Qt view of the transfer window: it builds one widget for each control of a Tcopyform and
 * keeps the two in step in both directions. Form changes reach the widgets through Listen
 * callbacks that copy captions, visibility, items, selections and widths, and user actions reach
 * the form only through Run. The syncing_ flag stops a change the view is writing from echoing
 * back, and serial counters skip reloads when nothing changed. Show, resize and close events first
 * tell the form the current sizes, then become FormShow, FormResize with Panel2Resize, and Hide.
 */
#include "transfer/copy_form_view.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelection>
#include <QKeyEvent>
#include <QPainter>
#include <QProgressBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "platform/controls_qt.h"
#include "platform/dialogs_qt.h"

namespace talvik {

namespace {

// Both the local list rows (through the delegate's size hint) and the grid rows (through its fixed
// section size) are this tall, so the two panes line up row for row.
constexpr int kRowHeight = 18;

// Maps an item colour to a pen colour; icDefault, and any value the switch does not name, falls
// back to the font colour passed in.
QColor ColourOf(TItemColour c, const QColor& font) {
  switch (c) {
    case TItemColour::icGrey:
      return QColor(Qt::gray);
    case TItemColour::icRed:
      return QColor(Qt::red);
    case TItemColour::icBlue:
      return QColor(Qt::blue);
    case TItemColour::icCyan:
      return QColor(Qt::darkCyan);
    case TItemColour::icDefault:
      break;
  }
  return font;
}

// Paints the local list items after the window's painting rules: the name in
// its colour, the size column 100 pixels before the right edge.
class TLocalItemDelegate : public QStyledItemDelegate {
 public:
  TLocalItemDelegate(const TAHListBox& list, QObject* parent) : QStyledItemDelegate(parent), list_(list) {}

  // The style draws background, focus and selection with the text cleared; the text is then drawn
  // by hand. The name is clipped kSizeColumn short of the right edge, and the size text fills the
  // last kSizeColumn pixels. A selected row draws its name in the highlighted-text colour instead
  // of its item colour.
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    opt.text.clear();
    const QWidget* w = option.widget;
    QStyle* style = w ? w->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, p, w);

    const QFontMetrics fm(option.font);
    // Text, colour and size text come from the list state, which is given the width of a text in
    // this row's font.
    const TItemPaint paint = list_.Paint(
        index.row(), [&fm](std::string_view s) { return fm.horizontalAdvance(ToQ(std::string(s))); });
    const bool selected = option.state & QStyle::State_Selected;
    const QColor font = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    p->save();
    p->setPen(selected ? font : ColourOf(paint.Colour, font));
    // A 2-pixel inset on each side keeps the text off the item's edges.
    const QRect r = option.rect.adjusted(2, 0, -2, 0);
    p->drawText(r.adjusted(0, 0, -TAHListBox::kSizeColumn, 0), Qt::AlignVCenter | Qt::AlignLeft,
                ToQ(paint.Text));
    // Only items with a size text get the size column, and it uses the plain font colour even when
    // the name is coloured.
    if (!paint.SizeText.empty()) {
      p->setPen(font);
      p->drawText(QRect(r.right() - TAHListBox::kSizeColumn, r.top(), TAHListBox::kSizeColumn, r.height()),
                  Qt::AlignVCenter | Qt::AlignLeft, ToQ(paint.SizeText));
    }
    p->restore();
  }
  // Uniform item sizes are set on the list, so this hint makes every row kRowHeight tall; 100 is
  // only the hinted width.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    return QSize(100, kRowHeight);
  }

 private:
  const TAHListBox& list_;
};

}  // namespace

QString ProgressFormat(QString text) {
  // The bar replaces %p, %v and %m in its format and knows no escape for "%":
  // a zero-width space after the "%" keeps such a pair (from a file name) as
  // it is, and a lone "%" (the percent sign) shows as it is.
  for (const char* pair : {"%p", "%v", "%m"})
    text.replace(QLatin1String(pair), QString(QChar('%')) + QChar(0x200B) + QChar(pair[1]));
  // Example: the name "a%p.txt" leaves as "a%", a zero-width space, "p.txt", which the bar shows
  // unchanged instead of putting the percentage in.
  return text;
}

// ---- models ---------------------------------------------------------------------

int TGridModel::rowCount(const QModelIndex& parent) const {
  // Only the root index has rows, so the view sees a flat table.
  return parent.isValid() ? 0 : rows_;
}

int TGridModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : cols_;
}

QVariant TGridModel::data(const QModelIndex& index, int role) const {
  if (role != Qt::DisplayRole || !index.isValid()) return {};
  // Model rows start below the grid's fixed rows: with one fixed row, model row 0 reads grid row
  // 1, and the fixed row becomes the header.
  return ToQ(grid_.Cell(index.column(), index.row() + grid_.FixedRows()));
}

QVariant TGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
  // With no fixed row the header shows 1-based column numbers, so section 0 reads 1.
  if (grid_.FixedRows() < 1) return section + 1;
  return ToQ(grid_.Cell(section, 0));
}

int TLocalListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows_;
}

QVariant TLocalListModel::data(const QModelIndex& index, int role) const {
  // A row at or past the list's Count gives an empty value instead of indexing past the items.
  if (!index.isValid() || index.row() >= list_.Count()) return {};
  if (role == Qt::DisplayRole) return ToQ(list_.Paint(index.row()).Text);
  if (role == Qt::ToolTipRole)
    return ToQ(Tcopyform::ItemPath(list_.Items()[static_cast<size_t>(index.row())]));
  return {};
}

// ---- the window -------------------------------------------------------------------

TCopyFormView::TCopyFormView(Tcopyform& form, TDialogs& dialogs, QWidget* parent)
    : QWidget(parent), form_(form), dialogs_(dialogs) {
  // Object names matter here: the tab order below finds the command buttons by the names given in
  // AddButton.
  setObjectName("copyform");
  setWindowTitle(ToQ(form_.Window.Caption()));
  resize(900, 620);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(4, 4, 4, 4);
  QLabel* head = AddLabel(form_.HeadLabel1, "HeadLabel1", this);
  head->setStyleSheet(
      "QLabel{color:white;font-weight:bold;font-size:16px;padding:6px;"
      "background:qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 #0b3d91,stop:1 #8aa4c8);}");
  root->addWidget(head);

  auto* panes = new QHBoxLayout;
  root->addLayout(panes, 1);

  // Left: the local computer.
  panel2_ = new QWidget(this);
  panel2_->setObjectName("Panel2");
  auto* left = new QVBoxLayout(panel2_);
  left->setContentsMargins(0, 0, 0, 0);
  left->addWidget(AddLabel(form_.Label3, "Label3", panel2_));
  drives_ = new QComboBox(panel2_);
  drives_->setObjectName("DriveComboBox1");
  left->addWidget(drives_);
  QLabel* label7 = AddLabel(form_.Label7, "Label7", panel2_);
  left->addWidget(label7);
  // The folder the list shows; the whole path stands in its tip as well.
  QLabel* local_dir = AddLabel(form_.LocalDirLabel, "LocalDirLabel", panel2_);
  local_dir->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // An ignored horizontal policy with a 1-pixel minimum lets a long path be cut off instead of
  // widening the left pane.
  local_dir->setMinimumWidth(1);
  local_dir->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  Listen(form_.LocalDirLabel,
         [local_dir, this] { local_dir->setToolTip(ToQ(form_.LocalDirLabel.Caption())); });
  left->addWidget(local_dir);
  list_ = new QListView(panel2_);
  list_->setObjectName("filelistbox1");
  // Several items can be selected; the selection is mirrored into the list's Selected flags in
  // BindLocalList.
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setUniformItemSizes(true);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_model_ = new TLocalListModel(form_.filelistbox1, this);
  list_->setModel(list_model_);
  list_->setItemDelegate(new TLocalItemDelegate(form_.filelistbox1, list_));
  left->addWidget(list_, 1);
  panes->addWidget(panel2_);

  // Right: the command column and the server pane.
  auto* panel1 = new QWidget(this);
  panel1->setObjectName("Panel1");
  auto* right = new QHBoxLayout(panel1);
  right->setContentsMargins(0, 0, 0, 0);
  auto* commands = new QVBoxLayout;
  right->addLayout(commands);
  commands->addWidget(AddLabel(form_.Label4, "Label4", panel1));
  // Each command button calls its form handler through a member pointer; AddButton routes the
  // click through Run. The order of these calls is the column's order from top to bottom.
  auto add = [&](TLabel& b, const char* name, QStyle::StandardPixmap icon, void (Tcopyform::*fn)()) {
    commands->addWidget(AddButton(
        b, name, icon, [this, fn] { (form_.*fn)(); }, panel1));
  };
  add(form_.RxSpeedButton1, "RxSpeedButton1", QStyle::SP_TrashIcon, &Tcopyform::RmDirButClick);
  add(form_.RxSpeedButton2, "RxSpeedButton2", QStyle::SP_DirOpenIcon, &Tcopyform::ChgDirButClick);
  add(form_.RxSpeedButton3, "RxSpeedButton3", QStyle::SP_FileDialogNewFolder, &Tcopyform::MkDirButClick);
  add(form_.RxSpeedButton4, "RxSpeedButton4", QStyle::SP_FileDialogContentsView, &Tcopyform::ViewButClick);
  add(form_.RxSpeedButton6, "RxSpeedButton6", QStyle::SP_DialogDiscardButton, &Tcopyform::DelRemFileButClick);
  add(form_.RxSpeedButton10, "RxSpeedButton10", QStyle::SP_BrowserStop, &Tcopyform::AbortButClick);
  commands->addWidget(AddLabel(form_.Label5, "Label5", panel1));
  add(form_.RxSpeedButton5, "RxSpeedButton5", QStyle::SP_ArrowRight, &Tcopyform::UploadButClick);
  add(form_.RxSpeedButton7, "RxSpeedButton7", QStyle::SP_ArrowLeft, &Tcopyform::DownloadButClick);
  auto* radio = new QGroupBox(panel1);
  radio->setObjectName("RadioGroup1");
  auto* radio_layout = new QVBoxLayout(radio);
  // The two radio buttons take indexes 0 and 1 of the group's items; at() throws if fewer than two
  // exist.
  binary_ = new QRadioButton(ToQ(form_.RadioGroup1.Items().at(0)), radio);
  ascii_ = new QRadioButton(ToQ(form_.RadioGroup1.Items().at(1)), radio);
  binary_->setObjectName("RadioGroup1Binary");
  ascii_->setObjectName("RadioGroup1Ascii");
  radio_layout->addWidget(binary_);
  radio_layout->addWidget(ascii_);
  commands->addWidget(radio);
  commands->addWidget(AddLabel(form_.Label6, "Label6", panel1));
  add(form_.RxSpeedButton8, "RxSpeedButton8", QStyle::SP_DialogDiscardButton, &Tcopyform::DelLocFileButClick);
  add(form_.RxSpeedButton9, "RxSpeedButton9", QStyle::SP_DialogApplyButton, &Tcopyform::SelectAllButClick);
  commands->addStretch(1);
  QLabel* counter = AddLabel(form_.Label8, "Label8", panel1);
  // The counter coming and going must not move the rest of the window.
  QSizePolicy keep_counter = counter->sizePolicy();
  keep_counter.setRetainSizeWhenHidden(true);
  counter->setSizePolicy(keep_counter);
  commands->addWidget(counter);

  auto* server = new QVBoxLayout;
  right->addLayout(server, 1);
  server->addWidget(AddLabel(form_.Label1, "Label1", panel1));
  server->addWidget(AddLabel(form_.Label2, "Label2", panel1));
  // The field starts with the form's text and is kept in step both ways further down.
  remote_dir_ = new QLineEdit(ToQ(form_.RemoteDirEdit.Text()), panel1);
  remote_dir_->setObjectName("RemoteDirEdit");
  server->addWidget(remote_dir_);
  grid_ = new QTableView(panel1);
  grid_->setObjectName("StringGrid1");
  grid_model_ = new TGridModel(form_.StringGrid1, this);
  grid_->setModel(grid_model_);
  grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // Rows can only be selected as one block, which matches the form's single Top and Bottom
  // selection.
  grid_->setSelectionMode(QAbstractItemView::ContiguousSelection);
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->verticalHeader()->setVisible(false);
  grid_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  grid_->verticalHeader()->setDefaultSectionSize(kRowHeight);
  // Columns can be dragged; widths are still set by logical column, so each keeps its width after
  // a move.
  grid_->horizontalHeader()->setSectionsMovable(true);
  grid_->setWordWrap(false);
  // Tab leaves the grid for the next control instead of walking its cells.
  grid_->setTabKeyNavigation(false);
  server->addWidget(grid_, 1);
  panes->addWidget(panel1, 1);

  auto* progress = new QProgressBar(this);
  progress->setObjectName("Progress");
  // The form's Position is read on a 0 to 100 scale.
  progress->setRange(0, 100);
  progress->setTextVisible(true);
  // Run once for the starting state, then again whenever the form's Progress control changes.
  auto sync_progress = [progress, this] {
    progress->setValue(form_.Progress.Position());
    progress->setFormat(ProgressFormat(ToQ(form_.Progress.Text())));
    progress->setVisible(form_.Progress.Visible());
  };
  sync_progress();
  Listen(form_.Progress, sync_progress);
  // The bar keeps its place when hidden, so the memo below does not jump.
  QSizePolicy keep = progress->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  progress->setSizePolicy(keep);
  root->addWidget(progress);

  memo_ = new QPlainTextEdit(this);
  memo_->setObjectName("Memo1");
  memo_->setReadOnly(true);
  memo_->setTabChangesFocus(true);
  memo_->setStyleSheet("QPlainTextEdit{background:#808080;color:white;}");
  memo_->setMaximumHeight(120);
  root->addWidget(memo_);

  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  auto* cancel = new QPushButton(ToQ(form_.CancelBut.Caption()), this);
  cancel->setObjectName("CancelBut");
  Listen(form_.CancelBut, [cancel, this] { cancel->setText(ToQ(form_.CancelBut.Caption())); });
  // "Schließen" goes through Run like every other handler, so it acts on the same form state.
  connect(cancel, &QPushButton::clicked, this, [this] { Run([this] { form_.CancelButClick(); }); });
  bottom->addWidget(cancel);
  root->addLayout(bottom);

  // State and view in step.
  BindDrives();
  BindLocalList();
  BindGrid();
  BindMemo(form_.Memo1, memo_, listeners_);
  // The signal blockers keep setChecked from firing toggled, which would write the index back
  // through Run.
  auto sync_radio = [this] {
    QSignalBlocker b1(binary_), b2(ascii_);
    binary_->setChecked(form_.RadioGroup1.ItemIndex() == 0);
    ascii_->setChecked(form_.RadioGroup1.ItemIndex() == 1);
  };
  sync_radio();
  Listen(form_.RadioGroup1, sync_radio);
  // Only the button turned on writes the index; the other button's toggled(false) is ignored, so a
  // switch writes once.
  connect(binary_, &QRadioButton::toggled, this, [this](bool on) {
    if (on) Run([this] { form_.RadioGroup1.SetItemIndex(0); });
  });
  connect(ascii_, &QRadioButton::toggled, this, [this](bool on) {
    if (on) Run([this] { form_.RadioGroup1.SetItemIndex(1); });
  });
  Listen(form_.RemoteDirEdit, [this] {
    const QString t = ToQ(form_.RemoteDirEdit.Text());
    // The text is set only when it differs, so a text the user typed and the form stored is not
    // set again under the cursor.
    if (remote_dir_->text() != t) remote_dir_->setText(t);
  });
  // Enter in the server folder field changes to the folder typed.
  connect(remote_dir_, &QLineEdit::returnPressed, this, [this] { Run([this] { form_.ChgDirButClick(); }); });
  connect(remote_dir_, &QLineEdit::textChanged, this, [this](const QString& t) {
    const std::string v = FromQ(t);
    // The form hears only of texts it does not already hold; v is captured by value because t
    // lives only for this call.
    if (v != form_.RemoteDirEdit.Text()) Run([this, v] { form_.RemoteDirEdit.SetText(v); });
  });
  Listen(form_.Panel2, [this] {
    // A width of 0 or less leaves the pane as the layout sizes it; any other width is forced on
    // it.
    if (form_.Panel2.Width() > 0) panel2_->setFixedWidth(form_.Panel2.Width());
  });
  Listen(form_.Window, [this] { ApplyWindowState(); });

  // The size and date columns are as wide as their texts in the grid's fonts.
  form_.MeasureText = [this](std::string_view s) {
    const QString t = ToQ(std::string(s));
    return std::max(grid_->fontMetrics().horizontalAdvance(t),
                    grid_->horizontalHeader()->fontMetrics().horizontalAdvance(t));
  };

  // The keyboard walks the window as it reads: the local side, the command
  // column top to bottom, the server folder and grid, the log, "Schließen".
  std::vector<QWidget*> order{drives_, list_};
  // findChild looks the buttons up by the object names given in AddButton.
  for (const char* name : {"RxSpeedButton1", "RxSpeedButton2", "RxSpeedButton3", "RxSpeedButton4",
                           "RxSpeedButton6", "RxSpeedButton10", "RxSpeedButton5", "RxSpeedButton7"})
    order.push_back(findChild<QWidget*>(name));
  order.push_back(binary_);
  order.push_back(ascii_);
  for (const char* name : {"RxSpeedButton8", "RxSpeedButton9"}) order.push_back(findChild<QWidget*>(name));
  order.insert(order.end(), {remote_dir_, grid_, memo_, cancel});
  // Each widget is chained to the next, pair by pair, into one tab order.
  for (size_t i = 1; i < order.size(); ++i) setTabOrder(order[i - 1], order[i]);
}

TCopyFormView::~TCopyFormView() {
  // Clearing the function keeps the form from calling into a destroyed view.
  form_.MeasureText = nullptr;
}

void TCopyFormView::Listen(TControl& c, std::function<void()> fn) {
  listeners_.Listen(c, std::move(fn));
}

// Every call from the view into the form goes through RunHandler with this window's dialogs.
void TCopyFormView::Run(const std::function<void()>& fn) {
  RunHandler(dialogs_, fn);
}

QLabel* TCopyFormView::AddLabel(TLabel& label, const char* name, QWidget* parent) {
  auto* l = new QLabel(ToQ(label.Caption()), parent);
  l->setObjectName(name);
  l->setVisible(label.Visible());
  Listen(label, [l, &label] {
    l->setText(ToQ(label.Caption()));
    l->setVisible(label.Visible());
  });
  return l;
}

QToolButton* TCopyFormView::AddButton(TLabel& button, const char* name, QStyle::StandardPixmap icon,
                                      const std::function<void()>& click, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setIcon(style()->standardIcon(icon));
  b->setAutoRaise(true);
  b->setToolTip(ToQ(button.Hint()));
  b->setText(ToQ(button.Caption()));
  // Tooltip and enabled state follow the form from here on; the caption is set only once, here.
  b->setEnabled(button.Enabled());
  Listen(button, [b, &button] {
    b->setToolTip(ToQ(button.Hint()));
    b->setEnabled(button.Enabled());
  });
  connect(b, &QToolButton::clicked, this, [this, click] { Run(click); });
  return b;
}

void TCopyFormView::BindDrives() {
  auto sync = [this] {
    const TComboBox& cb = form_.DriveComboBox1;
    // With signals blocked, the index changes caused by clear and addItems do not reach the form
    // as user choices.
    QSignalBlocker block(drives_);
    QStringList items;
    for (const auto& s : cb.Items()) items << ToQ(s);
    QStringList shown;
    for (int i = 0; i < drives_->count(); ++i) shown << drives_->itemText(i);
    // The entries are rebuilt only when their texts differ from those shown.
    if (shown != items) {
      drives_->clear();
      drives_->addItems(items);
    }
    // An ItemIndex of -1 leaves the combo box with no current entry.
    if (drives_->currentIndex() != cb.ItemIndex()) drives_->setCurrentIndex(cb.ItemIndex());
  };
  sync();
  Listen(form_.DriveComboBox1, sync);
  // Only an index that differs from the form's is passed on, as a user choice.
  connect(drives_, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (i != form_.DriveComboBox1.ItemIndex()) Run([this, i] { form_.DriveComboBox1.UserSelect(i); });
  });
}

void TCopyFormView::BindLocalList() {
  auto sync = [this] {
    if (syncing_) return;
    const TAHListBox& l = form_.filelistbox1;
    // The model reloads only when the items changed (a new serial); selection and repaint are
    // synced on every notification.
    if (l.ItemsSerial() != list_items_serial_) {
      list_items_serial_ = l.ItemsSerial();
      syncing_ = true;
      list_model_->Reload();
      syncing_ = false;
    }
    SyncListSelection();
    list_->viewport()->update();
  };
  sync();
  Listen(form_.filelistbox1, sync);
  // syncing_ stays set while the handler runs, so form notifications raised by SetSelected return
  // early instead of overwriting the Qt selection being read. Only flags that differ are written.
  connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (syncing_) return;
    syncing_ = true;
    Run([this] {
      TAHListBox& l = form_.filelistbox1;
      const QItemSelectionModel* sel = list_->selectionModel();
      for (int i = 0; i < l.Count(); ++i) {
        const bool on = sel->isRowSelected(i, QModelIndex());
        if (on != l.Selected(i)) l.SetSelected(i, on);
      }
    });
    syncing_ = false;
  });
  connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& cur) {
            if (syncing_) return;
            syncing_ = true;
            // No current index tells the form -1.
            Run([this, cur] { form_.filelistbox1.SetFocused(cur.isValid() ? cur.row() : -1); });
            syncing_ = false;
          });
  connect(list_, &QListView::doubleClicked, this, [this](const QModelIndex& index) {
    Run([this, index] {
      // The clicked row is focused first, so the double-click handler acts on that row.
      form_.filelistbox1.SetFocused(index.row());
      form_.filelistbox1DblClick();
    });
  });
  // Enter on the list goes to the key handler (not through "activated", which
  // a double-click emits as well).
  list_->installEventFilter(this);
}

bool TCopyFormView::eventFilter(QObject* watched, QEvent* e) {
  if (watched == list_ && e->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(e)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      Run([this] { form_.filelistbox1KeyPress(Tcopyform::kEnterKey); });
      // Returning true consumes the key, so the list does not also act on Enter.
      return true;
    }
  }
  return QWidget::eventFilter(watched, e);
}

// The wanted selection is built from the form's flags and applied only when it differs; the
// current index moves with NoUpdate, so moving it leaves the selection as it is.
void TCopyFormView::SyncListSelection() {
  const TAHListBox& l = form_.filelistbox1;
  syncing_ = true;
  QItemSelection want;
  for (int i = 0; i < l.Count(); ++i)
    if (l.Selected(i)) want.select(list_model_->index(i), list_model_->index(i));
  QItemSelectionModel* sel = list_->selectionModel();
  if (sel->selection() != want) sel->select(want, QItemSelectionModel::ClearAndSelect);
  const QModelIndex cur = l.ItemIndex() >= 0 ? list_model_->index(l.ItemIndex()) : QModelIndex();
  if (sel->currentIndex() != cur) sel->setCurrentIndex(cur, QItemSelectionModel::NoUpdate);
  syncing_ = false;
}

void TCopyFormView::BindGrid() {
  auto sync = [this] {
    if (syncing_) return;
    const TStringGrid& g = form_.StringGrid1;
    if (g.Serial() == grid_serial_) return;
    grid_serial_ = g.Serial();
    syncing_ = true;
    // A change in the grid's size reloads the model; otherwise the header and every cell are
    // announced as changed, so new texts show without a reset.
    if (grid_model_->SizeChanged())
      grid_model_->Reload();
    else if (grid_model_->columnCount() > 0) {
      emit grid_model_->headerDataChanged(Qt::Horizontal, 0, grid_model_->columnCount() - 1);
      if (grid_model_->rowCount() > 0)
        emit grid_model_->dataChanged(
            grid_model_->index(0, 0),
            grid_model_->index(grid_model_->rowCount() - 1, grid_model_->columnCount() - 1));
    }
    // Column widths come from the form; only widths that differ are set.
    const auto& widths = g.ColWidths();
    for (int c = 0; c < static_cast<int>(widths.size()) && c < grid_model_->columnCount(); ++c)
      if (grid_->columnWidth(c) != widths[static_cast<size_t>(c)])
        grid_->setColumnWidth(c, widths[static_cast<size_t>(c)]);
    syncing_ = false;
    // Called after syncing_ is cleared, because SyncGridSelection sets and clears the flag itself.
    SyncGridSelection();
  };
  sync();
  Listen(form_.StringGrid1, sync);
  connect(grid_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (syncing_) return;
    const QModelIndexList rows = grid_->selectionModel()->selectedRows();
    // Top and bottom of the selected view rows; both stay -1 when nothing is selected.
    int top = -1, bottom = -1;
    for (const QModelIndex& i : rows) {
      if (top < 0 || i.row() < top) top = i.row();
      if (i.row() > bottom) bottom = i.row();
    }
    const int fixed = form_.StringGrid1.FixedRows();
    syncing_ = true;
    Run([this, top, bottom, fixed] {
      if (top < 0)
        form_.StringGrid1.ClearSelection();
      else
        form_.StringGrid1.SetSelection(top + fixed, bottom + fixed);
    });
    // The serial is taken after the handler, so the selection change just made does not trigger a
    // full refresh later.
    grid_serial_ = form_.StringGrid1.Serial();
    syncing_ = false;
  });
  connect(grid_, &QTableView::doubleClicked, this, [this] { Run([this] { form_.StringGrid1DblClick(); }); });
}

void TCopyFormView::SyncGridSelection() {
  const TStringGrid& g = form_.StringGrid1;
  const auto s = g.Selection();
  syncing_ = true;
  QItemSelectionModel* sel = grid_->selectionModel();
  const int top = s.Top - g.FixedRows(), bottom = s.Bottom - g.FixedRows();
  // A selection lying only in the fixed rows clears the view: with one fixed row, Top 0 and Bottom
  // 0 give bottom -1. A Top inside the fixed rows is raised to 0: Top 0 and Bottom 3 select view
  // rows 0 to 2.
  if (s.Top < 0 || bottom < 0) {
    sel->clearSelection();
  } else {
    const QItemSelection want(grid_model_->index(std::max(top, 0), 0),
                              grid_model_->index(bottom, std::max(0, grid_model_->columnCount() - 1)));
    if (sel->selection() != want) sel->select(want, QItemSelectionModel::ClearAndSelect);
  }
  syncing_ = false;
}

void TCopyFormView::TellSizes() {
  // The widths the window's rules use are those after the layout has run.
  if (layout()) layout()->activate();
  form_.ClientWidth = width();
  // Viewport widths are given, which leave out frames and scroll bars.
  form_.StringGrid1.SetWidth(grid_->viewport()->width());
  form_.filelistbox1.SetWidth(list_->viewport()->width());
}

void TCopyFormView::ApplyWindowState() {
  // applying_ guards against re-entry: show() raises showEvent, whose SetShowing(true) notifies
  // the Window listener, which would call this again.
  if (applying_) return;
  applying_ = true;
  setWindowTitle(ToQ(form_.Window.Caption()));
  if (form_.Window.Showing() && !isVisible())
    show();
  else if (!form_.Window.Showing() && isVisible())
    hide();
  applying_ = false;
}

void TCopyFormView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // A window restored by the window manager keeps its folder; only a show by
  // the program starts over.
  if (e->spontaneous()) return;
  // Sizes are told before FormShow, so FormShow works from the current widths.
  TellSizes();
  Run([this] {
    form_.FormShow();
    // The form then records the window as shown, so the Window listener does not show it again.
    form_.Window.SetShowing(true);
  });
}

void TCopyFormView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Sizes are applied at once and again from the event loop, once the grid's scroll bars are
  // settled.
  ApplySizes();
  // The grid's viewport takes its final width (its scroll bars decided) only
  // after this event: the widths are worked out again from the loop.
  QMetaObject::invokeMethod(
      this, [this] { ApplySizes(); }, Qt::QueuedConnection);
}

void TCopyFormView::ApplySizes() {
  // The form's width rules run on the sizes just told; FormResize comes before Panel2Resize.
  TellSizes();
  Run([this] {
    form_.FormResize();
    form_.Panel2Resize();
  });
}

void TCopyFormView::closeEvent(QCloseEvent* e) {
  // Closing the window hides it, as the form does; it is never destroyed.
  e->ignore();
  Run([this] { form_.Hide(); });
}

}  // namespace talvik
