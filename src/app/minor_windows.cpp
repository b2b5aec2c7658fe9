/*
 * Implements the link label, the about window and the tray icon settings. The TLinkLabel colour
 * setters notify only when auto_colors_ is off, and Click runs OnClick, then opens href through
 * the dialog service. TInfo builds its captions from TMakerInfo and reloads info.txt into the
 * hidden list on each Show. TASTrayIcon counts each Apply before notifying.
 */
#include "app/minor_windows.h"

#include <fstream>

namespace talvik {

void TLinkLabel::SetHREF(const std::string& v) {
  Assign(href_, v);
}

void TLinkLabel::SetVisited(bool v) {
  Assign(visited_, v);
}

void TLinkLabel::SetAutoColors(bool v) {
  Assign(auto_colors_, v);
}

void TLinkLabel::SetColorUnvisited(TColor c) {
  if (color_unvisited_ == c) return;
  color_unvisited_ = c;
  // While auto_colors_ is set, Color() ignores this field, so a change needs no notification.
  if (!auto_colors_) Changed();
}

void TLinkLabel::SetColorVisited(TColor c) {
  if (color_visited_ == c) return;
  color_visited_ = c;
  if (!auto_colors_) Changed();
}

TColor TLinkLabel::Color() const {
  if (auto_colors_) return visited_ ? clPurple : clBlue;
  return visited_ ? color_visited_ : color_unvisited_;
}

void TLinkLabel::Click() {
  if (OnClick) OnClick();
  dialogs_.OpenUrl(href_);
}

TInfo::TInfo(TDialogs& dialogs, std::string asset_dir)
    : Window("Über den Talvik FTP Client"),
      HeaderLabel("Talvik FTP Client"),
      AutorLabel("Autor:"),
      AutorText(std::string(TMakerInfo::kName) + "\n" + TMakerInfo::kAddress),
      EmailLabel("email:"),
      EmailLink(dialogs, TMakerInfo::kEmail, std::string("mailto:") + TMakerInfo::kEmail),
      WebLabel("Internet:"),
      WebLink(dialogs, TMakerInfo::kWeb, std::string("http://") + TMakerInfo::kWeb),
      CloseBut("Schließen"),
      asset_dir_(std::move(asset_dir)) {
  infobox.SetVisible(false);
}

void TInfo::Show() {
  // Loaded at every showing; a missing file leaves the box empty. The file is
  // ours, but a damaged one must not eat the memory: only the first 256 KiB count.
  constexpr size_t kMaxBytes = 256 * 1024;
  std::vector<std::string> lines;
  std::ifstream in(asset_dir_ + "/info.txt", std::ios::binary);
  if (in) {
    std::string line;
    size_t total = 0;
    // The limit is checked before each read, so the last line may run past it. total counts each
    // newline: two 10-byte lines give 22.
    while (total < kMaxBytes && std::getline(in, line)) {
      total += line.size() + 1;
      // Strips the carriage return of CRLF line ends.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  infobox.SetItems(std::move(lines));
  Window.SetShowing(true);
}

void TASTrayIcon::SetHideForm(bool v) {
  if (hide_form_ == v) return;
  hide_form_ = v;
  Apply();
}

void TASTrayIcon::Apply() {
  ++applied_;
  Changed();
}

}  // namespace talvik
