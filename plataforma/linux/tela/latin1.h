// Latin-1 <-> UTF-8 for the X protocol's older text forms (STRING
// selections, core fonts). A character outside Latin-1 becomes "?".
#pragma once
#include <cstddef>
#include <string>

namespace plataforma::linux_x11 {

inline std::string latin1ParaUtf8(const unsigned char* p, size_t n) {
  std::string r;
  for (size_t i = 0; i < n; i++) {
    if (p[i] < 0x80) {
      r += static_cast<char>(p[i]);
    } else {
      r += static_cast<char>(0xC0 | (p[i] >> 6));
      r += static_cast<char>(0x80 | (p[i] & 0x3F));
    }
  }
  return r;
}

inline std::string utf8ParaLatin1(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      r += static_cast<char>(b);
      i++;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
      unsigned cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      r += cp < 0x100 ? static_cast<char>(cp) : '?';
      i += 2;
    } else {
      r += '?';
      i++;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i++;
    }
  }
  return r;
}

}  // namespace plataforma::linux_x11
