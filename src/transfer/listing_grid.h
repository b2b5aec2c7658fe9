// A small string grid: the state behind a grid control (rows x columns of text,
// a number of fixed header rows, column widths). Cells are addressed column
// first, as Cells(col, row). Rows are kept per column, so appending a row costs
// one string per column and nothing else.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace talvik {

// Allocator for the grid's columns: large blocks come straight from mmap and are
// marked for huge pages, which saves most page faults when a listing of a
// million rows is loaded. Small blocks use the ordinary heap.
template <class T>
struct TGridAllocator {
  using value_type = T;
  static constexpr size_t kLarge = size_t{4} << 20;
  TGridAllocator() = default;
  template <class U>
  TGridAllocator(const TGridAllocator<U>&) {}
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kLarge) return std::allocator<T>().allocate(n);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kLarge)
      std::allocator<T>().deallocate(p, n);
    else
      ::munmap(p, bytes);
  }
  template <class U>
  bool operator==(const TGridAllocator<U>&) const {
    return true;
  }
};

class TStringGridState {
 public:
  using TColumn = std::vector<std::string, TGridAllocator<std::string>>;

  explicit TStringGridState(int col_count = 5, int row_count = 5) {
    SetColCount(col_count);
    SetRowCount(row_count);
  }

  int ColCount() const { return static_cast<int>(cols_.size()); }
  int RowCount() const { return rows_; }
  // Growing adds empty cells; shrinking drops the cells beyond the new size.
  void SetColCount(int n) {
    if (n < 0) n = 0;
    cols_.resize(static_cast<size_t>(n), TColumn(static_cast<size_t>(rows_)));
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
  const TColumn& Col(int col) const { return cols_[static_cast<size_t>(col)]; }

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
  std::vector<TColumn> cols_;
  int rows_ = 0;
};

}  // namespace talvik
