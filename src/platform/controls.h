// Controls as state: the small observable values that the windows' logic works on
// and the Qt views mirror.
//
// Each control holds its value and a list of listeners. Listeners are called after
// every change of the value, whoever made it (the window's code or the view on
// behalf of the person); a listener must not destroy the control. Setting a value
// equal to the current one changes nothing and calls nobody.
//
// The window's own change handler (`OnChange`, e.g. `SiteCBChange`) is separate from
// the listeners: for edits and memos it runs after every change, like the listeners;
// for combo boxes it runs only for changes the person made (`UserSetText`,
// `UserSelect`), never when the window's code fills or selects entries.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace talvik {

// A growable array of trivially copyable values for large control storage (the
// grid's columns). Large blocks come straight from mmap, marked for huge pages,
// and grow with mremap, so growing never copies and a listing of a million rows
// costs few page faults. Small blocks use malloc/realloc.
template <class T>
class TRawArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  static constexpr size_t kLarge = size_t{2} << 20;

  TRawArray() = default;
  TRawArray(const TRawArray&) = delete;
  TRawArray& operator=(const TRawArray&) = delete;
  TRawArray(TRawArray&& o) noexcept : data_(o.data_), size_(o.size_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  TRawArray& operator=(TRawArray&& o) noexcept {
    if (this != &o) {
      Free();
      data_ = o.data_;
      size_ = o.size_;
      cap_ = o.cap_;
      o.data_ = nullptr;
      o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  ~TRawArray() { Free(); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }

  void reserve(size_t n) {
    if (n > cap_) Grow(n);
  }
  void push_back(const T& v) {
    if (size_ == cap_) Grow(size_ + 1);
    data_[size_++] = v;
  }
  void append(const T* p, size_t n) {
    if (n == 0) return;
    if (cap_ - size_ < n) Grow(size_ + n);
    T* d = data_ + size_;
    const size_t bytes = n * sizeof(T);
    // Short texts (most grid cells) are copied with fixed-size moves that stay
    // inside [p, p + n); the call into memcpy would cost more than the copy.
    if constexpr (sizeof(T) == 1) {
      if (bytes <= 32) {
        auto* dst = reinterpret_cast<unsigned char*>(d);
        auto* src = reinterpret_cast<const unsigned char*>(p);
        if (bytes >= 16) {
          std::memcpy(dst, src, 16);
          std::memcpy(dst + bytes - 16, src + bytes - 16, 16);
        } else if (bytes >= 8) {
          std::memcpy(dst, src, 8);
          std::memcpy(dst + bytes - 8, src + bytes - 8, 8);
        } else if (bytes >= 4) {
          std::memcpy(dst, src, 4);
          std::memcpy(dst + bytes - 4, src + bytes - 4, 4);
        } else {
          dst[0] = src[0];
          dst[bytes / 2] = src[bytes / 2];
          dst[bytes - 1] = src[bytes - 1];
        }
        size_ += n;
        return;
      }
    }
    std::memcpy(d, p, bytes);
    size_ += n;
  }
  // New elements are set to fill.
  void resize(size_t n, const T& fill = T{}) {
    if (n > cap_) Grow(n);
    for (size_t i = size_; i < n; ++i) data_[i] = fill;
    size_ = n;
  }
  void clear() { size_ = 0; }
  void swap(TRawArray& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  static size_t PageRound(size_t bytes) { return (bytes + 4095) & ~size_t{4095}; }
  void Grow(size_t need) {
    size_t cap = std::max(need, cap_ + cap_ / 2);
    if (cap < 16) cap = 16;
    if (cap > SIZE_MAX / sizeof(T) / 2) throw std::bad_alloc();
    const size_t old_bytes = cap_ * sizeof(T);
    size_t bytes = cap * sizeof(T);
    void* p;
    if (bytes < kLarge) {
      p = std::realloc(data_, bytes);
      if (!p) throw std::bad_alloc();
    } else {
      bytes = PageRound(bytes);
      cap = bytes / sizeof(T);
      if (old_bytes >= kLarge) {
        p = ::mremap(data_, PageRound(old_bytes), bytes, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
      } else {
        p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        if (size_) std::memcpy(p, data_, size_ * sizeof(T));
        std::free(data_);
      }
      ::madvise(p, bytes, MADV_HUGEPAGE);
    }
    data_ = static_cast<T*>(p);
    cap_ = cap;
  }
  void Free() {
    if (!data_) return;
    const size_t bytes = cap_ * sizeof(T);
    if (bytes < kLarge)
      std::free(data_);
    else
      ::munmap(data_, PageRound(bytes));
    data_ = nullptr;
    size_ = cap_ = 0;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// Listener bookkeeping shared by every control.
class TControl {
 public:
  using TListener = std::function<void()>;
  using TListenerId = uint64_t;

  TControl() = default;
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;
  virtual ~TControl() = default;

  TListenerId Listen(TListener fn);
  void Unlisten(TListenerId id);

  // Shared by all controls; views mirror them where the toolkit has them.
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v);
  bool Visible() const { return visible_; }
  void SetVisible(bool v);
  const std::string& Hint() const { return hint_; }
  void SetHint(const std::string& v);

 protected:
  void Changed();
  // Stores v in field and tells the listeners, unless the value is already v.
  // Returns whether it changed.
  template <class T, class V>
  bool Assign(T& field, V&& v) {
    if (field == v) return false;
    field = std::forward<V>(v);
    Changed();
    return true;
  }

 private:
  std::map<TListenerId, TListener> listeners_;
  TListenerId next_id_ = 1;
  bool enabled_ = true;
  bool visible_ = true;
  std::string hint_;
};

// A label or a button: a caption and nothing else.
class TLabel : public TControl {
 public:
  explicit TLabel(std::string caption = "") : caption_(std::move(caption)) {}
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& v);

 private:
  std::string caption_;
};

class TEdit : public TControl {
 public:
  std::function<void()> OnChange;

  const std::string& Text() const { return text_; }
  void SetText(const std::string& v);
  // Character shown instead of every character of the text (0: the text itself).
  char PasswordChar() const { return password_char_; }
  void SetPasswordChar(char c) { password_char_ = c; }

 private:
  std::string text_;
  char password_char_ = 0;
};

class TCheckBox : public TControl {
 public:
  explicit TCheckBox(std::string caption = "") : caption_(std::move(caption)) {}
  std::function<void()> OnClick;

  const std::string& Caption() const { return caption_; }
  bool Checked() const { return checked_; }
  void SetChecked(bool v);

 private:
  std::string caption_;
  bool checked_ = false;
};

// A state without a widget of its own, which views bind other widgets to (the
// main window's busy state).
class TFlag : public TControl {
 public:
  bool Value() const { return value_; }
  void Set(bool v) { Assign(value_, v); }

 private:
  bool value_ = false;
};

// Ties a view's lifetime to its listeners on core controls: each is removed when
// the set goes away.
class TListenerSet {
 public:
  TListenerSet() = default;
  TListenerSet(const TListenerSet&) = delete;
  TListenerSet& operator=(const TListenerSet&) = delete;
  ~TListenerSet();
  void Listen(TControl& c, TControl::TListener fn);

 private:
  std::vector<std::pair<TControl*, TControl::TListenerId>> ids_;
};

// Case-insensitive comparison of A to Z only (the program's 8-bit rule).
int CompareText(const std::string& a, const std::string& b);
std::string UpperCase(const std::string& s);
std::string LowerCase(const std::string& s);
// The text with its control characters (below 0x20) shown as "?", for log lines and messages.
std::string Printable(std::string_view s);

// An editable combo box: a list of items, the index of the selected one (-1: none)
// and the text in its edit field.
class TComboBox : public TControl {
 public:
  std::function<void()> OnChange;

  const std::vector<std::string>& Items() const { return items_; }
  int Count() const { return static_cast<int>(items_.size()); }
  int ItemIndex() const { return index_; }
  const std::string& Text() const { return text_; }

  // Window-side changes (no OnChange).
  void SetItems(std::vector<std::string> items);  // clears the selection, keeps the text
  int Add(const std::string& item);               // appends, returns its index
  void Clear();                                   // items, selection and text
  // Selects an entry and shows its text; an index outside the list selects
  // nothing and empties the text.
  void SetItemIndex(int i);
  // Sets the edit text; selects the entry with exactly that text, if any.
  void SetText(const std::string& v);
  // Index of the item equal to s without regard to case, -1 if none.
  int IndexOf(const std::string& s) const;
  // Sorts the items without regard to case (stable), keeping the selected item.
  void Sort();

  // Changes made by the person: as above, then OnChange.
  void UserSetText(const std::string& v);
  void UserSelect(int i);

 private:
  std::vector<std::string> items_;
  int index_ = -1;
  std::string text_;
};

// A multi-line memo. With a line limit, a change that leaves more lines than the
// limit empties the memo completely (it is not trimmed).
class TMemo : public TControl {
 public:
  explicit TMemo(int max_lines = 0) : max_lines_(max_lines) {}
  std::function<void()> OnChange;

  const std::vector<std::string>& Lines() const { return lines_; }
  int Count() const { return static_cast<int>(lines_.size()); }
  void Add(const std::string& line);
  void Clear();
  void SetLines(std::vector<std::string> lines);
  // Serial number that grows with every change; views use it with the line count
  // to tell an appended line from a new content.
  uint64_t Serial() const { return serial_; }

 private:
  void AfterChange();

  std::vector<std::string> lines_;
  int max_lines_;
  uint64_t serial_ = 0;
};

// A list box or a plain string list kept by a window, with one selected entry
// (ItemIndex, -1: none). Clear and SetItems drop the selection.
class TListBox : public TControl {
 public:
  const std::vector<std::string>& Items() const { return items_; }
  int Count() const { return static_cast<int>(items_.size()); }
  void Add(const std::string& item);
  void Clear();
  void SetItems(std::vector<std::string> items);
  int ItemIndex() const { return index_; }
  // An index outside the list selects nothing.
  void SetItemIndex(int i);

 private:
  std::vector<std::string> items_;
  int index_ = -1;
};

// A radio group: its item captions and the chosen one (-1: none).
class TRadioGroup : public TControl {
 public:
  explicit TRadioGroup(std::vector<std::string> items = {}) : items_(std::move(items)) {}
  const std::vector<std::string>& Items() const { return items_; }
  int ItemIndex() const { return index_; }
  void SetItemIndex(int i);

 private:
  std::vector<std::string> items_;
  int index_ = -1;
};

// A panel whose width the window's logic decides.
class TPanel : public TControl {
 public:
  int Width() const { return width_; }
  void SetWidth(int w);

 private:
  int width_ = 0;
};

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

// State of a window as a whole: shown or not, minimised or not, its caption.
class TWindowState : public TControl {
 public:
  explicit TWindowState(std::string caption = "") : caption_(std::move(caption)) {}
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& v);
  bool Showing() const { return showing_; }
  void SetShowing(bool v);
  bool Minimized() const { return minimized_; }
  void SetMinimized(bool v);

 private:
  std::string caption_;
  bool showing_ = false;
  bool minimized_ = false;
};

}  // namespace talvik
