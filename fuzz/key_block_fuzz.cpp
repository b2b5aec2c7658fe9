// libFuzzer target: the key block reader on whole key block files, and the
// checksum of a server's reply.
//
// Checked: a block shorter than 500 records is refused and leaves the table as
// it was; an accepted one gives every key within its record and a checksum; the
// file reader and the memory reader agree; a key block made of the keys read
// gives the same keys again.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/secure_mode.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace talvik;
  std::string_view in(reinterpret_cast<const char*>(Data), Size);
  // Short inputs stand for whole blocks: they are repeated to block size unless
  // the first byte asks for the input as it is.
  std::string block;
  const uint8_t mode = fuzz::TakeByte(in);
  if ((mode & 1) || in.empty()) {
    block.assign(in);
  } else {
    while (block.size() < kKeyBlockSize) block.append(in);
    if (mode & 2) block.resize(kKeyBlockSize - 1);  // one byte short
  }

  TKeyTable t;
  std::string error;
  const bool ok = t.LoadBytes(block, &error);
  if (ok != (block.size() >= kKeyBlockSize)) __builtin_trap();
  if (!ok && (t.Loaded() || error.empty() || !t.Key(0).empty())) __builtin_trap();

  const std::string path = fuzz::TempDir() + "/keys.123456789";
  fuzz::WriteFile(path, block);
  TKeyTable f;
  if (f.Load(path) != ok) __builtin_trap();

  if (ok) {
    std::vector<std::string> keys;
    for (int i = 0; i < static_cast<int>(kKeyRecordCount); ++i) {
      const std::string k = t.Key(i);
      if (k.size() > kKeyRecordSize - 1 || k != f.Key(i)) __builtin_trap();
      keys.push_back(k);
    }
    if (t.Checksum().empty() || t.Checksum() != f.Checksum()) __builtin_trap();
    TKeyTable again;
    if (!again.LoadBytes(MakeKeyBlock(keys))) __builtin_trap();
    for (int i = 0; i < static_cast<int>(kKeyRecordCount); ++i) {
      if (again.Key(i) != keys[static_cast<size_t>(i)]) __builtin_trap();
    }
  }

  const std::string reply(in);
  const std::string sum = ReplyChecksum(reply);
  if (sum.size() > reply.size() || sum.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  return 0;
}
