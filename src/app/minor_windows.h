// The small windows around the main window: the hidden options holder, the about
// window with its link labels, the splash window and the tray icon.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/controls.h"
#include "platform/dialogs.h"

namespace talvik {

// Colours as 0xRRGGBB.
using TColor = uint32_t;
constexpr TColor clBlue = 0x0000FF;
constexpr TColor clPurple = 0x800080;

// A label that opens a link when clicked: underlined, hand cursor, blue until
// visited and purple after (or the two chosen colours when AutoColors is off).
// A click does not mark it visited.
class TLinkLabel : public TLabel {
 public:
  TLinkLabel(TDialogs& dialogs, std::string caption = "", std::string href = "http://")
      : TLabel(std::move(caption)), dialogs_(dialogs), href_(std::move(href)) {}

  const std::string& HREF() const { return href_; }
  void SetHREF(const std::string& v);
  bool Visited() const { return visited_; }
  void SetVisited(bool v);
  bool AutoColors() const { return auto_colors_; }
  void SetAutoColors(bool v);
  TColor ColorUnvisited() const { return color_unvisited_; }
  void SetColorUnvisited(TColor c);
  TColor ColorVisited() const { return color_visited_; }
  void SetColorVisited(TColor c);
  // The colour the text is drawn in now.
  TColor Color() const;

  std::function<void()> OnClick;  // the label's normal click handling
  // The person clicked: OnClick, then HREF is opened.
  void Click();

 private:
  TDialogs& dialogs_;
  std::string href_;
  bool visited_ = false;
  bool auto_colors_ = true;
  TColor color_unvisited_ = clBlue;
  TColor color_visited_ = clPurple;
};

// Hidden options holder: carries the login of the remote-maintenance site.
class Toptionen {
 public:
  Toptionen() : Window("optionen") {}
  TWindowState Window;
  TEdit useredit;
  TEdit passedit;
};

// The maker of the program, shown in the main window's header and the about window.
struct TMakerInfo {
  static constexpr const char* kName = "Talvik Software";
  static constexpr const char* kAddress = "Hafenstraße 12, 24103 Kiel";
  static constexpr const char* kEmail = "info@talvik.example.org";
  static constexpr const char* kWeb = "www.talvik.example.org";
};

// About window. Showing it loads "info.txt" from the asset folder, when present,
// into infobox line by line.
class TInfo {
 public:
  TInfo(TDialogs& dialogs, std::string asset_dir);

  TWindowState Window;
  TLabel HeaderLabel;
  TLabel AutorLabel;
  TLabel AutorText;
  TLabel EmailLabel;
  TLinkLabel EmailLink;
  TLabel WebLabel;
  TLinkLabel WebLink;
  TLabel CloseBut;
  TListBox infobox;

  static constexpr int kWidth = 323;
  static constexpr int kHeight = 353;

  void Show();
  // "Schließen" and the Escape key.
  void CloseButClick() { Window.SetShowing(false); }
  void EscapePressed() { Window.SetShowing(false); }

 private:
  std::string asset_dir_;
};

// Splash window: on top until the person clicks it.
class Tlogo {
 public:
  Tlogo() : Window("Talvik FTP Client") {}
  TWindowState Window;
  static constexpr int kWidth = 397;
  static constexpr int kHeight = 169;
  void Show() { Window.SetShowing(true); }
  void ImageClick() { Window.SetShowing(false); }
};

// The tray icon with its popup menu. HideForm says whether the program keeps its
// task-bar entry hidden; setting a new value applies it at once, setting the same
// value changes nothing. Apply() tells the view to apply it again (listeners).
class TASTrayIcon : public TControl {
 public:
  TASTrayIcon() = default;
  bool HideForm() const { return hide_form_; }
  void SetHideForm(bool v);
  void Apply();
  // Number of times the value was applied (for the views and the tests).
  int Applied() const { return applied_; }

  TLabel MenuShow{"Programm Zeigen"};
  TLabel MenuInfo{"Über den Talvik FTP Client"};
  TLabel MenuExit{"Beenden"};

 private:
  bool hide_form_ = true;
  int applied_ = 0;
};

}  // namespace talvik
