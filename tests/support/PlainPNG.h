// A PNG of one colour written by libpng row by row: an 8192 × 8192 one compresses to a few hundred
// kilobytes (256 MB decoded), and making it costs one row of memory.
#pragma once

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brivan::testing {

inline std::string plainPNG(int w, int h, std::uint8_t red = 200, std::uint8_t green = 0, std::uint8_t blue = 0) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, [](png_structp p, png_bytep d, png_size_t n) {
    static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(d), n);
  }, nullptr);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row;
  for (int x = 0; x < w; ++x) row.insert(row.end(), {red, green, blue});
  for (int y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace brivan::testing
