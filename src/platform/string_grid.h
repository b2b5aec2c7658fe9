// TStringGrid: the grid control of the transfer window's server pane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/controls.h"
#include "platform/raw_array.h"

namespace talvik {

// A grid of strings, cells addressed column first as Cells(col, row); cells
// outside the grid read empty.
//
// Storage is per column: the texts of all its cells one after another in one
// byte buffer, and one 32-bit end offset per row (a cell starts where the row
// before it ends). A listing of a million rows so costs three buffers and
// three tables, not three million strings. Appending rows and rewriting the
// last row write into the buffer; a cell rewritten above the last row keeps
// its new text aside (its old bytes stay unused until the grid is cut). A
// column holds at most 2 GiB of text; cells past that read empty.
//
// Listeners: every change notifies once, and a bulk refill between BeginUpdate
// and EndUpdate notifies once at EndUpdate. Serial() grows with every
// notification; views compare it to know that they must reload.
class TStringGrid : public TControl {
 public:
  // Selected rows, whole rows, Top..Bottom inclusive; Top -1 when nothing is.
  struct TSelection {
    int Top = -1;
    int Bottom = -1;
    bool operator==(const TSelection&) const = default;
  };

  explicit TStringGrid(int cols = 5, int rows = 5);

  int ColCount() const { return static_cast<int>(cols_.size()); }
  int RowCount() const { return rows_; }
  // Growing adds empty cells; shrinking drops the cells beyond the new size.
  void SetColCount(int n);
  void SetRowCount(int n);
  // Makes room for n rows in every column without changing RowCount, and for
  // bytes of text per column.
  void ReserveRows(size_t n, size_t bytes = 0);
  // Longest cell text kept; longer texts are cut.
  static constexpr size_t kMaxCell = (size_t{1} << 24) - 1;
  // Most text one column holds; cells past it stay empty.
  static constexpr uint32_t kMaxOffset = 0x7fffffffu;

  std::string_view Cells(int col, int row) const;
  std::string Cell(int col, int row) const { return std::string(Cells(col, row)); }
  // Writes a cell; a cell outside the grid grows it.
  void SetCell(int col, int row, std::string_view v);
  // Appends one row; missing cells stay empty, surplus values are dropped.
  void AppendRow(std::initializer_list<std::string_view> cells) {
    size_t i = 0;
    for (auto& c : cols_) {
      if (i < cells.size()) {
        std::string_view v = cells.begin()[i];
        if (v.size() > kMaxCell) v = v.substr(0, kMaxCell);
        if (c.Bytes.size() + v.size() <= kMaxOffset) c.Bytes.append(v.data(), v.size());
      }
      c.Ends.push_back(static_cast<uint32_t>(c.Bytes.size()));
      ++i;
    }
    ++rows_;
    Notify();
  }

  int FixedRows() const { return fixed_rows_; }
  void SetFixedRows(int n);
  const std::vector<int>& ColWidths() const { return col_widths_; }
  void SetColWidths(std::vector<int> widths);
  // Width of the whole grid on screen, told by the view.
  int Width() const { return width_; }
  void SetWidth(int w);

  // The selected row range; it is kept inside the grid (rows that go away leave it).
  const TSelection& Selection() const { return selection_; }
  void SetSelection(int top, int bottom);
  void ClearSelection() { SetSelection(-1, -1); }

  // Notifications of the changes in between are held back and sent once at the
  // outer EndUpdate (if anything changed).
  void BeginUpdate() { ++update_depth_; }
  void EndUpdate();
  uint64_t Serial() const { return serial_; }

 private:
  static constexpr uint32_t kMovedBit = 0x80000000u;  // the cell's text is kept in Moved
  struct TColumn {
    TRawArray<char> Bytes;
    TRawArray<uint32_t> Ends;                         // end offset per row, kMovedBit for moved cells
    std::unordered_map<uint32_t, std::string> Moved;  // rewritten cells above the last row
  };
  void ClampSelection();
  void Notify() {
    if (update_depth_ > 0) {
      pending_ = true;
      return;
    }
    NotifyNow();
  }
  void NotifyNow();

  std::vector<TColumn> cols_;
  int rows_ = 0;
  int fixed_rows_ = 1;
  std::vector<int> col_widths_;
  int width_ = 0;
  TSelection selection_;
  int update_depth_ = 0;
  bool pending_ = false;
  uint64_t serial_ = 0;
};

}  // namespace talvik
