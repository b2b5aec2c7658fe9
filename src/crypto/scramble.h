// Scrambling of the string values kept in the settings file, and the Base64 text they are
// stored as: stored text = Base64Encode(StrEncrypt(value)), value =
// StrDecrypt(Base64Decode(stored text)).
//
// The scrambler is a byte-wise stream scrambler with a 16-bit running key; it hides values
// from a casual look at the file and is no protection against anyone who has this code.
// None of the four functions fails: any input gives some output, and garbled text gives
// garbled values.
#pragma once

#include <string>
#include <string_view>

namespace talvik {

// Scrambles S; the result has the length of S.
std::string StrEncrypt(std::string_view s);
// Inverse of StrEncrypt for every string.
std::string StrDecrypt(std::string_view s);
// Standard Base64 (RFC 4648 alphabet, "=" padding), one line.
std::string Base64Encode(std::string_view s);
// Decodes groups of four characters. Characters outside the alphabet (blanks, line breaks,
// "=" other than as padding) count as the value 255; a last group cut short is completed
// with such values, and nothing beyond the end of S is read.
std::string Base64Decode(std::string_view s);

}  // namespace talvik
