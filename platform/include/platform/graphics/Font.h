// Fonts (pango + fontconfig): the system font of a size, its bold form, and named fonts mapped to
// a close installed face.
//
//   auto title = platform::Font::named("Helvetica-BoldOblique", 20);   // DejaVu Sans Bold Oblique
//   auto body = platform::Font::systemFont(15.5);
//
// The system font is DejaVu Sans with Noto Sans CJK SC for Chinese (fonts-dejavu-core,
// fonts-noto-cjk); named fonts keep the Chinese fallback too. A name is "<Family>[-<Style>]":
// the family maps to an installed family (Helvetica, Arial, San Francisco and PingFang SC to the
// system faces, Courier and Menlo to DejaVu Sans Mono, Times and Georgia to DejaVu Serif), the
// style to weight and slant (Bold, Oblique, Italic, BoldOblique, BoldItalic, Light, Medium…).
// Sizes are in points; drawing at a scale multiplies them.
// Threading: plain values; any thread.
#pragma once

#include <optional>
#include <string>

namespace platform {

enum class FontWeight { Light = 300, Regular = 400, Medium = 500, Semibold = 600, Bold = 700 };

class Font {
 public:
  static Font systemFont(double pointSize);
  static Font boldSystemFont(double pointSize);
  static Font systemFont(double pointSize, FontWeight weight);
  // Absent when the family is neither known nor installed, or the size is not above zero.
  static std::optional<Font> named(const std::string& name, double pointSize);

  // The name asked for ("Helvetica-BoldOblique"; ".SystemFont" for the system font).
  const std::string& fontName() const { return m_name; }
  // The pango family list used ("DejaVu Sans, Noto Sans CJK SC").
  const std::string& familyName() const { return m_family; }
  double pointSize() const { return m_size; }
  FontWeight weight() const { return m_weight; }
  bool isBold() const { return m_weight >= FontWeight::Semibold; }
  bool isItalic() const { return m_italic; }
  Font withSize(double pointSize) const;

  // Metrics in points from the installed face.
  double ascender() const;
  double descender() const;  // negative (below the baseline), as callers written for phone fonts expect
  double lineHeight() const;

  // A pango font description string ("DejaVu Sans, Noto Sans CJK SC Bold Italic 20px").
  std::string pangoDescription() const;

  bool operator==(const Font& o) const {
    return m_name == o.m_name && m_family == o.m_family && m_size == o.m_size && m_weight == o.m_weight &&
           m_italic == o.m_italic;
  }

 private:
  Font(std::string name, std::string family, double size, FontWeight weight, bool italic);
  std::string m_name;
  std::string m_family;
  double m_size;
  FontWeight m_weight;
  bool m_italic;
};

}  // namespace platform
