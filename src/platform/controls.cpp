/*
 * Implements the observable controls: setters store a value, usually through Assign, then call
 * Changed, which runs the registered listeners; edits, check boxes, memos and combo boxes may also
 * call their own handler. TListenerSet records control and id pairs so one object's listeners go
 * away together. The combo box's IndexOf and Sort use CompareText, which folds only ASCII letters.
 */
#include "platform/controls.h"

#include <algorithm>

namespace talvik {

TControl::TListenerId TControl::Listen(TListener fn) {
  // Ids start at 1 and only grow, so an id removed by Unlisten is not handed out again and a stale
  // id erases nothing.
  TListenerId id = next_id_++;
  listeners_.emplace(id, std::move(fn));
  return id;
}

void TControl::Unlisten(TListenerId id) {
  listeners_.erase(id);
}

void TControl::Changed() {
  // A listener may add or remove listeners: walk a snapshot of the ids.
  std::vector<TListenerId> ids;
  ids.reserve(listeners_.size());
  for (const auto& [id, fn] : listeners_) ids.push_back(id);
  for (TListenerId id : ids) {
    auto it = listeners_.find(id);
    if (it == listeners_.end()) continue;
    // The listener is copied before the call, so it keeps running even if it unlistens itself and
    // its map entry is erased.
    TListener fn = it->second;
    fn();
  }
}

void TControl::SetEnabled(bool v) {
  Assign(enabled_, v);
}

void TControl::SetVisible(bool v) {
  Assign(visible_, v);
}

void TControl::SetHint(const std::string& v) {
  Assign(hint_, v);
}

void TLabel::SetCaption(const std::string& v) {
  Assign(caption_, v);
}

void TEdit::SetText(const std::string& v) {
  // OnChange runs only when Assign reports a real change, so setting the same text calls nobody.
  if (Assign(text_, v) && OnChange) OnChange();
}

void TCheckBox::SetChecked(bool v) {
  if (Assign(checked_, v) && OnClick) OnClick();
}

namespace {
char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

TListenerSet::~TListenerSet() {
  // Each control must still be alive here, since Unlisten goes through the stored pointer.
  for (auto& [c, id] : ids_) c->Unlisten(id);
}

void TListenerSet::Listen(TControl& c, TControl::TListener fn) {
  ids_.emplace_back(&c, c.Listen(std::move(fn)));
}

int CompareText(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(Upper(a[i]));
    auto y = static_cast<unsigned char>(Upper(b[i]));
    // Bytes are compared unsigned after folding, so "a" against "B" compares 'A' with 'B' and
    // gives -1, and bytes above 0x7F sort after letters.
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string UpperCase(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = Upper(c);
  return r;
}

std::string LowerCase(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = Lower(c);
  return r;
}

std::string Printable(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  return r;
}

void TComboBox::SetItems(std::vector<std::string> items) {
  items_ = std::move(items);
  index_ = -1;
  Changed();
}

int TComboBox::Add(const std::string& item) {
  items_.push_back(item);
  Changed();
  // After the push, Count() - 1 is the new item's index; the selection and the text stay as they
  // were.
  return Count() - 1;
}

void TComboBox::Clear() {
  items_.clear();
  index_ = -1;
  text_.clear();
  Changed();
}

void TComboBox::SetItemIndex(int i) {
  if (i < 0 || i >= Count()) {
    index_ = -1;
    text_.clear();
  } else {
    index_ = i;
    text_ = items_[static_cast<size_t>(i)];
  }
  Changed();
}

void TComboBox::SetText(const std::string& v) {
  text_ = v;
  index_ = -1;
  // The match is exact and case-sensitive, unlike IndexOf, and the first equal item wins; Changed
  // runs even if nothing differs.
  for (int i = 0; i < Count(); ++i) {
    if (items_[static_cast<size_t>(i)] == v) {
      index_ = i;
      break;
    }
  }
  Changed();
}

int TComboBox::IndexOf(const std::string& s) const {
  for (int i = 0; i < Count(); ++i)
    if (CompareText(items_[static_cast<size_t>(i)], s) == 0) return i;
  return -1;
}

void TComboBox::Sort() {
  // The selected text is saved because sorting moves indexes; the first item equal to it is then
  // reselected, so among duplicates the selection may move to another equal item.
  std::string selected = index_ >= 0 ? items_[static_cast<size_t>(index_)] : std::string();
  bool had = index_ >= 0;
  std::stable_sort(items_.begin(), items_.end(),
                   [](const std::string& a, const std::string& b) { return CompareText(a, b) < 0; });
  if (had) {
    index_ = -1;
    for (int i = 0; i < Count(); ++i)
      if (items_[static_cast<size_t>(i)] == selected) {
        index_ = i;
        break;
      }
  }
  Changed();
}

void TComboBox::UserSetText(const std::string& v) {
  SetText(v);
  if (OnChange) OnChange();
}

void TComboBox::UserSelect(int i) {
  SetItemIndex(i);
  if (OnChange) OnChange();
}

void TMemo::Add(const std::string& line) {
  lines_.push_back(line);
  AfterChange();
}

void TMemo::Clear() {
  lines_.clear();
  AfterChange();
}

void TMemo::SetLines(std::vector<std::string> lines) {
  lines_ = std::move(lines);
  AfterChange();
}

void TMemo::AfterChange() {
  // With max_lines_ 100, adding a 101st line empties the memo, and serial_ still grows.
  if (max_lines_ > 0 && Count() > max_lines_) lines_.clear();
  ++serial_;
  Changed();
  if (OnChange) OnChange();
}

void TListBox::Add(const std::string& item) {
  items_.push_back(item);
  Changed();
}

void TListBox::Clear() {
  items_.clear();
  index_ = -1;
  Changed();
}

void TListBox::SetItems(std::vector<std::string> items) {
  items_ = std::move(items);
  index_ = -1;
  Changed();
}

void TListBox::SetItemIndex(int i) {
  // An out-of-range index becomes -1, and an index equal to the current one returns without
  // notifying.
  if (i < 0 || i >= Count()) i = -1;
  if (i == index_) return;
  index_ = i;
  Changed();
}

void TRadioGroup::SetItemIndex(int i) {
  if (i < 0 || i >= static_cast<int>(items_.size())) i = -1;
  if (i == index_) return;
  index_ = i;
  Changed();
}

void TProgressBar::Set(int position, const std::string& text) {
  // Set(150, t) stores 100, so a later Set(120, t) with the same text notifies nobody.
  position = std::clamp(position, 0, 100);
  if (position == position_ && text == text_) return;
  position_ = position;
  text_ = text;
  Changed();
}

void TPanel::SetWidth(int w) {
  if (w == width_) return;
  width_ = w;
  Changed();
}

}  // namespace talvik
