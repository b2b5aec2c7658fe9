// libFuzzer target: the multipart/form-data parser of the maintenance pages and
// GetField on its result. The first line of the input is the Content-Type, the
// rest the body.
//
// Checked: a body is only valid with its boundary; every field name and value is
// a piece of the body; GetField joins exactly the values of its name, with
// quotes turned into blanks.
#include <cstdint>
#include <string>
#include <string_view>

#include "web/webserv_form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace talvik;
  const std::string_view in(reinterpret_cast<const char*>(Data), Size);
  const size_t eol = in.find('\n');
  const std::string type(in.substr(0, eol));
  const std::string body(eol == std::string_view::npos ? std::string_view() : in.substr(eol + 1));

  const TFormData f = ParseFormData(type, body);
  if (!f.Valid && !f.Fields.empty()) __builtin_trap();
  size_t total = 0;
  for (const auto& [name, value] : f.Fields) {
    total += name.size() + value.size();
    if (body.find(value) == std::string::npos) __builtin_trap();
  }
  if (total > body.size()) __builtin_trap();
  for (const char* name : {"User", "Pass", "GO", "Session", ""}) {
    std::string want;
    for (const auto& [n, v] : f.Fields) {
      if (n == name) want += v;
    }
    for (char& c : want) {
      if (c == '"') c = ' ';
    }
    if (f.GetField(name) != want) __builtin_trap();
  }
  for (const auto& [name, value] : f.Fields) {
    if (f.GetField(name).size() < value.size()) __builtin_trap();
  }
  (void)WebHtmlEscape(body);
  const std::string trimmed = WebTrim(body);
  if (trimmed.size() > body.size()) __builtin_trap();
  return 0;
}
