/*
 * Turns a requested font name, size and weight into a font description text for Pango. A name is
 * split at its last dash into family and style, the family is replaced by a substitute or checked
 * against the installed ones, and a CJK family is put behind it for glyphs the first one lacks.
 * pangoDescription() writes the stored choice out as text, while the line measures come from
 * graphics_detail::fontMetrics. The installed families are read once, on first need, and shared by
 * later lookups.
 */
#include <pango/pangocairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "PangoText.h"
#include "platform/graphics/Font.h"

namespace platform {

namespace {

constexpr const char* kCJKFallback = "Noto Sans CJK SC";
constexpr const char* kSans = "DejaVu Sans";

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so each char passes through unsigned
  // char first.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Installed families, read once from fontconfig through pango.
const std::set<std::string>& installedFamilies() {
  static std::once_flag once;
  static std::set<std::string> families;
  // call_once lets several threads ask at once; a font installed afterwards is not seen until the
  // process restarts.
  std::call_once(once, [] {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoFontFamily** list = nullptr;
    int n = 0;
    pango_font_map_list_families(map, &list, &n);
    for (int i = 0; i < n; ++i) families.insert(lower(pango_font_family_get_name(list[i])));
    // Only the array is the caller's to free; the families in it belong to the font map.
    g_free(list);
  });
  return families;
}

// Families that callers written for the phone name (Helvetica, PingFang SC, San Francisco…), mapped to the
// installed faces that come closest.
std::string mapFamily(const std::string& family) {
  static const std::map<std::string, std::string> known = {
      {"helvetica", kSans}, {"helveticaneue", kSans}, {"helvetica neue", kSans}, {"arial", kSans},
      {"arialmt", kSans}, {"verdana", kSans}, {"pingfangsc", kSans}, {"pingfang sc", kSans},
      {".sfuitext", kSans}, {".sfuidisplay", kSans}, {"sfuitext", kSans}, {"heitisc", kSans},
      {"stheitisc", kSans}, {"courier", "DejaVu Sans Mono"}, {"couriernew", "DejaVu Sans Mono"},
      {"couriernewpsmt", "DejaVu Sans Mono"}, {"menlo", "DejaVu Sans Mono"}, {"times", "DejaVu Serif"},
      {"couriernewps", "DejaVu Sans Mono"}, {"timesnewroman", "DejaVu Serif"}, {"timesnewromanps", "DejaVu Serif"},
      {"timesnewromanpsmt", "DejaVu Serif"}, {"georgia", "DejaVu Serif"}};
  std::string key = lower(family);
  // The table wins over the installed fonts: Arial becomes DejaVu Sans even where Arial is
  // installed. An empty result means the family is unknown.
  if (auto it = known.find(key); it != known.end()) return it->second;
  if (installedFamilies().count(key)) return family;
  return {};
}

}  // namespace

Font::Font(std::string name, std::string family, double size, FontWeight weight, bool italic)
    : m_name(std::move(name)), m_family(std::move(family)), m_size(size), m_weight(weight), m_italic(italic) {}

Font Font::systemFont(double pointSize) { return systemFont(pointSize, FontWeight::Regular); }
Font Font::boldSystemFont(double pointSize) { return systemFont(pointSize, FontWeight::Bold); }
Font Font::systemFont(double pointSize, FontWeight weight) {
  // The negated comparison also catches NaN, which fails every ordering test.
  if (!(pointSize > 0) || !std::isfinite(pointSize)) pointSize = 12;
  return Font(weight >= FontWeight::Semibold ? ".SystemFont-Bold" : ".SystemFont",
              std::string(kSans) + ", " + kCJKFallback, pointSize, weight, false);
}

std::optional<Font> Font::named(const std::string& name, double pointSize) {
  if (name.empty() || !(pointSize > 0) || !std::isfinite(pointSize)) return std::nullopt;
  std::string family = name, style;
  // "Helvetica-Bold" gives family "Helvetica" and style "bold"; a dash in first place is not a
  // separator, as it would leave the family empty.
  if (auto dash = name.rfind('-'); dash != std::string::npos && dash > 0) {
    family = name.substr(0, dash);
    style = lower(name.substr(dash + 1));
  }
  std::string mapped = mapFamily(family);
  if (mapped.empty()) {
    // A family whose own name has a dash ("Noto-Sans"): try the whole name.
    mapped = mapFamily(name);
    if (mapped.empty()) return std::nullopt;
    // The dash belonged to the family name, so what follows it must not be read as a style.
    style.clear();
  }
  FontWeight weight = FontWeight::Regular;
  if (style.find("bold") != std::string::npos || style == "heavy" || style == "black") weight = FontWeight::Bold;
  else if (style.find("semibold") != std::string::npos) weight = FontWeight::Semibold;
  else if (style.find("medium") != std::string::npos) weight = FontWeight::Medium;
  else if (style.find("light") != std::string::npos || style.find("thin") != std::string::npos) weight = FontWeight::Light;
  bool italic = style.find("oblique") != std::string::npos || style.find("italic") != std::string::npos;
  return Font(name, mapped + ", " + kCJKFallback, pointSize, weight, italic);
}

Font Font::withSize(double pointSize) const {
  Font f = *this;
  // A size that is not usable leaves the current one in place.
  if (pointSize > 0 && std::isfinite(pointSize)) f.m_size = pointSize;
  return f;
}

std::string Font::pangoDescription() const {
  std::string d = m_family;
  switch (m_weight) {
    case FontWeight::Light: d += " Light"; break;
    case FontWeight::Medium: d += " Medium"; break;
    case FontWeight::Semibold: d += " Semi-Bold"; break;
    case FontWeight::Bold: d += " Bold"; break;
    default: break;
  }
  if (m_italic) d += " Oblique";
  char size[32];
  // The px suffix makes Pango take the size as absolute rather than in points: 12 becomes "
  // 12.000px".
  std::snprintf(size, sizeof size, " %.3fpx", m_size);
  return d + size;
}

double Font::ascender() const { return graphics_detail::fontMetrics(*this).ascent; }
// Negated because the descent is measured downwards: a descent of 4 gives -4, while lineHeight()
// adds the positive value.
double Font::descender() const { return -graphics_detail::fontMetrics(*this).descent; }
double Font::lineHeight() const {
  auto m = graphics_detail::fontMetrics(*this);
  return m.ascent + m.descent;
}

}  // namespace platform
