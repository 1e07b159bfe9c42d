// Forward declarations of the graphics area.
#pragma once

namespace platform {
class Bitmap;
class BitmapContext;
class Font;
class Image;
class ImageContext;
struct Color;
struct PixelFormat;
struct TextAttributes;
}  // namespace platform
