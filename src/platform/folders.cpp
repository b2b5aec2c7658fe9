#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace talvik {

namespace {

const char* const kAppFolder = "talvik";

// An environment value usable as a base folder: set, non-empty and absolute.
std::string AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return {};
  return v;
}

std::string HomeFromSystem() {
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  return "/";
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The temporary folder: either given (never removed) or made per run on first use
// and removed by the destructor. A run's folder is made by mkdtemp (mode 0700,
// a name nobody can take first) under the first base folder that allows it;
// there is no fixed name to fall back on.
struct TFolders::TTempState {
  std::string path;                // given path, or the made one once created
  std::vector<std::string> bases;  // non-empty: make a unique folder under one of them on first use
  bool made = false;

  TTempState() = default;
  TTempState(const TTempState&) = delete;
  TTempState& operator=(const TTempState&) = delete;
  ~TTempState() {
    if (made && !path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }

  std::string Get() {
    if (bases.empty()) {
      TFolders::MakeFolders(path);
      return path;
    }
    if (made) return path;
    for (const std::string& base : bases) {
      if (!TFolders::MakeFolders(base)) continue;
      std::string tmpl = TFolders::Join(base, "talvik-XXXXXX");
      std::vector<char> buf(tmpl.begin(), tmpl.end());
      buf.push_back('\0');
      if (::mkdtemp(buf.data())) {  // mkdtemp makes the folder with mode 0700
        path = buf.data();
        made = true;
        return path;
      }
    }
    throw std::runtime_error("Es kann kein privater temporärer Ordner angelegt werden (" + bases.front() +
                             ", " + bases.back() + ").");
  }
};

TFolders::TFolders(std::string config, std::string data, std::string temp, std::string home)
    : config_(TFolders::WithoutTrailingSlash(std::move(config))),
      data_(TFolders::WithoutTrailingSlash(std::move(data))),
      home_(TFolders::WithoutTrailingSlash(std::move(home))),
      temp_(std::make_shared<TTempState>()) {
  temp_->path = TFolders::WithoutTrailingSlash(std::move(temp));
}

TFolders TFolders::FromEnvironment() {
  TFolders f;
  f.home_ = TFolders::WithoutTrailingSlash(HomeFromSystem());
  std::string config = AbsoluteEnv("XDG_CONFIG_HOME");
  if (config.empty()) config = Join(f.home_, ".config");
  std::string data = AbsoluteEnv("XDG_DATA_HOME");
  if (data.empty()) data = Join(f.home_, ".local/share");
  f.config_ = Join(TFolders::WithoutTrailingSlash(config), kAppFolder);
  f.data_ = Join(TFolders::WithoutTrailingSlash(data), kAppFolder);

  f.temp_ = std::make_shared<TTempState>();
  std::string runtime = TFolders::WithoutTrailingSlash(AbsoluteEnv("XDG_RUNTIME_DIR"));
  // The runtime folder must be ours and writable; otherwise the system's
  // temporary folder, and when no private folder can be made there either, one
  // under the user's cache folder.
  if (!runtime.empty() && IsFolder(runtime) && ::access(runtime.c_str(), W_OK | X_OK) == 0)
    f.temp_->bases.push_back(runtime);
  std::string tmp = TFolders::WithoutTrailingSlash(AbsoluteEnv("TMPDIR"));
  f.temp_->bases.push_back(tmp.empty() ? std::string("/tmp") : tmp);
  std::string cache = AbsoluteEnv("XDG_CACHE_HOME");
  if (cache.empty()) cache = Join(f.home_, ".cache");
  f.temp_->bases.push_back(Join(TFolders::WithoutTrailingSlash(cache), kAppFolder));
  return f;
}

std::string TFolders::Config() const {
  MakeFolders(config_);
  return config_;
}

std::string TFolders::Data() const {
  MakeFolders(data_);
  return data_;
}

std::string TFolders::Temp() const {
  return temp_->Get();
}

std::string TFolders::Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string TFolders::WithTrailingSlash(const std::string& folder) {
  return !folder.empty() && folder.back() == '/' ? folder : folder + "/";
}

std::string TFolders::WithoutTrailingSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

bool TFolders::MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  if (IsFolder(path)) return true;
  // Create each missing component from the top down.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return IsFolder(path);
}

}  // namespace talvik
