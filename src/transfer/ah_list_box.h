// The local file list of the transfer window (TAHListBox): the items of one
// local folder in the local list item format, a multi-selection, and the rules
// the view paints them by.
//
// Items: a file is "<full path>^<size>", a folder "***<full path>^0", in the
// order the file system returns them; ".." stands first unless Directory is the
// file system root "/". Paths use "/".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/controls.h"

namespace talvik {

enum class TItemColour { icDefault, icGrey, icRed, icBlue, icCyan };

// How one item is painted: the text shown, its colour, and the size column text
// (empty for folders and "..").
struct TItemPaint {
  std::string Text;
  TItemColour Colour = TItemColour::icDefault;
  std::string SizeText;
};

class TAHListBox : public TControl {
 public:
  // measure gives a text's width in pixels (the view's font); without one a
  // character counts kCharWidth pixels.
  using TMeasure = std::function<int(std::string_view)>;
  static constexpr int kCharWidth = 7;

  // Where the items come from: read from Directory, or copied from a prepared list.
  enum class TSourceMode { smDisk, smList };

  static constexpr std::string_view kUpItem = "..";
  // Width the view gives the list; file names wider than Width - kNameMargin are cut.
  static constexpr int kNameMargin = 110;
  // The size column starts this many pixels before the right edge.
  static constexpr int kSizeColumn = 100;
  // A name is cut to this many characters followed by "...".
  static constexpr size_t kCutLength = 20;

  // The current local folder; it may or may not end in "/".
  std::string Directory;
  bool ShowSize = true;
  TSourceMode SourceMode = TSourceMode::smDisk;
  std::vector<std::string> PreparedList;  // source of smList

  const std::vector<std::string>& Items() const { return items_; }
  int Count() const { return static_cast<int>(items_.size()); }
  // Reads the items again (from Directory or PreparedList); the selection is dropped.
  void Refill();
  void SetItems(std::vector<std::string> items);

  // Multi-selection, and the focused item (-1: none).
  bool Selected(int i) const;
  void SetSelected(int i, bool on);
  int SelCount() const;
  void ClearSelection();
  int ItemIndex() const { return index_; }
  // Focuses an item and selects it alone; outside the list clears both.
  void SetItemIndex(int i);
  // Moves the focus only, keeping the selection (the view's current item).
  void SetFocused(int i);

  // The list's width on screen, told by the view.
  int Width() const { return width_; }
  void SetWidth(int w);
  uint64_t Serial() const { return serial_; }
  // Grows only when the items themselves change (not the selection or focus).
  uint64_t ItemsSerial() const { return items_serial_; }

  // Painting rules. Paint uses the current Width.
  TItemPaint Paint(int i, const TMeasure& measure = {}) const;
  static TItemPaint PaintItem(std::string_view item, int width, bool show_size, const TMeasure& measure = {});
  // "n Bytes", "n kB", "n,d MB", or " " for 0.
  static std::string SizeText(int64_t size);
  static bool IsFolderItem(std::string_view item) { return item.starts_with("***"); }
  static bool IsUpItem(std::string_view item) { return item == kUpItem; }

 private:
  void Touch();

  std::vector<std::string> items_;
  std::vector<char> selected_;
  int index_ = -1;
  int width_ = 0;
  uint64_t serial_ = 0;
  uint64_t items_serial_ = 0;
};

}  // namespace talvik
