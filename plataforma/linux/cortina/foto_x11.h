// For the tests: a picture of what the machine itself shows (the root
// window), counted by colour, and optionally written as a PPM file.
#pragma once
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fstream>
#include <map>
#include <string>

namespace plataforma::linux_x11 {

struct Foto {
  int l = 0, a = 0;
  std::map<unsigned long, long> cores;  // 0xRRGGBB -> pixels
  // Share of the pixels of exactly this colour.
  double Parte(unsigned long cor) const {
    auto i = cores.find(cor);
    return i == cores.end() || l * a == 0 ? 0.0 : static_cast<double>(i->second) / (static_cast<double>(l) * a);
  }
};

inline Foto TirarFoto(Display* d, const std::string& ppm = "") {
  Foto f;
  int s = DefaultScreen(d);
  f.l = DisplayWidth(d, s);
  f.a = DisplayHeight(d, s);
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, f.l, f.a, AllPlanes, ZPixmap);
  if (!img) return {};
  std::string dados;
  for (int y = 0; y < f.a; y++)
    for (int x = 0; x < f.l; x++) {
      unsigned long p = XGetPixel(img, x, y) & 0xFFFFFF;
      f.cores[p]++;
      if (!ppm.empty()) dados += {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
    }
  XDestroyImage(img);
  if (!ppm.empty()) {
    std::ofstream o(ppm, std::ios::binary);
    o << "P6\n" << f.l << " " << f.a << "\n255\n" << dados;
  }
  return f;
}

}  // namespace plataforma::linux_x11
