/*
 * Checks the JPEG, PNG and BMP codecs by what comes out of them: pixels, sizes, orientation, pixel
 * formats and error codes. The input comes from the project's own encoders, from libpng and
 * libjpeg called directly, from bitmaps put together byte by byte and from fixture files, so a
 * decoder is not judged only by its matching encoder. Decoders return a result that holds either
 * an image or an error, and the tests check ok() before they go on to the pixels of a new input.
 * Lossy and premultiplied values are compared with a tolerance. The fitting test also measures the
 * process's peak memory, which makes the order of its first steps matter.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <vector>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "GraphicsTestSupport.h"
#include "support/HostLoad.h"
#include "platform/graphics/ImageCodecs.h"

using namespace platform;
using namespace graphics_test;

namespace {

// A file that cannot be opened gives empty Data and no error here; the test that uses it then
// fails on the decoder's answer for empty input.
Data readFixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(BRIVAN_GRAPHICS_FIXTURES) / name, std::ios::binary);
  return Data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The caller picks the tolerance to suit the path: 12 for the quadrants that went through JPEG at
// 0.9, 1 or 2 where only alpha arithmetic and rounding lie between.
void expectNear(const RGBA8& got, const RGBA8& want, int tolerance, const std::string& what) {
  EXPECT_NEAR(got.r, want.r, tolerance) << what << " " << describe(got);
  EXPECT_NEAR(got.g, want.g, tolerance) << what << " " << describe(got);
  EXPECT_NEAR(got.b, want.b, tolerance) << what << " " << describe(got);
  EXPECT_NEAR(got.a, want.a, tolerance) << what << " " << describe(got);
}

// Bitmap headers are little-endian, so the low byte goes first whatever the host's byte order:
// 0x1234 is written as 34 12.
void le16(Data& d, unsigned v) { d.push_back(v & 0xff); d.push_back((v >> 8) & 0xff); }
void le32(Data& d, std::uint32_t v) { for (int i = 0; i < 4; ++i) d.push_back((v >> (8 * i)) & 0xff); }

// A Windows bitmap written by hand: pixel(x, y) gives B, G, R, A of the picture's row y (top first).
template <typename Pixel>
Data makeBMP(int w, int h, int bpp, bool topDown, Pixel pixel, std::uint32_t compression = 0,
             std::uint32_t alphaMask = 0) {
  // Rows are padded to a multiple of 4 bytes. Width 5 at 24 bits is 120 bits, (120 + 31) / 32 = 4
  // words or 16 bytes: 15 of pixels and 1 of padding.
  const std::size_t stride = ((std::size_t(w) * bpp + 31) / 32) * 4;
  const bool masks = compression == 3 || compression == 6;
  // The pixels start after the 14-byte file header and the 40-byte information header, at 54, or
  // at 70 when four 4-byte masks stand in between.
  const std::uint32_t offset = 14 + 40 + (masks ? 16 : 0);
  Data d{'B', 'M'};
  le32(d, offset + std::uint32_t(stride * h));
  le32(d, 0);
  le32(d, offset);
  // A negative height marks rows stored top first. The cast gives the two's complement bytes that
  // the field needs, so −4 is written as FC FF FF FF.
  le32(d, 40); le32(d, std::uint32_t(w)); le32(d, std::uint32_t(topDown ? -h : h));
  le16(d, 1); le16(d, bpp); le32(d, compression); le32(d, std::uint32_t(stride * h));
  le32(d, 2835); le32(d, 2835); le32(d, 0); le32(d, 0);
  // The masks apply to the pixel read as a little-endian number, so 0x00ff0000 picks the third
  // byte, red. They come in the order red, green, blue, alpha, matching the B, G, R, A bytes
  // pushed below.
  if (masks) { le32(d, 0x00ff0000); le32(d, 0x0000ff00); le32(d, 0x000000ff); le32(d, alphaMask); }
  for (int row = 0; row < h; ++row) {
    // Turns the storage row into a picture row, so that the callback sees y = 0 at the top in both
    // layouts. With h = 4 and bottom-up storage, row 0 asks for y = 3.
    int y = topDown ? row : h - 1 - row;
    std::size_t start = d.size();
    for (int x = 0; x < w; ++x) {
      auto p = pixel(x, y);
      d.push_back(p[0]); d.push_back(p[1]); d.push_back(p[2]);
      if (bpp == 32) d.push_back(p[3]);
    }
    while (d.size() - start < stride) d.push_back(0xEE);  // padding that must not be read as pixels
  }
  return d;
}

// Builds the whole quadrant picture again for each pixel asked for, which suits only the tiny
// sizes used here.
std::array<std::uint8_t, 4> quadrantBGRA(int x, int y, int w, int h) {
  auto b = quadrants(w, h);
  RGBA8 p = b->pixelAt(x, y);
  return {p.b, p.g, p.r, 0};  // the fourth byte of an uncompressed bitmap is not alpha
}

}  // namespace

TEST(GraphicsJPEG, EncodeThenDecodeKeepsSizeAndContent) {
  auto image = Image::create(quadrants(64, 48));
  auto jpeg = encodeJPEG(*image, 0.9);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().description;
  EXPECT_EQ(sniffImageFormat(jpeg->data(), jpeg->size()), ImageFormat::JPEG);
  auto decoded = decodeJPEG(jpeg.value());
  ASSERT_TRUE(decoded.ok()) << decoded.error().description;
  const Image& back = *decoded.value();
  EXPECT_EQ(back.pixelWidth(), 64);
  EXPECT_EQ(back.pixelHeight(), 48);
  EXPECT_EQ(back.orientation(), ImageOrientation::Up);
  // JPEG carries no alpha, so the decoded bitmap must not claim any.
  EXPECT_EQ(back.bitmap()->format(), PixelFormat::bgrx());
  // The points are the centres of the four quadrants, which meet at x = 32 and y = 24. Near those
  // borders the compression mixes neighbouring colours and 12 steps would not be enough to rely
  // on.
  for (const auto& [x, y, want] : {std::tuple{16, 12, kRed}, {48, 12, kGreen}, {16, 36, kBlue}, {48, 36, kWhite}})
    expectNear(back.bitmap()->pixelAt(x, y), want, 12, "quadrant");
}

TEST(GraphicsJPEG, QualityFractionMapping) {
  struct Case { double q; int libjpeg; };
  // The fraction is held to 0 to 1, multiplied by 100, rounded and kept at 1 or more: 0.755
  // becomes 76, 0.004 would round to 0 and becomes 1, and 7 counts as 1.0. NaN ends at the lowest
  // quality and must not reach an integer conversion, whose result would be undefined.
  for (const auto& c : {Case{0, 1}, {0.004, 1}, {0.5, 50}, {0.755, 76}, {1, 100}, {7, 100}, {-1, 1}, {NAN, 1}})
    EXPECT_EQ(jpegQualityFromFraction(c.q), c.libjpeg) << c.q;
  // A noisy picture: lower quality, fewer bytes.
  Data px(128 * 128 * 4);
  std::uint32_t seed = 12345;
  // A fixed seed gives the same noise in each run. The top byte is used because the low bits of
  // such a generator repeat quickly; its lowest bit simply alternates. Noise has much fine detail
  // to throw away, so the file sizes differ clearly between qualities.
  for (auto& b : px) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  auto noisy = Image::createWithPixels(128, 128, 0, PixelFormat::bgrx(), px);
  EXPECT_LT(encodeJPEG(*noisy, 0.1)->size(), encodeJPEG(*noisy, 0.5)->size());
  EXPECT_LT(encodeJPEG(*noisy, 0.5)->size(), encodeJPEG(*noisy, 1.0)->size());
}

TEST(GraphicsJPEG, EXIFOrientationValuesFollowTheTagDefinitions) {
  // The tag's definitions: 1 rows top to bottom, columns left to right; 6 the 0th row is the
  // visual right-hand side (a phone held upright); 8 the visual left; the mirrored ones between.
  const std::pair<ImageOrientation, int> table[] = {
      {ImageOrientation::Up, 1},           {ImageOrientation::UpMirrored, 2},   {ImageOrientation::Down, 3},
      {ImageOrientation::DownMirrored, 4}, {ImageOrientation::LeftMirrored, 5}, {ImageOrientation::Right, 6},
      {ImageOrientation::RightMirrored, 7}, {ImageOrientation::Left, 8},
  };
  // Checked in both directions, so none of the eight values can be shared by two orientations or
  // lost on the way back.
  for (const auto& [orientation, value] : table) {
    EXPECT_EQ(exifOrientationOf(orientation), value) << int(orientation);
    EXPECT_EQ(imageOrientationFromExif(value), orientation) << value;
  }
  // Values outside 1 to 8 are read as Up, so an odd tag leaves the picture as it is stored.
  for (int outside : {0, 9, -1, 255}) EXPECT_EQ(imageOrientationFromExif(outside), ImageOrientation::Up) << outside;
}

TEST(GraphicsJPEG, OrientationIsWrittenAndReadAsEXIF) {
  auto pixels = quadrants(16, 8);
  for (const auto& q : kUpright) {
    // The orientation travels as a tag beside the pixels. If the encoder also turned the pixels, a
    // viewer that follows the tag would turn them twice, and the stored width would be 8 for the
    // quarter turns.
    auto jpeg = encodeJPEG(*Image::create(pixels, 1, q.orientation), 0.8);
    ASSERT_TRUE(jpeg.ok());
    auto back = decodeJPEG(jpeg.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value()->orientation(), q.orientation) << q.name;
    EXPECT_EQ(back.value()->pixelWidth(), 16) << q.name;  // pixels stay as stored
  }
  JPEGEncodeOptions plain;
  // Without a tag the reader can only assume Up, so the turn is lost. The next test uses the same
  // option to get a file into which it can put an EXIF block of its own.
  plain.writeOrientation = false;
  auto unmarked = encodeJPEG(*Image::create(pixels, 1, ImageOrientation::Right), 0.8, plain);
  EXPECT_EQ(decodeJPEG(unmarked.value()).value()->orientation(), ImageOrientation::Up);
}

TEST(GraphicsJPEG, ReadsOrientationFromACameraStyleBigEndianEXIF) {
  // Big-endian TIFF, the orientation as the third entry of IFD0, as cameras write it.
  JPEGEncodeOptions plain;
  plain.writeOrientation = false;
  Data jpeg = encodeJPEG(*Image::create(quadrants(16, 8)), 0.8, plain).value();
  // "MM" announces big-endian numbers, 42 is TIFF's fixed mark, the first directory starts at
  // offset 8, right after this header, and it has 3 entries.
  Data tiff{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 3};
  // Writes one 12-byte directory entry: tag, type, a count of 1 and a 4-byte value field. A 16-bit
  // value sits in the first two bytes of that field in big-endian files, so a reader that takes
  // all four as one number would get 6 × 65536 instead of 6.
  auto entry = [&](unsigned tag, unsigned type, unsigned value) {
    Data e{std::uint8_t(tag >> 8), std::uint8_t(tag), 0, std::uint8_t(type), 0, 0, 0, 1,
           std::uint8_t(value >> 8), std::uint8_t(value), 0, 0};
    tiff.insert(tiff.end(), e.begin(), e.end());
  };
  entry(0x010F, 3, 7);  // make (type bent to keep the sample short)
  entry(0x0110, 3, 9);  // model
  entry(0x0112, 3, 6);  // orientation 6: the 0th row is the visual right-hand side
  // An offset of 0 says that no further directory follows.
  tiff.insert(tiff.end(), {0, 0, 0, 0});
  Data app1{0xFF, 0xE1};
  // The segment length counts its own 2 bytes and the 6 of the "Exif" mark, but not the FF E1
  // marker. The TIFF part is 10 + 3 × 12 + 4 = 50 bytes, so the length is 58.
  const std::size_t len = 2 + 6 + tiff.size();
  app1.push_back(std::uint8_t(len >> 8));
  app1.push_back(std::uint8_t(len));
  app1.insert(app1.end(), {'E', 'x', 'i', 'f', 0, 0});
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  // Goes in directly after the two bytes of the start-of-image marker, ahead of the other
  // segments.
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  auto decoded = decodeJPEG(jpeg);
  ASSERT_TRUE(decoded.ok()) << decoded.error().description;
  EXPECT_EQ(decoded.value()->orientation(), ImageOrientation::Right);
  EXPECT_EQ(decoded.value()->size(), (Size{8, 16}));
}

TEST(GraphicsJPEG, FixturePhotoWithOrientation) {
  // A 48 × 32 photo whose EXIF says "rotate 90° clockwise to view" (orientation 6).
  auto decoded = decodeImage(readFixture("exif-right-48x32.jpg"));
  ASSERT_TRUE(decoded.ok()) << decoded.error().description;
  EXPECT_EQ(decoded.value()->orientation(), ImageOrientation::Right);
  // The displayed size, with the sides swapped by the quarter turn; the stored pixels are 48 wide.
  EXPECT_EQ(decoded.value()->size(), (Size{32, 48}));
}

TEST(GraphicsPNG, RoundTripKeepsAlphaAndColour) {
  Data px{0, 0, 255, 255,   0, 0, 128, 128,   0, 0, 0, 0,   255, 255, 255, 255};  // premultiplied BGRA
  auto image = Image::createWithPixels(2, 2, 0, PixelFormat::bgraPremultiplied(), px);
  // PNG stores colour that is not multiplied by alpha. The second pixel, red 128 at alpha 128,
  // therefore has to be divided up to 255 for the file and multiplied again on reading, which may
  // cost a step of rounding.
  auto png = encodePNG(*image);
  ASSERT_TRUE(png.ok());
  auto back = decodePNG(png.value());
  ASSERT_TRUE(back.ok()) << back.error().description;
  const Bitmap& b = *back.value()->bitmap();
  EXPECT_EQ(b.format(), PixelFormat::bgraPremultiplied());
  EXPECT_EQ(b.pixelAt(0, 0), kRed);
  expectNear(b.pixelAt(1, 0), RGBA8{255, 0, 0, 128}, 1, "half red");
  // A fully transparent pixel has no colour left after premultiplying, so only its alpha means
  // anything.
  EXPECT_EQ(b.pixelAt(0, 1).a, 0);
  EXPECT_EQ(b.pixelAt(1, 1), kWhite);
  // Opaque images are written without alpha.
  auto opaque = decodePNG(encodePNG(*Image::create(quadrants(4, 4))).value());
  EXPECT_EQ(opaque.value()->bitmap()->format(), PixelFormat::bgrx());
  EXPECT_TRUE(standsUpright(*opaque.value()->bitmap(), kUpright[0]));
}

TEST(GraphicsPNG, ReadsPaletteWithTransparencyFromLibpng) {
  // Written with libpng directly: a 2 × 1 palette image, entry 1 half transparent.
  Data out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands over its output in pieces, and the callback appends them to the Data that was
  // passed as the io pointer. That object has to live until the writing has ended. The null flush
  // callback is fine, as nothing is buffered here.
  png_set_write_fn(png, &out, [](png_structp p, png_bytep d, png_size_t n) {
    auto* o = static_cast<Data*>(png_get_io_ptr(p));
    o->insert(o->end(), d, d + n);
  }, nullptr);
  png_set_IHDR(png, info, 2, 1, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // png_color lists red, green, blue, so entry 0 is blue and entry 1 green.
  png_color palette[2] = {{0, 0, 255}, {0, 255, 0}};
  png_set_PLTE(png, info, palette, 2);
  // One alpha value per palette entry: blue stays opaque and green gets 64, about a quarter of
  // full opacity.
  png_byte trans[2] = {255, 64};
  png_set_tRNS(png, info, trans, 2, nullptr);
  png_write_info(png, info);
  // The row holds palette indices, not colours. The decoder has to look up both tables to arrive
  // at blue and at green with alpha 64.
  png_byte row[2] = {0, 1};
  png_write_row(png, row);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);

  auto decoded = decodePNG(out);
  ASSERT_TRUE(decoded.ok()) << decoded.error().description;
  EXPECT_EQ(decoded.value()->bitmap()->pixelAt(0, 0), kBlue);
  expectNear(decoded.value()->bitmap()->pixelAt(1, 0), RGBA8{0, 255, 0, 64}, 2, "palette entry 1");
}

TEST(GraphicsPNG, ReadsGreyDeepAndInterlacedFiles) {
  // 16-bit grey with alpha, interlaced: one opaque white and one half-transparent black pixel.
  Data out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, [](png_structp p, png_bytep d, png_size_t n) {
    auto* o = static_cast<Data*>(png_get_io_ptr(p));
    o->insert(o->end(), d, d + n);
  }, nullptr);
  png_set_IHDR(png, info, 2, 1, 16, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Grey and alpha of the first pixel, then of the second. Reduced to 8 bits, 0x8000 becomes 0x80
  // = 128, the alpha expected below.
  png_byte row[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x00};  // big-endian 16-bit samples
  png_bytep rows[1] = {row};
  // png_write_image runs the interlace passes itself, so the rows are handed over once; writing
  // row by row would need a loop over the passes.
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  auto decoded = decodePNG(out);
  ASSERT_TRUE(decoded.ok()) << decoded.error().description;
  EXPECT_EQ(decoded.value()->bitmap()->pixelAt(0, 0), kWhite);
  expectNear(decoded.value()->bitmap()->pixelAt(1, 0), RGBA8{0, 0, 0, 128}, 1, "half black");
}

namespace {

// A JPEG written by libjpeg itself in another colour space (grey, or Adobe-style inverted CMYK).
Data libjpegFile(J_COLOR_SPACE space, int components, const std::vector<std::uint8_t>& pixel, int w, int h) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before jpeg_create_compress, which may already report
  // through it. libjpeg's standard one ends the process on an error, so a wrong use of this helper
  // stops the whole test run.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0 the library allocates the memory and enlarges it as needed. Both
  // variables are final only after jpeg_finish_compress, and the caller has to free the buffer.
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = components;
  c.in_color_space = space;
  // Must follow the assignment of in_color_space, because the defaults choose the colour space of
  // the file from it, and must come before the quality, which it would overwrite.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row;
  // One row is enough: the picture is flat, and the loop below writes this row again until libjpeg
  // has counted h scanlines.
  for (int x = 0; x < w; ++x) row.insert(row.end(), pixel.begin(), pixel.end());
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Copies the bytes first, since the library's buffer is released on the next line.
  Data d(buffer, buffer + size);
  std::free(buffer);
  return d;
}

}  // namespace

TEST(GraphicsJPEG, GreyAndCMYKFilesBecomeRGB) {
  auto grey = decodeJPEG(libjpegFile(JCS_GRAYSCALE, 1, {200}, 16, 16));
  ASSERT_TRUE(grey.ok()) << grey.error().description;
  expectNear(grey.value()->bitmap()->pixelAt(8, 8), RGBA8{200, 200, 200, 255}, 2, "grey");
  // Inverted inks (255 = none): no cyan, full magenta and yellow, no black — red.
  auto cmyk = decodeJPEG(libjpegFile(JCS_CMYK, 4, {255, 0, 0, 255}, 16, 16));
  ASSERT_TRUE(cmyk.ok()) << cmyk.error().description;
  // Flat colour at quality 95 leaves little to lose, so 4 steps cover the conversion from ink
  // values to RGB.
  expectNear(cmyk.value()->bitmap()->pixelAt(8, 8), kRed, 4, "cmyk");
}

TEST(GraphicsBMP, DecodesEveryLayout) {
  const int w = 5, h = 4;  // odd width: 24-bit rows carry padding
  auto quadrant = [&](int x, int y) { return quadrantBGRA(x, y, w, h); };
  struct Case { const char* name; int bpp; bool topDown; };
  for (const auto& c : {Case{"24 bottom-up", 24, false}, {"24 top-down", 24, true}, {"32 bottom-up", 32, false}, {"32 top-down", 32, true}}) {
    auto decoded = decodeBMP(makeBMP(w, h, c.bpp, c.topDown, quadrant));
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().description;
    const Bitmap& b = *decoded.value()->bitmap();
    ASSERT_EQ(b.width(), w);
    ASSERT_EQ(b.height(), h);
    // The fourth byte written for the 32-bit rows is 0. Taken as alpha it would make the whole
    // picture invisible.
    EXPECT_FALSE(b.hasAlpha()) << c.name;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(b.pixelAt(x, y), quadrants(w, h)->pixelAt(x, y)) << c.name << " " << x << "," << y;
  }
}

TEST(GraphicsBMP, BitFieldsWithAlpha) {
  auto pixel = [](int x, int) { return std::array<std::uint8_t, 4>{0, 0, 255, std::uint8_t(x == 0 ? 255 : 128)}; };
  // The alpha mask picks the fourth byte, so the pixels have alpha 255 and 128. Their colour bytes
  // are plain 255 red, and the second pixel must read back as red 255 at alpha 128, so the file's
  // colour is not taken as premultiplied.
  auto decoded = decodeBMP(makeBMP(2, 1, 32, false, pixel, 6, 0xff000000));
  ASSERT_TRUE(decoded.ok()) << decoded.error().description;
  EXPECT_EQ(decoded.value()->bitmap()->pixelAt(0, 0), kRed);
  expectNear(decoded.value()->bitmap()->pixelAt(1, 0), RGBA8{255, 0, 0, 128}, 1, "half red");
  // An alpha mask with nothing in it: opaque.
  auto none = [](int, int) { return std::array<std::uint8_t, 4>{0, 255, 0, 0}; };
  auto opaque = decodeBMP(makeBMP(2, 1, 32, false, none, 6, 0xff000000));
  // Alpha is 0 in both pixels. Followed literally that would give an empty picture, so green must
  // come back fully opaque.
  EXPECT_EQ(opaque.value()->bitmap()->pixelAt(1, 0), kGreen);
}

TEST(GraphicsBMP, ReadsOnlyWhatTheHeaderDescribes) {
  auto pixel = [](int x, int y) { return quadrantBGRA(x, y, 4, 4); };
  Data bmp = makeBMP(4, 4, 32, false, pixel);
  Data longer = bmp;
  // The added bytes belong to no row; the decoder has to go by the size in the header and not by
  // the length of the block.
  longer.resize(bmp.size() + 1000, 0x5A);  // the engine hands over a longer block
  ASSERT_TRUE(decodeBMP(longer).ok());
  // At 32 bits a row of 4 pixels is 16 bytes and has no padding, so dropping one byte already cuts
  // into the last pixel.
  Data shorter(bmp.begin(), bmp.end() - 1);
  auto refused = decodeBMP(shorter);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, kImageErrorTruncated);
  // The last row's padding may be missing; a pixel may not.
  Data odd = makeBMP(5, 2, 24, false, [](int, int) { return std::array<std::uint8_t, 4>{1, 2, 3, 0}; });
  // A row here is 15 bytes of pixels and 1 of padding. One byte less loses only the padding; two
  // bytes less lose the red of the last pixel as well.
  EXPECT_TRUE(decodeBMP(Data(odd.begin(), odd.end() - 1)).ok());
  EXPECT_FALSE(decodeBMP(Data(odd.begin(), odd.end() - 2)).ok());
}

TEST(GraphicsDecoders, BadInputGivesAnErrorNotAnImage) {
  auto pixels = Image::create(quadrants(32, 32));
  Data jpeg = encodeJPEG(*pixels, 0.7).value();
  Data png = encodePNG(*pixels).value();
  Data bmp = makeBMP(8, 8, 24, false, [](int, int) { return std::array<std::uint8_t, 4>{1, 2, 3, 0}; });
  // Finds the first FF xx marker. In the table case 0xC4 is the Huffman table marker, and 4 bytes
  // further, past the marker and its length, stands the byte that names the table; 0x55 is no
  // valid name. If the marker were absent, the result 0 would send the patch to the head of the
  // file.
  auto find = [](const Data& d, std::uint8_t marker) {
    for (std::size_t i = 0; i + 1 < d.size(); ++i)
      if (d[i] == 0xFF && d[i + 1] == marker) return i;
    return std::size_t{0};
  };
  // Takes its Data by value, so the good file stays intact for the next case. It overwrites
  // without changing the length, so the patch has to fit inside the file.
  auto patched = [](Data d, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), d.begin() + static_cast<long>(at));
    return d;
  };
  // Offsets into the hand-made bitmap's information header (file header is 14 bytes).
  struct Case { const char* name; Data bytes; long code; };
  // The bitmap patches hit these fields: 10 pixel offset, 14 header length, 18 width, 22 height,
  // 28 bits per pixel, 30 compression. Height bytes 00 10 mean 4096 rows where the file has 8,
  // which counts as truncated; width bytes 00 00 01 mean 65536, which is refused as too large
  // although the data is short as well. In the PNG, 29 is the checksum of the first chunk: 8 bytes
  // of signature, 4 of length, 4 of type and 13 of content come before it.
  const Case cases[] = {
      {"empty", Data{}, kImageErrorInvalidArgument},
      {"unknown", dataFromString("GIF89a not supported"), kImageErrorUnknownFormat},
      {"jpeg header only", Data(jpeg.begin(), jpeg.begin() + 20), kImageErrorTruncated},
      {"jpeg cut in the pixels", Data(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2)), kImageErrorTruncated},
      {"jpeg huge size", readFixture("huge-size.jpg"), kImageErrorTooLarge},
      {"jpeg bad table", patched(jpeg, find(jpeg, 0xC4) + 4, {0x55}), kImageErrorCorrupt},
      {"jpeg marker inside the pixels", patched(jpeg, jpeg.size() - 40, {0xFF, 0xD9}), kImageErrorCorrupt},
      {"png cut", Data(png.begin(), png.begin() + static_cast<long>(png.size() - 20)), kImageErrorTruncated},
      {"png bad crc", patched(png, 29, {0x00, 0x00, 0x00, 0x00}), kImageErrorCorrupt},
      {"png signature only", Data(png.begin(), png.begin() + 8), kImageErrorTruncated},
      {"bmp zero width", patched(bmp, 18, {0, 0, 0, 0}), kImageErrorCorrupt},
      {"bmp negative width", patched(bmp, 18, {0xFF, 0xFF, 0xFF, 0xFF}), kImageErrorCorrupt},
      {"bmp zero height", patched(bmp, 22, {0, 0, 0, 0}), kImageErrorCorrupt},
      {"bmp claims more rows", patched(bmp, 22, {0x00, 0x10, 0, 0}), kImageErrorTruncated},
      {"bmp claims huge", patched(bmp, 18, {0, 0, 1, 0}), kImageErrorTooLarge},
      {"bmp 16 bits", patched(bmp, 28, {16, 0}), kImageErrorUnsupported},
      {"bmp run-length", patched(bmp, 30, {1, 0, 0, 0}), kImageErrorUnsupported},
      {"bmp offset past end", patched(bmp, 10, {0xFF, 0xFF, 0, 0}), kImageErrorCorrupt},
      {"bmp core header", patched(bmp, 14, {12, 0, 0, 0}), kImageErrorUnsupported},
      {"bmp header longer than data", patched(bmp, 14, {0xFF, 0xFF, 0, 0}), kImageErrorTruncated},
  };
  for (const auto& c : cases) {
    auto r = decodeImage(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().domain, kImageErrorDomain) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().description;
    // The shorter way in gives no reason, only an empty pointer, and has to refuse the same
    // inputs.
    EXPECT_FALSE(Image::fromData(c.bytes)) << c.name;
  }
}

namespace {

// A PNG written by libpng row by row: the top half one colour, the bottom half another (R, G, B, A),
// a few hundred kilobytes at any size.
Data twoBandPNG(int w, int h, bool interlaced, std::array<std::uint8_t, 4> top, std::array<std::uint8_t, 4> bottom) {
  Data out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, [](png_structp p, png_bytep d, png_size_t n) {
    auto* o = static_cast<Data*>(png_get_io_ptr(p));
    o->insert(o->end(), d, d + n);
  }, nullptr);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The lowest compression effort keeps the large pictures quick to write; equal rows still shrink
  // to very little.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  // Only two rows are held, one per colour, so an 8192 × 8192 picture is written without its 256
  // MB ever being in memory.
  std::vector<png_byte> a, b;
  for (int x = 0; x < w; ++x) {
    a.insert(a.end(), top.begin(), top.end());
    b.insert(b.end(), bottom.begin(), bottom.end());
  }
  // Gives 7 passes for Adam7 and 1 otherwise. All rows have to be offered in each pass, and libpng
  // picks the pixels that belong to it.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < h; ++y) png_write_row(png, y < h / 2 ? a.data() : b.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

// Pictures from outside are decoded at most 2048 pixels on the long side, the full size never in
// memory: an 8192 × 8192 PNG of 260 KB (a 256 MB bitmap at full size) costs a few MB. What cannot be
// shrunk while decoding is refused from its header alone.
TEST(GraphicsDecoders, FittingDecodeShrinksHugeFilesAndRefusesWhatItCannotShrink) {
  const std::array<std::uint8_t, 4> red{255, 0, 0, 255}, blue{0, 0, 255, 255};
  const Data bomb = twoBandPNG(8192, 8192, false, red, blue);
  ASSERT_LT(bomb.size(), 2'000'000u);
  // The peak resident size does not fall by itself. It is reset after the file has been built and
  // before the first reading; otherwise a higher peak from earlier work would hide the cost of the
  // decode and the difference would come out as 0.
  ASSERT_TRUE(brivan::testing::resetPeakResident());
  const double before = brivan::testing::statusMiB("VmHWM");
  auto fitted = decodeImageFitting(bomb);
  // Read straight after the decode, before anything else can raise the peak.
  const double cost = brivan::testing::statusMiB("VmHWM") - before;
  ASSERT_TRUE(fitted.ok()) << fitted.error().description;
  EXPECT_EQ(fitted.value()->bitmap()->width(), 2048);
  EXPECT_EQ(fitted.value()->bitmap()->height(), 2048);
  EXPECT_EQ(fitted.value()->bitmap()->pixelAt(5, 5), kRed);
  EXPECT_EQ(fitted.value()->bitmap()->pixelAt(5, 2040), kBlue);
  // The 2048 × 2048 result takes 16 MiB by itself, so 64 leaves room for working memory while a
  // full-size bitmap of 256 MiB would fail.
  EXPECT_LT(cost, 64) << "MiB";
  std::printf("8192 x 8192 PNG of %zu bytes fitted to 2048 x 2048 for %.1f MiB more resident\n", bomb.size(), cost);

  struct Case {
    const char* name;
    Data bytes;
    int width, height;  // 0: refused as too large
  };
  Data hugeBitmapHeader = makeBMP(4, 4, 24, false, [](int, int) { return std::array<std::uint8_t, 4>{}; });
  // Writes 5000 into the width and height fields, low byte first: 88 13 00 00. The file still
  // holds only 4 × 4 pixels, so the answer "too large" has to come before the check for missing
  // data.
  for (int i = 0; i < 4; ++i) hugeBitmapHeader[18 + i] = hugeBitmapHeader[22 + i] = std::uint8_t((5000 >> (8 * i)) & 0xff);
  // PNGs shrink by the smallest whole factor that fits: 9000 / 5 = 1800, as 9000 / 4 = 2250 is
  // over 2048. The JPEG sizes are a quarter of 6000 and a sixteenth of 20000; an eighth, 2500,
  // would still be too wide. An interlaced PNG spreads its rows over several passes and cannot be
  // averaged as they arrive, so it is decoded only when it needs no shrinking.
  const Case cases[] = {
      {"small PNG keeps its size", twoBandPNG(300, 200, false, red, blue), 300, 200},
      {"long thin PNG", twoBandPNG(9000, 30, false, red, blue), 1800, 6},
      {"small interlaced PNG", twoBandPNG(1024, 1024, true, red, blue), 1024, 1024},
      {"large interlaced PNG", twoBandPNG(8192, 8192, true, red, blue), 0, 0},
      {"large JPEG", libjpegFile(JCS_RGB, 3, {0, 0, 255}, 6000, 4000), 1500, 1000},
      {"very wide JPEG", libjpegFile(JCS_RGB, 3, {0, 0, 255}, 20000, 16), 1250, 1},
      {"large bitmap header", hugeBitmapHeader, 0, 0},
  };
  for (const auto& c : cases) {
    auto decoded = decodeImageFitting(c.bytes);
    // A width of 0 marks the cases to be refused; they have no image to measure, hence the
    // continue.
    if (c.width == 0) {
      ASSERT_FALSE(decoded.ok()) << c.name;
      EXPECT_EQ(decoded.error().code, kImageErrorTooLarge) << c.name;
      continue;
    }
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().description;
    EXPECT_EQ(decoded.value()->bitmap()->width(), c.width) << c.name;
    EXPECT_EQ(decoded.value()->bitmap()->height(), c.height) << c.name;
  }
  // Transparency averages premultiplied: half-transparent white over opaque black rows.
  auto mixed = decodeImageFitting(twoBandPNG(4096, 2, false, {255, 255, 255, 128}, {0, 0, 0, 255}), 1024);
  ASSERT_TRUE(mixed.ok());
  // 4096 / 1024 is a factor of 4, but there are only two rows, so the height stops at 1 instead of
  // falling to 0.
  EXPECT_EQ(mixed.value()->bitmap()->height(), 1);
  // Premultiplied, the white row is 128 and the black one 0, with a mean of 64; alpha is (128 +
  // 255) / 2, about 192. Divided out again the colour is 64 × 255 / 192 = 85. Averaging the plain
  // colours would give 127, too bright, since the fainter row would count as much as the opaque
  // one.
  expectNear(mixed.value()->bitmap()->pixelAt(0, 0), RGBA8{85, 85, 85, 192}, 2, "box mean");
}
