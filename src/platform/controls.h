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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace talvik {

// Allocator for large control storage (the grid's columns): large blocks come
// straight from mmap and are marked for huge pages, which saves most page
// faults when a listing of a million rows is loaded. Small blocks use the heap.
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

// Case-insensitive comparison of A to Z only (the program's 8-bit rule).
int CompareText(const std::string& a, const std::string& b);
std::string UpperCase(const std::string& s);
std::string LowerCase(const std::string& s);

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
// Storage is per column: every column keeps the bytes of all its cells in one
// buffer and a table of (offset, length) per row, so a listing of a million
// rows costs three buffers and three tables, not three million strings.
// Overwriting a cell appends its new text to the buffer; the buffer is packed
// again when more than half of it is dead text.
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
  // Makes room for n rows in every column without changing RowCount.
  void ReserveRows(size_t n);

  std::string_view Cells(int col, int row) const;
  std::string Cell(int col, int row) const { return std::string(Cells(col, row)); }
  // Writes a cell; a cell outside the grid grows it.
  void SetCell(int col, int row, std::string_view v);
  // Appends one row; missing cells stay empty, surplus values are dropped.
  void AppendRow(std::initializer_list<std::string_view> cells);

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
  struct TSpan {
    uint64_t Offset;
    uint32_t Length;
  };
  struct TColumn {
    std::vector<char, TGridAllocator<char>> Bytes;
    std::vector<TSpan, TGridAllocator<TSpan>> Spans;
    size_t Dead = 0;  // bytes no cell points into any more
  };
  static void Store(TColumn& c, TSpan& span, std::string_view v);
  static void Pack(TColumn& c);
  void ClampSelection();
  void Notify();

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
