// The folders the program keeps its files in, mapped from the desktop's conventions.
//
//   Config  $XDG_CONFIG_HOME/talvik  (default ~/.config/talvik)       settings files
//   Data    $XDG_DATA_HOME/talvik    (default ~/.local/share/talvik)  daily log, key block file
//   Temp    a private folder made for this run by mkdtemp (mode 0700) under $XDG_RUNTIME_DIR
//           when that is usable, else under $TMPDIR (default /tmp), else under
//           $XDG_CACHE_HOME/talvik (default ~/.cache/talvik) (listing file, view copies)
//   Home    the user's home folder (default local folder)
//
// TFolders is a value built once (FromEnvironment) and handed to whoever needs it; there is
// no global. Config, Data and Temp are created on demand (mode 0700 for every folder made)
// when first asked for; a folder that cannot be made is still returned, so the caller's
// file operation fails and takes its own error path. The temporary folder made by
// FromEnvironment is removed with everything in it when the last copy of the value goes
// away. Tests build a TFolders with explicit paths; those folders are created on demand
// too but never removed.
#pragma once

#include <memory>
#include <string>

namespace talvik {

class TFolders {
 public:
  // Explicit folders (tests, embedding). temp is used as given, not made unique.
  TFolders(std::string config, std::string data, std::string temp, std::string home);

  // Reads HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR. Relative XDG values are
  // ignored, as the base directory rules demand.
  static TFolders FromEnvironment();

  // Each returns the folder without a trailing slash, creating it first if needed.
  // Temp throws std::runtime_error when no private folder can be made anywhere:
  // there is no fixed name to fall back on.
  std::string Config() const;
  std::string Data() const;
  std::string Temp() const;
  const std::string& Home() const { return home_; }

  // Joins a folder and a name with one "/".
  static std::string Join(const std::string& folder, const std::string& name);
  // The folder ending in "/" ("" becomes "/").
  static std::string WithTrailingSlash(const std::string& folder);
  // The folder without trailing slashes; the root stays "/".
  static std::string WithoutTrailingSlash(std::string folder);

  // Creates path and missing parents with mode 0700; true when it exists as a folder after.
  static bool MakeFolders(const std::string& path);

 private:
  struct TTempState;
  TFolders() = default;

  std::string config_;
  std::string data_;
  std::string home_;
  std::shared_ptr<TTempState> temp_;
};

}  // namespace talvik
