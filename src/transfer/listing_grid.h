// A small string grid: the state behind a grid control (rows x columns of text,
// a number of fixed header rows, column widths). Cells are addressed column
// first, as Cells(col, row). Rows are kept per column, so appending a row costs
// one string per column and nothing else.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace talvik {

class TStringGridState {
 public:
  explicit TStringGridState(int col_count = 5, int row_count = 5) {
    SetColCount(col_count);
    SetRowCount(row_count);
  }

  int ColCount() const { return static_cast<int>(cols_.size()); }
  int RowCount() const { return rows_; }
  // Growing adds empty cells; shrinking drops the cells beyond the new size.
  void SetColCount(int n) {
    if (n < 0) n = 0;
    cols_.resize(static_cast<size_t>(n), std::vector<std::string>(static_cast<size_t>(rows_)));
    ColWidths.resize(static_cast<size_t>(n), 64);
  }
  void SetRowCount(int n) {
    if (n < 0) n = 0;
    rows_ = n;
    for (auto& c : cols_) c.resize(static_cast<size_t>(n));
  }
  // Makes room for n rows in every column without changing RowCount.
  void ReserveRows(size_t n) {
    for (auto& c : cols_) c.reserve(n);
  }

  // Cell access; col and row must be inside the grid.
  std::string& Cells(int col, int row) { return cols_[static_cast<size_t>(col)][static_cast<size_t>(row)]; }
  const std::string& Cells(int col, int row) const {
    return cols_[static_cast<size_t>(col)][static_cast<size_t>(row)];
  }
  // One whole column (row 0 first).
  const std::vector<std::string>& Col(int col) const { return cols_[static_cast<size_t>(col)]; }

  // Appends one row; missing cells stay empty, surplus values are dropped.
  void AppendRow(std::initializer_list<std::string_view> cells) {
    size_t i = 0;
    for (auto& c : cols_) {
      if (i < cells.size())
        c.emplace_back(cells.begin()[i]);
      else
        c.emplace_back();
      ++i;
    }
    ++rows_;
  }
  // Appends one empty row and returns its index, for callers that build the
  // cell texts in place.
  int AppendEmptyRow() {
    for (auto& c : cols_) c.emplace_back();
    return rows_++;
  }

  int FixedRows = 1;
  std::vector<int> ColWidths;

 private:
  std::vector<std::vector<std::string>> cols_;
  int rows_ = 0;
};

}  // namespace talvik
