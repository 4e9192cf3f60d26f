// Rounded panel: the painted pixels of the raised, lowered and flat looks, and which tiles the
// background colour comes from.
#include "CoolPanel.h"

#include <QImage>

#include <gtest/gtest.h>

namespace
{

constexpr QRgb kLightGrey = 0xFFD2D2D2;
constexpr QRgb kBlueGrey = 0xFF7E93AA; // red 126, green 147, blue 170
constexpr QRgb kWhite = 0xFFFFFFFF;
constexpr QRgb kGray = 0xFF808080;
constexpr QRgb kRed = 0xFFFF0000;

QImage Paint(TCoolPanel &panel)
{
    return panel.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Every pixel of x0..x1 by y0..y1 (right and bottom excluded) has the colour.
::testing::AssertionResult Filled(const QImage &img, QRect r, QRgb want)
{
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (img.pixel(x, y) != want)
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << ") is " << std::hex << img.pixel(x, y)
                       << ", want " << want;
    return ::testing::AssertionSuccess();
}

TEST(CoolPanelTiles, EachSetHasEightTilesOfTheirSizeAndInsideColour)
{
    for (const char *set : {"BORDER ", "HOLE "}) {
        const QRgb inside = QByteArray(set) == "BORDER " ? kLightGrey : kBlueGrey;
        const QRgb outside = QByteArray(set) == "BORDER " ? kBlueGrey : kLightGrey;
        struct {
            const char *name;
            QSize size;
        } const tiles[] = {{"N", {1, 16}},   {"S", {1, 16}},   {"E", {16, 1}},   {"W", {16, 1}},
                           {"NE", {16, 16}}, {"NW", {16, 16}}, {"SE", {16, 16}}, {"SW", {16, 16}}};
        for (const auto &t : tiles) {
            const QByteArray name = QByteArray(set) + t.name;
            const QImage img = CoolPanelTile(name.constData());
            ASSERT_FALSE(img.isNull()) << name.constData();
            EXPECT_EQ(img.size(), t.size) << name.constData();
            EXPECT_EQ(img.format(), QImage::Format_Indexed8) << name.constData();
        }
        const QImage nw = CoolPanelTile((QByteArray(set) + "NW").constData());
        EXPECT_EQ(nw.pixel(15, 15), inside) << set;
        EXPECT_EQ(nw.pixel(0, 0), outside) << set;
    }
    EXPECT_TRUE(CoolPanelTile("BORDER X").isNull());
}

TEST(CoolPanel, RaisedDialogPanelFillsItsInsideWithTheTileColour)
{
    TCoolPanel panel;
    panel.resize(688, 425);
    const QImage img = Paint(panel);
    EXPECT_TRUE(Filled(img, QRect(QPoint(16, 16), QPoint(671, 408)), kLightGrey));
    // The frame's corners show the blue-grey surround, its bands the pad's edge.
    EXPECT_EQ(img.pixel(0, 0), kBlueGrey);
    EXPECT_EQ(img.pixel(687, 424), kBlueGrey);
    EXPECT_EQ(img.pixel(344, 0), kBlueGrey);
    EXPECT_EQ(img.pixel(344, 15), kLightGrey);
    // Assigning a background to a tile look changes nothing visible, and reads back the tile's.
    panel.SetBackgroundColor(0x0000FF);
    EXPECT_EQ(panel.BackgroundColor(), 0xD2D2D2u);
    EXPECT_EQ(Paint(panel), img);
}

TEST(CoolPanel, LoweredLookAndTheFlatLookAfterItKeepTheLoweredBackground)
{
    TCoolPanel panel;
    panel.resize(200, 100);
    panel.SetPanelStyle(psLowered);
    EXPECT_EQ(panel.BackgroundColor(), 0xAA937Eu);
    EXPECT_TRUE(Filled(Paint(panel), QRect(QPoint(16, 16), QPoint(183, 83)), kBlueGrey));
    EXPECT_EQ(Paint(panel).pixel(0, 0), kLightGrey);

    panel.SetPanelStyle(psFlat);
    EXPECT_EQ(panel.BackgroundColor(), 0xAA937Eu);
    EXPECT_EQ(Paint(panel).pixel(0, 0), kBlueGrey);
}

TEST(CoolPanel, FlatSquarePanelIsWhiteWithAGreyLineOnEveryEdge)
{
    TCoolPanel panel;
    panel.resize(120, 80);
    panel.SetPanelStyle(psFlat);
    panel.SetRoundedCorners(0);
    const QImage img = Paint(panel);
    EXPECT_TRUE(Filled(img, QRect(0, 0, 120, 1), kGray));
    EXPECT_TRUE(Filled(img, QRect(0, 79, 120, 1), kGray));
    EXPECT_TRUE(Filled(img, QRect(0, 0, 1, 80), kGray));
    EXPECT_TRUE(Filled(img, QRect(119, 0, 1, 80), kGray));
    EXPECT_TRUE(Filled(img, QRect(1, 1, 118, 78), kWhite));
}

TEST(CoolPanel, FlatRoundedCornersAreFilledOutsideTheirArcsOnly)
{
    TCoolPanel panel;
    panel.resize(160, 100);
    panel.SetPanelStyle(psFlat);
    const QImage img = Paint(panel);
    // Outside each arc the default background (the raised tiles' grey); inside, the white fill.
    for (const QPoint corner : {QPoint(0, 0), QPoint(159, 0), QPoint(0, 99), QPoint(159, 99)})
        EXPECT_EQ(img.pixel(corner), kLightGrey) << corner.x() << "," << corner.y();
    EXPECT_EQ(img.pixel(4, 4), kLightGrey);
    EXPECT_EQ(img.pixel(10, 10), kWhite);
    EXPECT_EQ(img.pixel(80, 50), kWhite);
    EXPECT_EQ(img.pixel(80, 0), kGray);
    EXPECT_EQ(img.pixel(0, 50), kGray);
    // The fill stopped at the arc: the whole inside stayed white.
    EXPECT_TRUE(Filled(img, QRect(20, 1, 120, 98), kWhite));

    panel.SetDefaultBackgroundColor(false);
    panel.SetBackgroundColor(0x0000FF);
    const QImage red = Paint(panel);
    EXPECT_EQ(red.pixel(0, 0), kRed);
    EXPECT_EQ(red.pixel(159, 99), kRed);
    EXPECT_EQ(red.pixel(80, 50), kWhite);
}

} // namespace
