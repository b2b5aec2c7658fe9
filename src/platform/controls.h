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

#include <algorithm>
#include <utility>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvik {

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
// A progress bar: a position from 0 to 100 and the text written in it.
class TProgressBar : public TControl {
 public:
  int Position() const { return position_; }
  const std::string& Text() const { return text_; }
  void Set(int position, const std::string& text);

 private:
  int position_ = 0;
  std::string text_;
};

class TPanel : public TControl {
 public:
  int Width() const { return width_; }
  void SetWidth(int w);

 private:
  int width_ = 0;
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
