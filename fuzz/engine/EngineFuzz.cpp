// Feeds arbitrary bytes as a bitmap to every engine entry point, with and without a handle.
// Input: 32 bytes of corners (eight floats, any bit pattern), then the bitmap file. The engine trusts the
// caller to hand it as many pixel bytes as a consistent header describes, so the harness pads the buffer
// to that size (when it is small enough) and otherwise calls only the entry points that must refuse the
// bitmap before reading pixels (those with a handle too small for it).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "IDCardDetect.h"
#include "ImageQuality.h"
#include "lsd.h"

namespace {

uint32_t u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Bytes a consistent header claims (pixel offset plus stride times rows), 0 when it is inconsistent.
int64_t claimedSize(const uint8_t* h) {
  const int64_t W = static_cast<int32_t>(u32(h + 18)), H = static_cast<int32_t>(u32(h + 22));
  const int64_t B = h[28] | h[29] << 8;
  if (W < 1 || H < 1 || (B != 8 && B != 24 && B != 32)) return 0;
  int64_t S = ((B * W / 8) + 3) / 4 * 4;
  const int64_t Bp = S / W > 3 ? 24 : B;
  const int64_t sizeImage = u32(h + 34);
  if (H * W <= (int64_t{1} << 32) && sizeImage > H * W * Bp / 8) S = sizeImage / H;
  if (S > INT32_MAX) return INT64_MAX;  // far beyond any buffer: only refusals are exercised
  return (B == 8 ? 1078 : 54) + S * H;
}

struct Handles {
  IDCardDetectHandle* small = IDCardDetect_CreateHandle(160, 100);
  IDCardDetectHandle* nominal = IDCardDetect_CreateHandle(720, 450);
  ~Handles() {
    IDCardDetect_DeleteHandle(small);
    IDCardDetect_DeleteHandle(nominal);
  }
};

void run(IDCardDetectHandle* h, const uint8_t* bmp, const float* corners) {
  float found[8];
  if (IDCardDetect_DetectPoints(h, bmp, found, 10.0f, 0.1f) == 1) {
    unsigned char* out = nullptr;
    IDCardDetect_RotateImage(h, bmp, &out, found);
  }
  unsigned char* out = nullptr;
  if (IDCardDetect_RotateImage(h, bmp, &out, corners) == 1 && out) IDCardDetect_JudgeImage(h, out);
  IDCardDetect_JudgeImage(h, bmp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Handles handles;
  float corners[8] = {0};
  if (size >= sizeof corners) {
    std::memcpy(corners, data, sizeof corners);
    data += sizeof corners;
    size -= sizeof corners;
  }
  std::vector<uint8_t> bmp(data, data + size);
  if (bmp.size() < 1078) bmp.resize(1078, 0);  // header and palette always readable
  const int64_t claim = claimedSize(bmp.data());
  const bool complete = claim > 0 && claim <= 2 * 1024 * 1024;
  if (complete && static_cast<int64_t>(bmp.size()) < claim) {
    const size_t have = bmp.size();
    bmp.resize(static_cast<size_t>(claim));
    for (size_t i = have; i < bmp.size(); ++i) bmp[i] = static_cast<uint8_t>(bmp[i % have] ^ (i >> 7));
  }
  const uint8_t* b = bmp.data();
  // Entry points without a handle (and null handles) only with every claimed byte present.
  if (complete || claim == 0) {
    GetImageScore(b);
    VideoBlurDetect(b);
    run(nullptr, b, corners);
  }
  // With a handle: anything bigger than the handle holds must be refused before a pixel is read.
  if (complete || claim == 0 || claim > 1305540 + 1078) {
    run(handles.small, b, corners);
    if (claim <= 200000) run(handles.nominal, b, corners);
  }
  // The detector and the helpers on planes made of the same bytes.
  if (size >= 4) {
    const unsigned w = 1 + data[0] % 96, h = 1 + data[1] % 64;
    lsd_image* img = lsd_image_new(w, h);
    if (img) {
      for (unsigned i = 0; i < w * h; ++i) img->data[i] = static_cast<float>(bmp[(i + 2) % bmp.size()]);
      lsd_tuples_free(lsd(img));
      MseNormal(img->data, h, w, 130.0f, 80.0f);
      lsd_image_free(img);
    }
    std::vector<uint8_t> plane(bmp.begin(), bmp.begin() + static_cast<long>(std::min<size_t>(bmp.size(), 4096)));
    MseNormalize(plane.data(), static_cast<unsigned>(plane.size() / 64), 60, 64, 130.0f, 80.0f);
  }
  std::vector<uint8_t> dest(54 + 64 * 4 * 3 + 64, 0);
  BitmapConvertBmp(b, 4, 60, dest.data(), static_cast<int>(size % 3));
  return 0;
}
