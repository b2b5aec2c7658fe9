// The settings file service: INI files read and written by section and key.
//
// File format:
//   - "[Section]" lines open a section; "Key=Value" lines inside it hold values. Blanks
//     around names and values are ignored; a trailing CR is ignored (files from Windows).
//   - Section and key names compare without regard to case (A to Z only).
//   - A value is read up to 2047 characters; a longer one is cut.
//   - Lines that are neither (comments, junk) are kept as they stand when the file is
//     written. A "[" line without its "]" is a damaged header: the keys under it belong to
//     no section and are never read, until the next proper header.
//   - When a section or key appears twice, the first one counts; EraseSection removes
//     every copy of the section.
//
// Each call opens the file, does its work and closes it again (outside a transaction, see
// BeginUpdate); nothing is cached, so two
// TIniFile objects (or the mail window and the main window) on one file see each other's
// writes. Reading never fails: a missing or unreadable file, section or key yields the
// caller's default. Writing rewrites the whole file into a temporary file beside it
// (mode 0600) and renames it over the old one, so the file is either the old or the new
// one, never cut; the write calls return false (and leave the file as it was) when that
// fails. The settings file holds scrambled passwords, so it always ends up with mode 0600.
#pragma once

#include <string>
#include <vector>

#include "platform/folders.h"

namespace talvik {

class TIniFile {
 public:
  static constexpr size_t kMaxValueLength = 2047;

  // A file name without "/" is placed in the configuration folder of folders; a name with
  // a "/" is used as it stands.
  TIniFile(const std::string& file_name, const TFolders& folders);
  // A path used as it stands.
  explicit TIniFile(std::string path);
  virtual ~TIniFile() = default;

  const std::string& FileName() const { return path_; }

  std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
  // Decimal with an optional sign, or hexadecimal after "0x"/"0X" (more than two characters
  // in all); anything else, an empty value or a number outside 32 bits yields def.
  int ReadInteger(const std::string& section, const std::string& key, int def) const;
  // Read as an integer; any value other than 0 is true.
  bool ReadBool(const std::string& section, const std::string& key, bool def) const;

  bool SectionExists(const std::string& section) const;
  bool ValueExists(const std::string& section, const std::string& key) const;
  // The key names of a section in file order (first section of that name).
  std::vector<std::string> ReadSection(const std::string& section) const;

  // Writes replace the first occurrence of the key (or append it to the section, or append
  // a new section at the end of the file). CR and LF in a value would break the line
  // structure and are written as blanks; names with CR, LF, "]" or "=" are refused.
  bool WriteString(const std::string& section, const std::string& key, const std::string& value);
  bool WriteInteger(const std::string& section, const std::string& key, int value);
  bool WriteBool(const std::string& section, const std::string& key, bool value);
  bool DeleteKey(const std::string& section, const std::string& key);
  bool EraseSection(const std::string& section);

  // The settings file name of a program file: its name without folder, A-Z lowered, a
  // three-letter extension replaced by "ini" ("TALVClient.exe" -> "talvclient.ini") or
  // ".ini" appended when it has none ("talvclient" -> "talvclient.ini").
  static std::string IniFileNameFor(const std::string& program_file);

  // A change of several values as one transaction: BeginUpdate loads the file once;
  // reads and writes until Commit work on that copy in memory, and Commit writes it
  // back in one atomic replacement (nothing when nothing changed). Commit returns
  // false, with the file left as it was, when the load or the write failed. An
  // object that goes away without Commit drops its changes. Without BeginUpdate
  // every write call is a transaction of its own.
  void BeginUpdate();
  bool Commit();
  bool Updating() const { return updating_; }

  // Parses an integer by the rules of ReadInteger; false when the text is not one.
  static bool ParseInteger(const std::string& text, int& out);

 protected:
  // Moves the finished temporary file over the target; a test seam for a writer that dies
  // between writing and renaming.
  virtual bool CommitFile(const std::string& temp_path, const std::string& target);

 private:
  bool LoadLines(std::vector<std::string>& lines) const;
  bool SaveLines(const std::vector<std::string>& lines);

  std::string path_;
  bool updating_ = false;
  bool update_loaded_ = false;  // the load at BeginUpdate succeeded
  bool update_dirty_ = false;
  std::vector<std::string> update_lines_;
};

}  // namespace talvik
