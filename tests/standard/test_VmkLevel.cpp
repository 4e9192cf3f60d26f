// Level meter: the painted pixels of deck and playback meters, and the Level/range rules.
#include "VmkLevel.h"
#include "vmkUtils.h"

#include <QApplication>
#include <QEvent>
#include <QImage>

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

constexpr QRgb kLime = 0xFF00FF00;
constexpr QRgb kDimLime = 0xFF007F00;
constexpr QRgb kYellow = 0xFFFFFF00;
constexpr QRgb kDimYellow = 0xFF7F7F00;
constexpr QRgb kRed = 0xFFFF0000;
constexpr QRgb kDimRed = 0xFF7F0000;
constexpr QRgb kBlack = 0xFF000000;
constexpr QRgb kGray = 0xFF808080;
constexpr QRgb kWhite = 0xFFFFFFFF;
constexpr QRgb kDark = 0xFF404040;  // $404040
constexpr QRgb kLight = 0xFFD4D0C8; // $C8D0D4: red 212, green 208, blue 200

QImage Grab(TVmkLevel &meter) {
    return meter.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The deck meter: horizontal, 113 x 24, sunken, -50..0, 20 % high and 20 % mid, ticks of 1.
void MakeDeckMeter(TVmkLevel &m) {
    m.SetTickHeight(1);
    m.SetBorderStyle(bsLowered);
    m.SetLevel(-50);
    m.SetMaxValue(0);
    m.SetMinValue(-50);
    m.SetHiLevelPercent(20);
    m.SetMidLevelPercent(20);
    m.SetStyle(lsHorizontal);
    m.resize(113, 24);
}

struct Segment {
    int from; // first position on the length axis
    int to;   // last position, inclusive
    QRgb color;
};

// Checks every pixel of the inner area: along the length axis the segments must cover
// positions B .. length-1-B, each across the whole inner breadth.
void ExpectSegments(const QImage &img, bool vertical, int b, const std::vector<Segment> &segments,
                    int tickPeriod = 0) {
    const int length = vertical ? img.height() : img.width();
    const int breadth = vertical ? img.width() : img.height();
    std::vector<QRgb> along(length, 0);
    std::vector<bool> set(length, false);
    for (const Segment &s : segments) {
        for (int i = s.from; i <= s.to; ++i) {
            along[i] = s.color;
            set[i] = true;
        }
    }
    for (int i = b; i <= length - 1 - b; ++i) {
        ASSERT_TRUE(set[i]) << "no expectation for position " << i;
        QRgb want = along[i];
        if (tickPeriod > 0) {
            const int fromBottom = vertical ? (length - 1 - b - i) : i;
            if (fromBottom % tickPeriod == 0)
                want = kBlack;
        }
        for (int j = b; j <= breadth - 1 - b; ++j) {
            const QRgb got = vertical ? img.pixel(j, i) : img.pixel(i, j);
            ASSERT_EQ(got, want) << "at position " << i << ", across " << j;
        }
    }
}

} // namespace

TEST(VmkLevelPaint, DeckMeterAtMinus25MatchesWorkedExample) {
    TVmkLevel m;
    MakeDeckMeter(m);
    m.SetLevel(-25);
    ASSERT_EQ(m.Level(), -25);
    const QImage img = Grab(m);
    ASSERT_EQ(img.size(), QSize(113, 24));

    // Inner area: bright green up to x 51, dimmed green to 66, dimmed yellow to 88, dimmed
    // red to 110, with a black tick line on every even x from 2 to 110, rows 2..21.
    ExpectSegments(img, false, 2,
                   {{2, 51, kLime}, {52, 66, kDimLime}, {67, 88, kDimYellow}, {89, 110, kDimRed}},
                   2);

    // The sunken border, line by line.
    const int w = 113, h = 24;
    for (int y = 0; y <= h - 2; ++y) {
        EXPECT_EQ(img.pixel(0, y), kGray) << y;
        EXPECT_EQ(img.pixel(w - 1, y), kWhite) << y;
    }
    for (int x = 0; x <= w - 2; ++x)
        EXPECT_EQ(img.pixel(x, 0), kGray) << x;
    for (int x = 0; x <= w - 1; ++x)
        EXPECT_EQ(img.pixel(x, h - 1), kWhite) << x;
    for (int y = 2; y <= h - 3; ++y)
        EXPECT_EQ(img.pixel(1, y), kDark) << y;
    for (int x = 1; x <= w - 3; ++x)
        EXPECT_EQ(img.pixel(x, 1), kDark) << x;
    for (int y = 1; y <= h - 3; ++y)
        EXPECT_EQ(img.pixel(w - 2, y), kLight) << y;
    for (int x = 2; x <= w - 2; ++x)
        EXPECT_EQ(img.pixel(x, h - 2), kLight) << x;
}

TEST(VmkLevelPaint, VerticalDefaultMeterAt45) {
    TVmkLevel m; // 15 x 100, sunken, 0..90, 25 % and 20 %, no ticks
    ASSERT_EQ(m.size(), QSize(15, 100));
    m.SetLevel(45);
    ExpectSegments(Grab(m), true, 2,
                   {{54, 97, kLime}, {45, 53, kDimLime}, {26, 44, kDimYellow}, {2, 25, kDimRed}});
}

struct ZoneCase {
    const char *name;
    int level;
    int hiPercent;
    int midPercent;
    std::vector<Segment> segments;
};

void PrintTo(const ZoneCase &c, std::ostream *os) { *os << c.name; }

class VmkLevelZones : public ::testing::TestWithParam<ZoneCase> {};

// Deck meter geometry (HiEnd 89, MidEnd 67, Tlow 30, Tmid 40), without ticks so that every
// column shows its zone colour.
TEST_P(VmkLevelZones, DeckMeterBands) {
    const ZoneCase &c = GetParam();
    TVmkLevel m;
    MakeDeckMeter(m);
    m.SetTickHeight(0);
    m.SetHiLevelPercent(c.hiPercent);
    m.SetMidLevelPercent(c.midPercent);
    m.SetLevel(c.level);
    ASSERT_EQ(m.Level(), c.level);
    ExpectSegments(Grab(m), false, 2, c.segments);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, VmkLevelZones,
    ::testing::Values(
        ZoneCase{"AtMinimumAllDim",
                 -50,
                 20,
                 20,
                 {{2, 66, kDimLime}, {67, 88, kDimYellow}, {89, 110, kDimRed}}},
        ZoneCase{
            "AtMaximumAllLit", 0, 20, 20, {{2, 66, kLime}, {67, 88, kYellow}, {89, 110, kRed}}},
        // V = 30 = Tlow: the low zone is lit whole; the mid zone's band ends at P = 63,
        // before MidEnd, so it draws nothing.
        ZoneCase{"AtLowThreshold",
                 -20,
                 20,
                 20,
                 {{2, 66, kLime}, {67, 88, kDimYellow}, {89, 110, kDimRed}}},
        // V = 35: P = RoundEven(76.3) - 2 = 74.
        ZoneCase{"InsideMidZone",
                 -15,
                 20,
                 20,
                 {{2, 66, kLime}, {67, 73, kYellow}, {74, 88, kDimYellow}, {89, 110, kDimRed}}},
        // V = 40 = Tmid: mid lit whole; P = 85 lies before HiEnd, so no red.
        ZoneCase{
            "AtMidThreshold", -10, 20, 20, {{2, 66, kLime}, {67, 88, kYellow}, {89, 110, kDimRed}}},
        // V = 45: P = RoundEven(98.1) - 2 = 96.
        ZoneCase{"InsideHighZone",
                 -5,
                 20,
                 20,
                 {{2, 66, kLime}, {67, 88, kYellow}, {89, 95, kRed}, {96, 110, kDimRed}}},
        // V = 49: P = RoundEven(106.82) - 2 = 105, still short of the end.
        ZoneCase{"JustBelowMaximum",
                 -1,
                 20,
                 20,
                 {{2, 66, kLime}, {67, 88, kYellow}, {89, 104, kRed}, {105, 110, kDimRed}}},
        // V = 1: P = RoundEven(2.18) - 2 = 0, before the inner area: nothing lit.
        ZoneCase{"OneAboveMinimum",
                 -49,
                 20,
                 20,
                 {{2, 66, kDimLime}, {67, 88, kDimYellow}, {89, 110, kDimRed}}},
        ZoneCase{"NoHighZone", 0, 0, 20, {{2, 88, kLime}, {89, 110, kYellow}}},
        ZoneCase{"NoMidZone", 0, 20, 0, {{2, 88, kLime}, {89, 110, kRed}}},
        ZoneCase{"NoMidZoneDim", -50, 20, 0, {{2, 88, kDimLime}, {89, 110, kDimRed}}}),
    [](const ::testing::TestParamInfo<ZoneCase> &info) { return info.param.name; });

TEST(VmkLevelPaint, EmptyRangeAtItsValueIsFullyLit) {
    TVmkLevel m; // vertical 15 x 100: HiEnd 26, MidEnd 45
    m.SetMaxValue(0);
    ASSERT_EQ(m.MinValue(), 0);
    ASSERT_EQ(m.MaxValue(), 0);
    ASSERT_EQ(m.Level(), 0);
    ExpectSegments(Grab(m), true, 2, {{45, 97, kLime}, {26, 44, kYellow}, {2, 25, kRed}});
}

TEST(VmkLevelPaint, FlatBorderLeavesOneBlackPixelFrame) {
    TVmkLevel m;
    MakeDeckMeter(m);
    m.SetTickHeight(0);
    m.SetBorderStyle(bsFlat);
    m.SetLevel(-25);
    // B = 1, N = 111: HiEnd 112 - 22 = 90, MidEnd 112 - 44 = 68, P = RoundEven(55.5) - 1 = 55.
    const QImage img = Grab(m);
    ExpectSegments(img, false, 1,
                   {{1, 54, kLime}, {55, 67, kDimLime}, {68, 89, kDimYellow}, {90, 111, kDimRed}});
    for (int x = 0; x < 113; ++x) {
        EXPECT_EQ(img.pixel(x, 0), kBlack);
        EXPECT_EQ(img.pixel(x, 23), kBlack);
    }
    for (int y = 0; y < 24; ++y) {
        EXPECT_EQ(img.pixel(0, y), kBlack);
        EXPECT_EQ(img.pixel(112, y), kBlack);
    }
}

TEST(VmkLevelPaint, NoBorderVerticalTicksCountFromTheBottom) {
    TVmkLevel m;
    m.SetBorderStyle(bsNone);
    m.SetTickHeight(2);
    m.resize(10, 20);
    m.SetLevel(90);
    // B = 0, N = 20: HiEnd 5, MidEnd 9; all lit; a tick every third row from row 19 up.
    ExpectSegments(Grab(m), true, 0, {{9, 19, kLime}, {5, 8, kYellow}, {0, 4, kRed}}, 3);
}

TEST(VmkLevelPaint, RaisedBorderSwapsTheColours) {
    TVmkLevel m;
    m.SetBorderStyle(bsRaised);
    const QImage img = Grab(m);
    EXPECT_EQ(img.pixel(0, 5), kWhite);
    EXPECT_EQ(img.pixel(14, 5), kGray);
    EXPECT_EQ(img.pixel(1, 5), kLight);
    EXPECT_EQ(img.pixel(13, 5), kDark);
}

TEST(VmkLevelPaint, OutOfRangeLevelDrawsAllDim) {
    TVmkLevel m;
    MakeDeckMeter(m);
    m.SetTickHeight(0);
    m.SetLevel(-90); // what an idle deck hands its meters
    ASSERT_EQ(m.Level(), -90);
    ExpectSegments(Grab(m), false, 2,
                   {{2, 66, kDimLime}, {67, 88, kDimYellow}, {89, 110, kDimRed}});
}

TEST(VmkLevel, ColourChangesRecomputeTheDimmedZone) {
    EXPECT_EQ(DimColor(0x00FF00), 0x007F00u);
    EXPECT_EQ(DimColor(0xFF0000FF), 0x00007Fu); // top byte cleared
    EXPECT_EQ(DimColor(0x00030303), 0x010101u);

    TVmkLevel m;
    MakeDeckMeter(m);
    m.SetTickHeight(0);
    m.SetLowLevelColor(0xFF8040); // blue 255, green 128, red 64
    const QImage img = Grab(m);
    EXPECT_EQ(img.pixel(10, 10), qRgb(32, 64, 127));
}

TEST(VmkLevel, RoundEvenHalvesGoToEven) {
    EXPECT_EQ(RoundEven(54.5), 54);
    EXPECT_EQ(RoundEven(55.5), 56);
    EXPECT_EQ(RoundEven(21.8), 22);
    EXPECT_EQ(RoundEven(43.2), 43);
    EXPECT_EQ(RoundEven(-0.5), 0);
    EXPECT_EQ(RoundEven(-1.5), -2);
    EXPECT_EQ(RoundEven(-2.6), -3);
}

TEST(VmkLevel, LevelWriterPullsBackAnOutOfRangeLevelOnce) {
    TVmkLevel m;
    MakeDeckMeter(m);
    // A stored layout applies Level before the range: the level 0 lies inside 0..90, so -50
    // is stored as given, and the range -50..0 set after it keeps it.
    EXPECT_EQ(m.Level(), -50);
    m.SetLevel(-90);
    EXPECT_EQ(m.Level(), -90); // the current level was inside: the new value is stored
    m.SetLevel(-40);
    EXPECT_EQ(m.Level(), -50); // the stored one was outside: replaced by the bound, -40 dropped
    m.SetLevel(-40);
    EXPECT_EQ(m.Level(), -40);
    m.SetLevel(5);
    EXPECT_EQ(m.Level(), 5);
    m.SetLevel(-10);
    EXPECT_EQ(m.Level(), 0);
}

TEST(VmkLevel, RangeWritersCrossingEachOther) {
    TVmkLevel a;
    a.SetLevel(50);
    a.SetMaxValue(-10);
    EXPECT_EQ(a.MaxValue(), 0);
    EXPECT_EQ(a.Level(), -10);

    TVmkLevel b;
    b.SetLevel(50);
    b.SetMinValue(100);
    EXPECT_EQ(b.MinValue(), 90);
    EXPECT_EQ(b.Level(), 100);
}

namespace {
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};
} // namespace

TEST(VmkLevel, UnchangedLevelCausesNoRepaint) {
    TVmkLevel m;
    MakeDeckMeter(m);
    m.SetLevel(-90);
    PaintCounter counter;
    m.installEventFilter(&counter);
    m.show();
    QApplication::processEvents();
    QApplication::processEvents();
    counter.paints = 0;

    m.SetLevel(-90);
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, 0);

    m.SetLevel(-20);
    QApplication::processEvents();
    EXPECT_GE(counter.paints, 1);
}
