// Deterministic mutations of valid inputs for the property tests of the parsers:
// a fixed-seed generator and the usual ways input gets damaged (cut short, bytes
// flipped, NUL/CR/LF/0xFF inserted, a field blown up to a great length).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace talvik::test {

class TMutator {
 public:
  explicit TMutator(uint32_t seed) : gen_(seed) {}

  // A number in [0, n) (0 when n is 0).
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(gen_() % n); }
  bool OneIn(size_t n) { return Below(n) == 0; }
  char AnyByte() { return static_cast<char>(Below(256)); }

  // One of the damaging bytes: NUL, CR, LF, 0xFF, blank, tab or any byte.
  char OddByte() {
    static const char kOdd[] = {'\0', '\r', '\n', '\xff', ' ', '\t'};
    return Below(4) == 0 ? AnyByte() : kOdd[Below(sizeof kOdd)];
  }

  // Applies one to three damages to s.
  std::string Mutate(std::string s, size_t long_field = 3000) {
    const size_t damages = 1 + Below(3);
    for (size_t d = 0; d < damages; ++d) {
      switch (Below(7)) {
        case 0:  // cut short
          s.resize(Below(s.size() + 1));
          break;
        case 1:  // flip bits of one byte
          if (!s.empty()) s[Below(s.size())] ^= static_cast<char>(1 + Below(255));
          break;
        case 2:  // insert a damaging byte
          s.insert(Below(s.size() + 1), 1, OddByte());
          break;
        case 3:  // overwrite with a damaging byte
          if (!s.empty()) s[Below(s.size())] = OddByte();
          break;
        case 4:  // drop one byte
          if (!s.empty()) s.erase(Below(s.size()), 1);
          break;
        case 5:  // a very long field made of one repeated byte
          s.insert(Below(s.size() + 1), 1 + Below(long_field),
                   Below(2) ? s.empty() ? 'x' : s[Below(s.size())] : OddByte());
          break;
        default:  // repeat a piece
          if (!s.empty()) {
            const size_t from = Below(s.size());
            const size_t len = 1 + Below(s.size() - from);
            s.insert(Below(s.size() + 1), s.substr(from, len));
          }
          break;
      }
    }
    return s;
  }

  // Random bytes of the given length.
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = AnyByte();
    return s;
  }

 private:
  std::mt19937 gen_;
};

}  // namespace talvik::test
