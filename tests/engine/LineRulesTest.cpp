// The line-record rules with exact fixtures: intake of detector tuples, merging, candidate rules, side
// selection, the shading, overshoot, range and shape tests of detection, and the judgement's bands.
// Working image 156 x 97 (a 720 x 450 frame).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "EngineLines.h"
#include "IDCardDetect.h"

namespace {

constexpr int kWp = 156, kHp = 97;

LineRecord intake(float x1, float y1, float x2, float y2) {
  const float t[5] = {x1, y1, x2, y2, 1.0f};
  LineRecord r{};
  EXPECT_EQ(engine_record_from_tuple(t, &r), 1);
  return r;
}

LineRecord record(int x1, int y1, int x2, int y2) {
  LineRecord r{};
  r.x1 = x1;
  r.y1 = y1;
  r.x2 = x2;
  r.y2 = y2;
  r.valid = 1;
  if (x1 != x2) {
    r.slope = static_cast<float>(y1 - y2) / static_cast<float>(x1 - x2);
    r.angle = static_cast<float>(std::fabs(std::atan(static_cast<double>(r.slope)) * 180.0 / 3.14159265359));
    r.intercept = static_cast<float>(y1) - static_cast<float>(x1) * r.slope;
  } else {
    r.slope = 1000000.0f;
    r.angle = 90.0f;
  }
  r.midX = static_cast<float>((x1 + x2) / 2);
  r.midY = static_cast<float>((y1 + y2) / 2);
  r.length = std::sqrt(static_cast<float>((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1)));
  return r;
}

struct Tuples {
  std::vector<float> v;
  Tuples& add(float x1, float y1, float x2, float y2) {
    v.insert(v.end(), {x1, y1, x2, y2, 1.0f});
    return *this;
  }
  unsigned count() const { return static_cast<unsigned>(v.size() / 5); }
};

// A working image of one grey value, for the shading test.
struct Working {
  lsd_image* img;
  explicit Working(float value) : img(lsd_image_new_filled(kWp, kHp, value)) {}
  ~Working() { lsd_image_free(img); }
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;
};

const EngineScale kScale{static_cast<float>(156.0 / 720.0), 720, 450};

int detect(const Tuples& t, int second, float* corners, const lsd_image* img = nullptr) {
  Working flat(100.0f);
  return engine_detect_from_tuples(t.v.data(), t.count(), 5, img ? img : flat.img, &kScale, 10.0f, 0.1f, second,
                                   corners);
}

// Top y = 5, bottom y = 92, left x = 8, right x = 148 (working rows and columns).
Tuples card() { return Tuples().add(10, 5, 146, 5).add(10, 92, 146, 92).add(8, 8, 8, 89).add(148, 8, 148, 89); }

}  // namespace

TEST(EngineLineIntake, TruncatesAndOrdersEndpoints) {
  LineRecord r = intake(10.9f, 40.2f, 60.7f, 40.9f);
  // equal y after truncation: A is the tuple's second end point
  EXPECT_EQ(r.x1, 60);
  EXPECT_EQ(r.y1, 40);
  EXPECT_EQ(r.x2, 10);
  EXPECT_EQ(r.y2, 40);
  EXPECT_EQ(r.slope, 0.0f);
  EXPECT_EQ(r.angle, 0.0f);
  EXPECT_EQ(r.midX, 35.0f);
  EXPECT_EQ(r.midY, 40.0f);
  EXPECT_EQ(r.length, 50.0f);
  EXPECT_EQ(r.valid, 1);

  LineRecord v = intake(20, 5, 20, 70);
  EXPECT_EQ(v.slope, 1000000.0f);
  EXPECT_EQ(v.angle, 90.0f);
  EXPECT_EQ(v.intercept, 0.0f);

  LineRecord d = intake(30, 50, 10, 10);  // A is the end point with the smaller y
  EXPECT_EQ(d.x1, 10);
  EXPECT_EQ(d.y1, 10);
  EXPECT_FLOAT_EQ(d.slope, 2.0f);
  EXPECT_FLOAT_EQ(d.intercept, -10.0f);
  EXPECT_EQ(d.midX, 20.0f);
  EXPECT_NEAR(d.angle, 63.4349f, 1e-3f);

  const float bad[5] = {NAN, 1, 2, 3, 1};
  LineRecord unused{};
  EXPECT_EQ(engine_record_from_tuple(bad, &unused), 0);
}

TEST(EngineCombineLines, MergesCollinearRecordsOnTheirFarEnds) {
  LineList list{};
  list.lines[0] = record(0, 10, 50, 10);
  list.lines[1] = record(60, 11, 120, 11);
  list.count = 2;
  EXPECT_EQ(comBineLines(&list), 0);
  const LineRecord& r = list.lines[0];
  EXPECT_EQ(r.x1, 0);
  EXPECT_EQ(r.y1, 10);
  EXPECT_EQ(r.x2, 120);
  EXPECT_EQ(r.y2, 11);
  EXPECT_FLOAT_EQ(r.length, std::sqrt(14401.0f));
  EXPECT_EQ(r.midX, 60.0f);
  EXPECT_EQ(r.midY, 10.0f);
  EXPECT_EQ(r.valid, 1);
  EXPECT_EQ(list.lines[1].valid, 0);
  EXPECT_EQ(list.count, 2);
}

// End points far apart (squared spans beyond 2^31): the spans and the rebuilt record in 64 bits.
TEST(EngineCombineLines, FarEndPoints) {
  LineList list{};
  list.lines[0] = intake(0, 10, 30000, 10);        // A = (30000, 10), B = (0, 10)
  list.lines[1] = intake(60000, 11, 100000, 11);   // A = (100000, 11), B = (60000, 11)
  list.count = 2;
  comBineLines(&list);
  const LineRecord& r = list.lines[0];  // the largest span is B_i A_j: A_i := A_j
  EXPECT_EQ(r.x1, 100000);
  EXPECT_EQ(r.y1, 11);
  EXPECT_EQ(r.x2, 0);
  EXPECT_EQ(r.y2, 10);
  EXPECT_FLOAT_EQ(r.length, std::sqrt(10000000001.0f));
  EXPECT_EQ(r.midX, 50000.0f);
  EXPECT_EQ(list.lines[1].valid, 0);
}

TEST(EngineCombineLines, KeepsWhatDoesNotMerge) {
  struct Case {
    const char* what;
    std::vector<LineRecord> lines;
    std::vector<int> validAfter;
  };
  LineRecord invalid = record(0, 10, 50, 10);
  invalid.valid = 0;
  LineRecord invalid2 = record(55, 10, 90, 10);
  invalid2.valid = 0;
  const Case cases[] = {
      {"one record", {record(0, 10, 50, 10)}, {1}},
      {"all invalid", {invalid, invalid2}, {0, 0}},
      {"angles 5 apart", {record(0, 10, 100, 10), record(0, 10, 100, 19)}, {1, 1}},
      {"parallel 3 apart", {record(0, 10, 50, 10), record(60, 13, 120, 13)}, {1, 1}},
      {"verticals 2 apart merge", {record(20, 5, 20, 40), record(22, 45, 22, 90)}, {1, 0}},
      {"verticals 3 apart", {record(20, 5, 20, 40), record(23, 45, 23, 90)}, {1, 1}},
  };
  for (const auto& c : cases) {
    LineList list{};
    for (size_t i = 0; i < c.lines.size(); ++i) list.lines[i] = c.lines[i];
    list.count = static_cast<int32_t>(c.lines.size());
    LineList before = list;
    comBineLines(&list);
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(list.lines[i].valid, c.validAfter[i]) << c.what << " " << i;
    if (c.lines.size() == 1) {
      EXPECT_EQ(std::memcmp(&before, &list, sizeof list), 0) << c.what;
    }
  }
}

TEST(EngineCandidateRules, BandsLengthsAndAngleClasses) {
  struct Case {
    const char* what;
    LineRecord r;
    int second;
    int admitted;
  } cases[] = {
      // first pass: horizontal when angle < 20, length > 39, midpoint within 9.7 rows, ends within 11.64
      {"60 long, rows 3 to 7", record(40, 3, 100, 7), 0, 1},
      {"38 long, rows 3 to 7", record(40, 3, 78, 7), 0, 0},
      {"end point beyond 11.64", record(40, 3, 100, 12), 0, 0},
      {"bottom band", record(40, 92, 100, 90), 0, 1},
      {"middle of the frame", record(40, 45, 100, 47), 0, 0},
      {"angle exactly 20 is not horizontal", [] { LineRecord r = record(40, 3, 100, 7); r.angle = 20.0f; return r; }(), 0, 0},
      {"vertical left band", record(10, 20, 12, 60), 0, 1},
      {"vertical 16 long", record(10, 20, 10, 36), 0, 0},
      {"vertical right band", record(150, 20, 149, 60), 0, 1},
      // second pass: strictly horizontal (< 10) needs length > 19, up to 20 degrees needs > 26
      {"strict, 20 long", record(40, 5, 60, 5), 1, 1},
      {"strict, 19 long", record(40, 5, 59, 5), 1, 0},
      {"15 degrees, 26 long", [] { LineRecord r = record(40, 5, 66, 5); r.angle = 15.0f; return r; }(), 1, 0},
      {"15 degrees, 27 long", [] { LineRecord r = record(40, 5, 67, 5); r.angle = 15.0f; return r; }(), 1, 1},
      {"second pass ignores end points", record(40, 0, 100, 18), 1, 1},
      {"strict vertical, 13 long", record(10, 20, 10, 33), 1, 1},
      {"strict vertical, 12 long", record(10, 20, 10, 32), 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_admit(&c.r, kWp, kHp, 10.0f, 0.1f, c.second), c.admitted) << c.what;
}

TEST(EngineDetectFromLines, CardFixtureGivesScaledCornersWithMargins) {
  float c[8] = {0};
  ASSERT_EQ(detect(card(), 0, c), 1);
  const float s = static_cast<float>(156.0 / 720.0);
  // TL = (left, h' - bottom), TR = (right, h' - bottom), BL = (left, h' - top), BR = (right, h' - top)
  EXPECT_FLOAT_EQ(c[0], 8.0f / s - 18.0f);
  EXPECT_FLOAT_EQ(c[1], std::max(5.0f / s - 18.0f - 5.0f, 0.0f));
  EXPECT_FLOAT_EQ(c[2], std::min(148.0f / s + 18.0f + 2.0f, 719.0f));
  EXPECT_FLOAT_EQ(c[3], std::max(5.0f / s - 23.0f, 0.0f));
  EXPECT_FLOAT_EQ(c[4], 8.0f / s - 18.0f);
  EXPECT_FLOAT_EQ(c[5], std::min(92.0f / s + 18.0f, 449.0f));
  EXPECT_FLOAT_EQ(c[6], std::min(148.0f / s + 20.0f, 719.0f));
  EXPECT_FLOAT_EQ(c[7], std::min(92.0f / s + 18.0f, 449.0f));
  float c2[8] = {0};
  ASSERT_EQ(detect(card(), 1, c2), 1);
  EXPECT_FLOAT_EQ(c2[0], 8.0f / s - 9.0f);
  EXPECT_FLOAT_EQ(c2[2], 148.0f / s + 9.0f);
  EXPECT_FLOAT_EQ(c2[5], 92.0f / s + 9.0f);
}

TEST(EngineDetectFromLines, FailingSidesAndShapes) {
  struct Case {
    const char* what;
    Tuples t;
    int first, second;
  } cases[] = {
      {"three sides", Tuples().add(10, 5, 146, 5).add(8, 8, 8, 89).add(148, 8, 148, 89), 0, 0},
      {"left at 12: corner 12 past the top's end", Tuples().add(0, 5, 146, 5).add(0, 92, 146, 92).add(12, 8, 12, 89).add(148, 8, 148, 89), 1, 1},
      {"left at 13: corner 13 past the top's end", Tuples().add(0, 5, 146, 5).add(0, 92, 146, 92).add(13, 8, 13, 89).add(148, 8, 148, 89), 0, 0},
      {"tilted left, corner 13 past", Tuples().add(0, 5, 146, 5).add(0, 92, 146, 92).add(13, 8, 14, 89).add(148, 8, 148, 89), 0, 0},
      {"too narrow for the aspect ratio", Tuples().add(10, 5, 146, 5).add(10, 92, 146, 92).add(8, 8, 8, 89).add(100, 8, 100, 89), 0, 0},
  };
  for (auto& c : cases) {
    float corners[8] = {0};
    EXPECT_EQ(detect(c.t, 0, corners), c.first) << c.what;
    EXPECT_EQ(detect(c.t, 1, corners), c.second) << c.what;
  }
}

TEST(EngineDetectFromLines, RangeTestAtMinusThree) {
  // The left line y = -10 x + b meets the bottom line y = 96 at x = (b - 96) / 10.
  Tuples inside = Tuples().add(10, 5, 146, 5).add(10, 96, 146, 96).add(6, 7, -3, 97).add(148, 7, 148, 97);
  Tuples onEdge = Tuples().add(10, 5, 146, 5).add(10, 96, 146, 96).add(6, 6, -3, 96).add(148, 6, 148, 96);
  float c[8] = {0};
  EXPECT_EQ(detect(inside, 1, c), 1);  // corner at x = -2.9
  EXPECT_EQ(detect(onEdge, 1, c), 0);  // corner at x = -3
}

TEST(EngineDetectFromLines, SideSelectionBetweenTwoLongCandidates) {
  float expected[8], got[8];
  // two long top lines near the top: the first pass keeps the one nearer the frame's top
  ASSERT_EQ(detect(Tuples().add(10, 4, 146, 4).add(10, 92, 146, 92).add(8, 8, 8, 89).add(148, 8, 148, 89), 0, expected), 1);
  ASSERT_EQ(detect(Tuples().add(10, 9, 146, 9).add(10, 4, 146, 4).add(10, 92, 146, 92).add(8, 8, 8, 89).add(148, 8, 148, 89), 0, got), 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], expected[i]) << i;
  // two long left lines near the left: it keeps the one farther from the border
  ASSERT_EQ(detect(Tuples().add(10, 5, 146, 5).add(10, 92, 146, 92).add(12, 8, 12, 89).add(148, 8, 148, 89), 0, expected), 1);
  ASSERT_EQ(detect(Tuples().add(10, 5, 146, 5).add(10, 92, 146, 92).add(12, 8, 12, 89).add(5, 8, 5, 89).add(148, 8, 148, 89), 0, got), 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], expected[i]) << i;
}

TEST(EngineDetectFromLines, BottomShadingTest) {
  // Wide area: rows 67 ... 92 every third, columns 54 ... 132 every third; strip: rows 84 ... 92, columns
  // 46 ... 109. Darkening rows 84 ... 92 by d lowers the strip by d and the wide mean by d / 3.
  struct Case {
    float d;
    int found;
  } cases[] = {{9.0f, 0}, {7.5f, 1}, {0.0f, 1}};
  for (const auto& c : cases) {
    Working img(100.0f);
    for (int y = 84; y <= 92; ++y)
      for (int x = 0; x < kWp; ++x) img.img->data[y * kWp + x] = 100.0f - c.d;
    float corners[8] = {0};
    EXPECT_EQ(detect(card(), 0, corners, img.img), c.found) << "strip " << 2 * c.d / 3 << " darker";
  }
}

TEST(EngineJudgeFromLines, LongLinesInsideTheBands) {
  struct Case {
    const char* what;
    Tuples t;
    int good;
  } cases[] = {
      {"nothing", Tuples(), 1},
      {"card edges within six pixels of the border", Tuples().add(3, 3, 153, 3).add(3, 94, 153, 94).add(3, 3, 3, 94).add(152, 3, 152, 94), 1},
      {"80 long at row 15", Tuples().add(30, 15, 110, 15), 0},
      {"80 long at row 80 (bottom band)", Tuples().add(30, 80, 110, 80), 1},
      {"70 long at row 15", Tuples().add(30, 15, 100, 15), 1},
      {"vertical 44 long at column 10", Tuples().add(10, 20, 10, 64), 0},
      {"vertical 43 long at column 10", Tuples().add(10, 20, 10, 63), 1},
      {"vertical 44 long at column 146", Tuples().add(146, 20, 146, 64), 0},
      {"vertical 44 long at column 150 (border)", Tuples().add(150, 20, 150, 64), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_judge_from_tuples(c.t.v.data(), c.t.count(), 5, kWp, kHp), c.good) << c.what;
}
