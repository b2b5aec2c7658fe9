// Qt view of the transfer window: the local list with its drive selector on the
// left, the command column and the server grid on the right, the transfer log
// at the bottom. It mirrors Tcopyform's state both ways and hands clicks to its
// handlers. The server grid and the local list are shown through models over
// the window's state, so a folder of 100,000 entries creates no widget items.
#pragma once

#include <QAbstractListModel>
#include <QAbstractTableModel>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QToolButton>
#include <QWidget>
#include <algorithm>
#include <functional>
#include <vector>

#include "transfer/copy_form.h"

namespace talvik {

// The progress bar's format for a text: the text shown as it is.
QString ProgressFormat(QString text);

// The server grid's rows below its fixed rows; the fixed row gives the headers.
class TGridModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit TGridModel(const TStringGrid& grid, QObject* parent = nullptr)
      : QAbstractTableModel(parent), grid_(grid) {
    Reload();
  }
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  // Takes the grid's current size; the view learns of rows only through this.
  void Reload() {
    beginResetModel();
    rows_ = std::max(0, grid_.RowCount() - grid_.FixedRows());
    cols_ = grid_.ColCount();
    endResetModel();
  }
  // True when the grid's size differs from the one the view knows.
  bool SizeChanged() const {
    return rows_ != std::max(0, grid_.RowCount() - grid_.FixedRows()) || cols_ != grid_.ColCount();
  }

 private:
  const TStringGrid& grid_;
  int rows_ = 0;
  int cols_ = 0;
};

// The local list items; the text is painted by the list's delegate.
class TLocalListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  explicit TLocalListModel(const TAHListBox& list, QObject* parent = nullptr)
      : QAbstractListModel(parent), list_(list), rows_(list.Count()) {}
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  void Reload() {
    beginResetModel();
    rows_ = list_.Count();
    endResetModel();
  }

 private:
  const TAHListBox& list_;
  int rows_;
};

class TCopyFormView : public QWidget {
  Q_OBJECT
 public:
  TCopyFormView(Tcopyform& form, TDialogs& dialogs, QWidget* parent = nullptr);
  ~TCopyFormView() override;

  // Shows or hides the window after the form's state.
  void ApplyWindowState();

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  QLabel* AddLabel(TLabel& label, const char* name, QWidget* parent);
  QToolButton* AddButton(TLabel& button, const char* name, QStyle::StandardPixmap icon,
                         const std::function<void()>& click, QWidget* parent);
  void BindDrives();
  void BindLocalList();
  void BindGrid();
  void SyncGridSelection();
  void SyncListSelection();
  void TellSizes();
  // Tells the sizes and runs the window's resize handlers.
  void ApplySizes();
  void Listen(TControl& c, std::function<void()> fn);
  void Run(const std::function<void()>& fn);

  Tcopyform& form_;
  TDialogs& dialogs_;
  QWidget* panel2_ = nullptr;
  QComboBox* drives_ = nullptr;
  QListView* list_ = nullptr;
  TLocalListModel* list_model_ = nullptr;
  QTableView* grid_ = nullptr;
  TGridModel* grid_model_ = nullptr;
  QLineEdit* remote_dir_ = nullptr;
  QRadioButton* binary_ = nullptr;
  QRadioButton* ascii_ = nullptr;
  QPlainTextEdit* memo_ = nullptr;
  uint64_t grid_serial_ = ~uint64_t{0};
  uint64_t list_items_serial_ = ~uint64_t{0};
  bool syncing_ = false;
  bool applying_ = false;
  TListenerSet listeners_;
};

}  // namespace talvik
