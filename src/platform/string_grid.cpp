/*
 * Keeps a grid of text cells column by column and tells listeners when it changes. Each column
 * stores its cells' texts one after another in one byte buffer, with one end offset per row;
 * SetCell writes into that buffer for the last row and otherwise stores the text in the column's
 * Moved map. Every change goes through Notify, which holds the notification back while
 * BeginUpdate/EndUpdate calls are nested and sends it once at the outer EndUpdate. Each
 * notification sent raises serial_, and SetRowCount and SetSelection keep the selection inside the
 * rows.
 */
#include "platform/string_grid.h"

#include <algorithm>

namespace talvik {

// The sizing runs inside an update, so it makes one pending notification. serial_ is then set back
// to 0 so that a new grid reads Serial 0 even though that notification raised it to 1.
TStringGrid::TStringGrid(int cols, int rows) {
  BeginUpdate();
  SetColCount(cols);
  SetRowCount(rows);
  EndUpdate();
  serial_ = 0;
}

void TStringGrid::NotifyNow() {
  ++serial_;
  Changed();
}

void TStringGrid::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate, at depth 0, does nothing. Only the call that
  // brings the depth down to 0 sends the held notification, and only if some change set pending_.
  if (update_depth_ > 0 && --update_depth_ == 0 && pending_) {
    pending_ = false;
    Notify();
  }
}

void TStringGrid::SetColCount(int n) {
  n = std::max(n, 0);
  if (n == ColCount()) return;
  const size_t old = cols_.size();
  cols_.resize(static_cast<size_t>(n));
  // A new column gets rows_ end offsets of 0, so each of its cells starts and ends at 0 and reads
  // empty. Shrinking drops the last columns together with their widths, and new columns get width
  // 64.
  for (size_t c = old; c < cols_.size(); ++c) cols_[c].Ends.resize(static_cast<size_t>(rows_), 0);
  col_widths_.resize(static_cast<size_t>(n), 64);
  Notify();
}

void TStringGrid::SetRowCount(int n) {
  n = std::max(n, 0);
  if (n == rows_) return;
  for (auto& c : cols_) {
    if (n < rows_) {
      // The rows' texts lie in row order: cutting the rows cuts the buffer.
      const uint32_t end = n == 0 ? 0 : (c.Ends[static_cast<size_t>(n) - 1] & ~kMovedBit);
      c.Ends.resize(static_cast<size_t>(n));
      c.Bytes.resize(end);
      std::erase_if(c.Moved, [n](const auto& kv) { return kv.first >= static_cast<uint32_t>(n); });
    } else {
      // New rows all end at the current buffer size, so each of them starts and ends there and
      // reads empty.
      c.Ends.resize(static_cast<size_t>(n), static_cast<uint32_t>(c.Bytes.size()));
    }
  }
  rows_ = n;
  ClampSelection();
  Notify();
}

void TStringGrid::ReserveRows(size_t n, size_t bytes) {
  for (auto& c : cols_) {
    c.Ends.reserve(n);
    c.Bytes.reserve(std::min<size_t>(bytes, kMaxOffset));
  }
}

std::string_view TStringGrid::Cells(int col, int row) const {
  if (col < 0 || row < 0 || col >= ColCount() || row >= rows_) return {};
  const TColumn& c = cols_[static_cast<size_t>(col)];
  const uint32_t end = c.Ends[static_cast<size_t>(row)];
  if (end & kMovedBit) {
    const auto it = c.Moved.find(static_cast<uint32_t>(row));
    return it == c.Moved.end() ? std::string_view() : std::string_view(it->second);
  }
  // A row starts where the row before it ends. That earlier row's moved bit is masked off so its
  // old offset still marks this row's start.
  const uint32_t start = row == 0 ? 0 : (c.Ends[static_cast<size_t>(row) - 1] & ~kMovedBit);
  return std::string_view(c.Bytes.data() + start, end - start);
}

void TStringGrid::SetCell(int col, int row, std::string_view v) {
  if (col < 0 || row < 0) return;
  // Growing the grid and writing the text run in one update, so the call notifies at most once.
  // Writing the text a cell already has sends no notification.
  BeginUpdate();
  if (col >= ColCount()) SetColCount(col + 1);
  if (row >= rows_) SetRowCount(row + 1);
  if (Cells(col, row) != v) {
    // v may point into this column's buffer: copy it before the buffer changes.
    std::string text(v.substr(0, std::min(v.size(), kMaxCell)));
    TColumn& c = cols_[static_cast<size_t>(col)];
    uint32_t& end = c.Ends[static_cast<size_t>(row)];
    const uint32_t start = row == 0 ? 0 : (c.Ends[static_cast<size_t>(row) - 1] & ~kMovedBit);
    // The last row's text is the tail of the buffer, so it can be cut and rewritten in place, and
    // clearing the moved bit brings the cell back into the buffer. Any other row, or a write past
    // kMaxOffset, keeps the old offset with the moved bit set.
    if (row == rows_ - 1 && start + text.size() <= kMaxOffset) {
      // The last row: its text is the tail of the buffer and is rewritten there.
      c.Moved.erase(static_cast<uint32_t>(row));
      c.Bytes.resize(start);
      c.Bytes.append(text.data(), text.size());
      end = static_cast<uint32_t>(c.Bytes.size());
    } else {
      end |= kMovedBit;
      c.Moved[static_cast<uint32_t>(row)] = std::move(text);
    }
    Notify();
  }
  EndUpdate();
}

void TStringGrid::SetFixedRows(int n) {
  n = std::max(n, 0);
  if (n == fixed_rows_) return;
  fixed_rows_ = n;
  Notify();
}

void TStringGrid::SetColWidths(std::vector<int> widths) {
  widths.resize(cols_.size(), 64);
  if (widths == col_widths_) return;
  col_widths_ = std::move(widths);
  Notify();
}

void TStringGrid::SetWidth(int w) {
  if (w == width_) return;
  width_ = w;
  Notify();
}

void TStringGrid::SetSelection(int top, int bottom) {
  // The two ends may come in either order. If Top falls outside the rows, the selection is
  // cleared; otherwise Bottom is cut to the last row. For example, (5,2) with 4 rows becomes Top
  // 2, Bottom 3.
  if (top > bottom) std::swap(top, bottom);
  TSelection sel{top, bottom};
  if (top < 0 || top >= rows_)
    sel = TSelection{};
  else if (bottom >= rows_)
    sel.Bottom = rows_ - 1;
  if (sel == selection_) return;
  selection_ = sel;
  Notify();
}

// ClampSelection sends no notification of its own, because SetRowCount, its caller, notifies
// afterwards. An empty selection, with Top -1, is never changed here.
void TStringGrid::ClampSelection() {
  if (selection_.Top >= rows_)
    selection_ = TSelection{};
  else if (selection_.Bottom >= rows_)
    selection_.Bottom = rows_ - 1;
}

void TWindowState::SetCaption(const std::string& v) {
  Assign(caption_, v);
}

void TWindowState::SetShowing(bool v) {
  Assign(showing_, v);
}

void TWindowState::SetMinimized(bool v) {
  Assign(minimized_, v);
}

}  // namespace talvik
