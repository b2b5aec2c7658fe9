// libFuzzer target: the settings file reader on whole files, and one write into
// the damaged file.
//
// Checked: every key a section lists can be read, values stay within their
// length limit, integers parse by their rule, and a write changes its own value
// only: every other value read before reads the same afterwards.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/ini_file.h"

namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace talvik;
  const std::string_view in(reinterpret_cast<const char*>(Data), Size);
  const std::string path = fuzz::TempDir() + "/talvclient.ini";
  fuzz::WriteFile(path, in);

  // Section names as they appear in the file (between "[" and "]"), plus one
  // that is not there.
  std::vector<std::string> sections = {"Fuzz"};
  for (size_t pos = 0; pos < in.size() && sections.size() < 16;) {
    size_t end = in.find('\n', pos);
    if (end == std::string_view::npos) end = in.size();
    const std::string_view line = in.substr(pos, end - pos);
    const size_t open = line.find('['), close = line.find(']');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
      sections.emplace_back(line.substr(open + 1, close - open - 1));
    }
    pos = end + 1;
  }

  // "\n" as the default marks a missing value: no value read from a line holds one.
  TIniFile ini(path);
  std::map<std::pair<std::string, std::string>, std::string> before;
  for (const auto& s : sections) {
    const bool exists = ini.SectionExists(s);
    for (const auto& k : ini.ReadSection(s)) {
      if (!exists || !ini.ValueExists(s, k)) __builtin_trap();
      const std::string v = ini.ReadString(s, k, "\n");
      if (v.size() > TIniFile::kMaxValueLength || v == "\n") __builtin_trap();
      int n = 0;
      const bool is_int = TIniFile::ParseInteger(v, n);
      if (is_int && ini.ReadInteger(s, k, n ^ 1) != n) __builtin_trap();
      before.emplace(std::make_pair(Lower(s), Lower(k)), v);
    }
  }

  const std::string& target = sections.size() > 1 ? sections[1] : sections[0];
  if (ini.WriteString(target, "FuzzKey", "new value")) {
    if (ini.ReadString(target, "FuzzKey", "") != "new value") __builtin_trap();
    for (const auto& [sk, v] : before) {
      if (sk.second == "fuzzkey" && sk.first == Lower(target)) continue;
      if (ini.ReadString(sk.first, sk.second, "\n") != v) __builtin_trap();
    }
  }
  return 0;
}
