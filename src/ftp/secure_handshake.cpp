/*
 * Runs the secure-mode step after login: Refused turns secure mode off; Accepted turns it on,
 * loads the key block file into the shared table, sets the session key of the day and fetches a
 * fresh block when the server's checksum differs. Every outside action goes through a door, and a
 * door that is unset is skipped. A fetch writes to a temporary file, which replaces the block file
 * only after it loads as a full block.
 */
#include "ftp/secure_handshake.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/folders.h"

namespace talvik {

TSecureHandshake::TSecureHandshake(TKeyTable& table, TSecureHandshakeDoors doors)
    : table_(table), doors_(std::move(doors)) {}

// Without a data-folder door the block file is looked for in the current directory.
std::string TSecureHandshake::KeyBlockPath() const {
  return TFolders::Join(doors_.data_folder ? doors_.data_folder() : std::string("."), kKeyBlockFileName);
}

void TSecureHandshake::Refused(TSecureCustomFtpCli& c) {
  c.SecureMode = false;
  if (doors_.inform) doors_.inform(kRefusedText);
}

void TSecureHandshake::Accepted(TSecureFtpClient& c) {
  if (!doors_.secure_option || !doors_.secure_option()) return;
  if (!c.SessionIv.empty()) {
    c.SecureMode = true;
    if (doors_.protocol_line) doors_.protocol_line(kEnteredLine);
  }
  const std::string path = KeyBlockPath();
  struct stat st {};
  // lstat, not stat: a symbolic link at the name counts as present, is refused by Load, and is
  // then unlinked itself rather than its target.
  if (::lstat(path.c_str(), &st) != 0) {
    // No key block: the person types the key of the day, which deciphers the
    // block fetched from the server.
    if (doors_.ask_key) doors_.ask_key(c);
    FetchKeyBlock(c);
    return;
  }
  std::string error;
  if (!table_.Load(path, &error)) {
    // A folder is never removed; anything else at the name goes.
    if (!S_ISDIR(st.st_mode)) ::unlink(path.c_str());
    if (doors_.protocol_line) doors_.protocol_line("! Key block " + path + ": " + error);
    if (doors_.inform) doors_.inform(kKeyFileErrorText);
    return;
  }
  c.SessionKey = table_.Key(DayIndex(doors_.now ? doors_.now() : std::time(nullptr)));
  // The reply text after '#' must equal the table's decimal sum; a reply without '#' gives empty
  // text, which never equals it, so the block is fetched.
  if (ReplyChecksum(c.LastResponse()) == table_.Checksum()) return;
  if (doors_.both_memos) doors_.both_memos(kNewBlockLine);
  FetchKeyBlock(c);
}

void TSecureHandshake::FetchKeyBlock(TSecureFtpClient& c) {
  auto both = [this](const char* line) {
    if (doors_.both_memos) doors_.both_memos(line);
  };
  // A block fetched without secure mode would be stored as ciphertext.
  if (!c.SecureMode) {
    both(kNoFetchLine);
    return;
  }
  const std::string path = KeyBlockPath();
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) {
    if (doors_.protocol_line)
      doors_.protocol_line("! Key block: cannot create " + temp + ": " + std::strerror(errno));
    both(kFetchFailedLine);
    return;
  }
  ::close(fd);
  const std::string saved_dir = c.HostDirName, saved_local = c.LocalFileName, saved_host = c.HostFileName;
  c.HostDirName = "";
  c.LocalFileName = temp;
  c.HostFileName = kKeyBlockFileName;
  both(kFetchLine);
  const std::weak_ptr<void> alive = guard_.Token();
  fetching_ = true;
  bool ok = c.Get();
  // When the token has expired after Get returns, the client fields are not restored and only the
  // temporary file is removed.
  if (alive.expired()) {  // the owner went away during the fetch
    ::unlink(temp.c_str());
    return;
  }
  fetching_ = false;
  c.HostDirName = saved_dir;
  c.LocalFileName = saved_local;
  c.HostFileName = saved_host;
  std::string error = c.ErrorMessage();
  if (ok) {
    TKeyTable check;
    ok = check.Load(temp, &error);
  }
  if (ok) {
    const int f = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    ok = f >= 0 && ::fchmod(f, 0600) == 0 && ::fsync(f) == 0;
    if (f >= 0) ::close(f);
    if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) error = std::strerror(errno);
  }
  if (!ok) {
    ::unlink(temp.c_str());
    if (doors_.protocol_line) doors_.protocol_line("! Key block not replaced: " + error);
    both(kFetchFailedLine);
  }
}

}  // namespace talvik
