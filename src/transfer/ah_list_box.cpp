/*
 * Keeps the transfer window's local list: its items, come from a folder or a prepared list, a
 * selection flag per item, and the focused index. Every change goes through Touch, which raises
 * serial_ and calls Changed. SetItems also raises items_serial_, so a watcher can tell a new list
 * from a selection change. The painting rules turn one item string into its text, colour and size
 * column.
 */
#include "transfer/ah_list_box.h"

#include <charconv>

#include "polling/find_file.h"

namespace talvik {

namespace {

// Trailing slashes are dropped, but a lone "/" is kept, before the part after the last slash is
// taken: "/a/b/" gives "b" and "/" stays "/".
std::string_view LastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return path;
  return path.substr(slash + 1);
}

// The extension runs from the last dot, so "x.tar.zip" counts as ".ZIP". It is compared after
// UpperCase, so ".exe" and ".EXE" are both painted red.
TItemColour ColourOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return TItemColour::icDefault;
  const std::string ext = UpperCase(std::string(name.substr(dot)));
  if (ext == ".EXE" || ext == ".COM" || ext == ".ZIP" || ext == ".BAT") return TItemColour::icRed;
  if (ext == ".INI" || ext == ".PAS" || ext == ".HTM" || ext == ".PHP") return TItemColour::icBlue;
  if (ext == ".DB") return TItemColour::icCyan;
  return TItemColour::icDefault;
}

}  // namespace

// This is the one place serial_ grows, so every visible change must pass through here.
void TAHListBox::Touch() {
  ++serial_;
  Changed();
}

void TAHListBox::Refill() {
  std::vector<std::string> items;
  if (SourceMode == TSourceMode::smList) {
    items = PreparedList;
  } else {
    // An empty Directory is read as the root, and the slash is added so the root test and the
    // FindFile folder both see the same form.
    std::string dir = Directory.empty() ? std::string("/") : Directory;
    if (dir.back() != '/') dir += '/';
    if (dir != "/") items.emplace_back(kUpItem);
    TFindFile find;
    find.ListMode = true;
    find.Directory = dir;
    find.Attributes.Include(ffDirectory);
    find.Execute();
    items.insert(items.end(), std::make_move_iterator(find.Files.begin()),
                 std::make_move_iterator(find.Files.end()));
  }
  // Refilling goes through SetItems, so the selection and focus are dropped.
  SetItems(std::move(items));
}

// The selection is rebuilt as all clear with one flag per item, and the focus becomes -1, so the
// old indexes cannot point into the new list.
void TAHListBox::SetItems(std::vector<std::string> items) {
  items_ = std::move(items);
  selected_.assign(items_.size(), 0);
  index_ = -1;
  ++items_serial_;
  Touch();
}

bool TAHListBox::Selected(int i) const {
  return i >= 0 && i < Count() && selected_[static_cast<size_t>(i)] != 0;
}

// Nothing happens when the flag already has the wanted value, so Serial grows only on a real
// change.
void TAHListBox::SetSelected(int i, bool on) {
  if (i < 0 || i >= Count() || Selected(i) == on) return;
  selected_[static_cast<size_t>(i)] = on ? 1 : 0;
  Touch();
}

int TAHListBox::SelCount() const {
  int n = 0;
  for (char c : selected_) n += c != 0;
  return n;
}

void TAHListBox::ClearSelection() {
  if (SelCount() == 0) return;
  selected_.assign(items_.size(), 0);
  Touch();
}

// All flags are cleared before the one item is set; an index outside the list leaves no selection
// and no focus.
void TAHListBox::SetItemIndex(int i) {
  if (i < 0 || i >= Count()) i = -1;
  selected_.assign(items_.size(), 0);
  if (i >= 0) selected_[static_cast<size_t>(i)] = 1;
  index_ = i;
  Touch();
}

void TAHListBox::SetFocused(int i) {
  if (i < 0 || i >= Count()) i = -1;
  if (i == index_) return;
  index_ = i;
  Touch();
}

void TAHListBox::SetWidth(int w) {
  if (w == width_) return;
  width_ = w;
  Touch();
}

// Examples: 10240 gives "10240 Bytes", 10241 gives "10 kB", 1024000 gives "0,9 MB" (0 whole MiB,
// remainder 1024000*10/1048576 = 9), and 1572864 gives "1,5 MB".
std::string TAHListBox::SizeText(int64_t size) {
  if (size <= 0) return " ";
  if (size < 10241) return std::to_string(size) + " Bytes";
  if (size < 1024000) return std::to_string(size / 1024) + " kB";
  // The digit after the comma is the tenth of a mebibyte the remainder holds.
  const int64_t tenth = (size % 1048576) * 10 / 1048576;
  return std::to_string(size / 1048576) + "," + std::to_string(tenth) + " MB";
}

TItemPaint TAHListBox::PaintItem(std::string_view item, int width, bool show_size, const TMeasure& measure) {
  TItemPaint paint;
  // ".." is shown as it stands, in the default colour and with no size text.
  if (IsUpItem(item)) {
    paint.Text = std::string(item);
    return paint;
  }
  const std::string path = LocalItemPath(item);
  // A folder shows only its last path component, in grey, and never gets a size text.
  if (IsFolderItem(item)) {
    paint.Text = std::string(LastComponent(path));
    paint.Colour = TItemColour::icGrey;
    return paint;
  }
  const std::string_view name = LastComponent(path);
  // Without a measure function each character counts 7 pixels. In a list 300 pixels wide the limit
  // is 190: 27 characters (189 pixels) stay whole, while 28 characters are cut to 20 characters
  // plus "...".
  const int text_width =
      measure ? measure(name) : static_cast<int>(std::min<size_t>(name.size(), 1u << 20)) * kCharWidth;
  // A name of at most 20 characters is shown whole even in a narrow list: with
  // nothing cut, a trailing "..." would claim a longer name.
  if (text_width > width - kNameMargin && name.size() > kCutLength)
    paint.Text = std::string(name.substr(0, kCutLength)) + "...";
  else
    paint.Text = std::string(name);
  paint.Colour = ColourOf(name);
  if (show_size) {
    const size_t caret = item.rfind('^');
    int64_t size = 0;
    // The size is the text after the last "^". When there is no caret or no digits, the size stays
    // 0 and the column shows " ".
    if (caret != std::string_view::npos) {
      const std::string_view digits = item.substr(caret + 1);
      std::from_chars(digits.data(), digits.data() + digits.size(), size);
    }
    paint.SizeText = SizeText(size);
  }
  return paint;
}

TItemPaint TAHListBox::Paint(int i, const TMeasure& measure) const {
  // An index outside the list paints nothing.
  if (i < 0 || i >= Count()) return {};
  return PaintItem(items_[static_cast<size_t>(i)], width_, ShowSize, measure);
}

}  // namespace talvik
