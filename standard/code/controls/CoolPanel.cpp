// Rounded panel: the tile pictures, the property rules and the painting of the three looks.
#include "CoolPanel.h"

#include <QHash>
#include <QMouseEvent>
#include <QMutex>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace
{

constexpr int kTile = 16;

QRgb ToRgb(TColor c)
{
    return qRgb(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

TColor FromRgb(QRgb c)
{
    return TColor(qRed(c)) | (TColor(qGreen(c)) << 8) | (TColor(qBlue(c)) << 16);
}

// The two tile sets share one shape: a rounded edge of radius 12 whose centre lies at the
// inner corner of each corner tile. Each pixel's colour follows from its distance to that
// edge's centre line (bands: the distance across the band).
constexpr double kRadius = 12.0;
constexpr TColor kBlueGrey = 0xAA937E; // red 126, green 147, blue 170
constexpr TColor kLightGrey = 0xD2D2D2;
constexpr TColor kOutline = 0x505050;

QRgb Mix(QRgb a, QRgb b, double t)
{
    // Quantised to eighths so that a set needs only a few palette entries.
    t = std::round(std::clamp(t, 0.0, 1.0) * 8.0) / 8.0;
    auto ch = [t](int x, int y) { return int(std::lround(x + (y - x) * t)); };
    return qRgb(ch(qRed(a), qRed(b)), ch(qGreen(a), qGreen(b)), ch(qBlue(a), qBlue(b)));
}

// d: distance from the pixel's centre to the rounding centre; smaller is further inside.
QRgb ShadeAt(double d, bool lowered)
{
    const QRgb outer = ToRgb(lowered ? kLightGrey : kBlueGrey);
    const QRgb inner = ToRgb(lowered ? kBlueGrey : kLightGrey);
    const QRgb outline = ToRgb(kOutline);
    const QRgb black = qRgb(0, 0, 0);
    if (d > kRadius) {
        // Raised: a soft shadow falls outside the outline onto the surround.
        if (!lowered && d <= kRadius + 3.0)
            return Mix(outer, black, 0.35 * (1.0 - (d - kRadius) / 3.0));
        return outer;
    }
    if (d > kRadius - 1.0)
        return outline;
    // Lowered: the shadow falls inside the recess, below its outline.
    if (lowered && d > kRadius - 4.0)
        return Mix(inner, black, 0.35 * (d - (kRadius - 4.0)) / 3.0);
    return inner;
}

QImage MakeTile(int w, int h, bool lowered, double cx, double cy, bool bandX, bool bandY)
{
    std::vector<QRgb> pixels(size_t(w * h));
    QVector<QRgb> palette;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // A band measures only across itself; a corner measures to its rounding centre.
            const double dx = bandX ? 0.0 : (x + 0.5) - cx;
            const double dy = bandY ? 0.0 : (y + 0.5) - cy;
            const QRgb c = ShadeAt(std::hypot(dx, dy), lowered);
            pixels[size_t(y * w + x)] = c;
            if (!palette.contains(c))
                palette.append(c);
        }
    }
    QImage img(w, h, QImage::Format_Indexed8);
    img.setColorTable(palette);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, uint(palette.indexOf(pixels[size_t(y * w + x)])));
    return img;
}

QHash<QByteArray, QImage> MakeTiles()
{
    QHash<QByteArray, QImage> tiles;
    for (const bool lowered : {false, true}) {
        const QByteArray p = lowered ? "HOLE " : "BORDER ";
        const double t = kTile;
        // Bands run along an edge: the top band measures down from 16 (its inner side), the
        // bottom band up from 0, and so on; corners measure to their inner corner point.
        tiles.insert(p + "N", MakeTile(1, kTile, lowered, 0, t, true, false));
        tiles.insert(p + "S", MakeTile(1, kTile, lowered, 0, 0, true, false));
        tiles.insert(p + "E", MakeTile(kTile, 1, lowered, 0, 0, false, true));
        tiles.insert(p + "W", MakeTile(kTile, 1, lowered, t, 0, false, true));
        tiles.insert(p + "NW", MakeTile(kTile, kTile, lowered, t, t, false, false));
        tiles.insert(p + "NE", MakeTile(kTile, kTile, lowered, 0, t, false, false));
        tiles.insert(p + "SW", MakeTile(kTile, kTile, lowered, t, 0, false, false));
        tiles.insert(p + "SE", MakeTile(kTile, kTile, lowered, 0, 0, false, false));
    }
    return tiles;
}

// A one-pixel horizontal or vertical line from (x0, y0) up to but not including (x1, y1).
void Line(QImage &img, int x0, int y0, int x1, int y1, QRgb c)
{
    const QRect bounds = img.rect();
    if (y0 == y1) {
        for (int x = std::min(x0, x1); x < std::max(x0, x1) + (x1 < x0 ? 1 : 0); ++x)
            if (x != x1 && bounds.contains(x, y0))
                img.setPixel(x, y0, c);
    } else if (x0 == x1) {
        for (int y = std::min(y0, y1); y < std::max(y0, y1) + (y1 < y0 ? 1 : 0); ++y)
            if (y != y1 && bounds.contains(x0, y))
                img.setPixel(x0, y, c);
    }
}

// The quarter of the ellipse inscribed in the 2A x 2A square at the top-left corner, between
// the midpoints of its top and left sides, as points of that corner; mirrored for the others.
// Scanned along both axes so that the curve has no gaps a fill could pass through.
std::vector<QPoint> QuarterArc(int a)
{
    std::vector<QPoint> pts;
    if (a <= 0)
        return pts;
    const double c = a - 0.5;
    const double r = a - 0.5;
    auto along = [&](int i) {
        const double d = i - c;
        return int(std::floor(c - std::sqrt(std::max(0.0, r * r - d * d)) + 0.5));
    };
    for (int i = 0; i < a; ++i) {
        pts.emplace_back(i, along(i));
        pts.emplace_back(along(i), i);
    }
    return pts;
}

// Repaints with `with` every pixel 4-connected to `seed` that has the seed's colour.
void FloodFill(QImage &img, QPoint seed, QRgb with)
{
    if (!img.rect().contains(seed))
        return;
    const QRgb target = img.pixel(seed);
    if (target == with)
        return;
    std::vector<QPoint> stack{seed};
    while (!stack.empty()) {
        const QPoint p = stack.back();
        stack.pop_back();
        if (!img.rect().contains(p) || img.pixel(p) != target)
            continue;
        img.setPixel(p, with);
        stack.emplace_back(p.x() + 1, p.y());
        stack.emplace_back(p.x() - 1, p.y());
        stack.emplace_back(p.x(), p.y() + 1);
        stack.emplace_back(p.x(), p.y() - 1);
    }
}

} // namespace

QImage CoolPanelTile(const char *name)
{
    static QMutex guard; // guards tiles
    static QHash<QByteArray, QImage> tiles;
    QMutexLocker lock(&guard);
    if (tiles.isEmpty())
        tiles = MakeTiles();
    return tiles.value(QByteArray(name));
}

TCoolPanel::TCoolPanel(QWidget *parent) : QWidget(parent)
{
    LoadBitmaps();
    SetColor(clWhite);
    SetBorderColor(clGray);
    SetBackgroundColor(clBtnFace);
    SetDefaultBackgroundColor(true);
    SetBorderArc(20);
    SetRoundedCorners(kAllCorners);
    SetDrawnSides(kAllSides);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TCoolPanel::LoadBitmaps()
{
    const char *prefix = nullptr;
    if (m_panelStyle == psRised)
        prefix = "BORDER ";
    else if (m_panelStyle == psLowered)
        prefix = "HOLE ";
    else
        return; // the flat look keeps the previous tiles and their background colour
    static const char *const kNames[kTileCount] = {"N", "S", "E", "W", "NE", "NW", "SE", "SW"};
    for (int i = 0; i < kTileCount; ++i)
        m_tiles[size_t(i)] = CoolPanelTile((QByteArray(prefix) + kNames[i]).constData());
}

TColor TCoolPanel::BackgroundColor() const
{
    if (m_panelStyle == psFlat && !m_defaultBackgroundColor)
        return m_backgroundColor;
    const QImage &nw = m_tiles[NW];
    return nw.isNull() ? m_backgroundColor : FromRgb(nw.pixel(15, 15));
}

void TCoolPanel::SetPanelStyle(TPanelStyle value)
{
    m_panelStyle = value;
    LoadBitmaps();
    update();
}

void TCoolPanel::SetColor(TColor value)
{
    m_color = value;
    update();
}

void TCoolPanel::SetBackgroundColor(TColor value)
{
    m_backgroundColor = value;
    update();
}

void TCoolPanel::SetBorderColor(TColor value)
{
    m_borderColor = value;
    update();
}

void TCoolPanel::SetBorderArc(int value)
{
    m_borderArc = value;
    update();
}

void TCoolPanel::SetRoundedCorners(TCorners value)
{
    m_roundedCorners = value;
    update();
}

void TCoolPanel::SetDrawnSides(TSides value)
{
    m_drawnSides = value;
    update();
}

void TCoolPanel::SetDefaultBackgroundColor(bool value)
{
    m_defaultBackgroundColor = value;
}

QImage TCoolPanel::Render() const
{
    QImage img(std::max(width(), 1), std::max(height(), 1), QImage::Format_RGB32);
    img.fill(Qt::black);
    if (m_panelStyle == psFlat)
        PaintFlat(img);
    else
        PaintBitmaps(img);
    return img;
}

void TCoolPanel::PaintBitmaps(QImage &img) const
{
    const int w = width();
    const int h = height();
    QPainter p(&img);
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    auto draw = [&](Tile t, int x0, int y0, int x1, int y1) {
        if (x1 > x0 && y1 > y0 && !m_tiles[t].isNull())
            p.drawImage(QRect(x0, y0, x1 - x0, y1 - y0), m_tiles[t]);
    };
    draw(N, kTile, 0, w - kTile, kTile);
    draw(NE, w - kTile, 0, w, kTile);
    draw(E, w - kTile, kTile, w, h - kTile);
    draw(SE, w - kTile, h - kTile, w, h);
    draw(S, kTile, h - kTile, w - kTile, h);
    draw(SW, 0, h - kTile, kTile, h);
    draw(W, 0, kTile, kTile, h - kTile);
    draw(NW, 0, 0, kTile, kTile);
    if (w - 2 * kTile > 0 && h - 2 * kTile > 0)
        p.fillRect(QRect(kTile, kTile, w - 2 * kTile, h - 2 * kTile),
                   TColorToQColor(BackgroundColor()));
}

void TCoolPanel::PaintFlat(QImage &img) const
{
    const int w = width();
    const int h = height();
    const int a = m_borderArc;
    const auto rounded = [this](TCornerKind k) { return (m_roundedCorners & SetBit(k)) != 0; };
    const auto drawn = [this](TSideKind k) { return (m_drawnSides & SetBit(k)) != 0; };

    img.fill(TColorToQColor(m_color).rgb());
    const QRgb pen = TColorToQColor(m_borderColor).rgb();
    if (drawn(skTop))
        Line(img, rounded(ckNW) ? a - 1 : 0, 0, rounded(ckNE) ? w - a : w, 0, pen);
    if (drawn(skBottom))
        Line(img, rounded(ckSW) ? a - 1 : 0, h - 1, rounded(ckSE) ? w - a : w, h - 1, pen);
    if (drawn(skRight))
        Line(img, w - 1, rounded(ckNE) ? a - 1 : 0, w - 1, rounded(ckSE) ? h - a : h, pen);
    if (drawn(skLeft))
        Line(img, 0, rounded(ckNW) ? a - 1 : 0, 0, rounded(ckSW) ? h - a : h, pen);

    const QRgb brush = TColorToQColor(BackgroundColor()).rgb();
    const std::vector<QPoint> arc = QuarterArc(a);
    struct Corner {
        TCornerKind kind;
        bool mirrorX;
        bool mirrorY;
    };
    for (const Corner c : {Corner{ckNW, false, false}, Corner{ckNE, true, false},
                           Corner{ckSW, false, true}, Corner{ckSE, true, true}}) {
        if (!rounded(c.kind))
            continue;
        auto place = [&](QPoint q) {
            return QPoint(c.mirrorX ? w - 1 - q.x() : q.x(), c.mirrorY ? h - 1 - q.y() : q.y());
        };
        for (const QPoint &q : arc) {
            const QPoint at = place(q);
            if (img.rect().contains(at))
                img.setPixel(at, pen);
        }
        FloodFill(img, place(QPoint(0, 0)), brush);
    }
}

void TCoolPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.drawImage(0, 0, Render());
}

void TCoolPanel::mouseReleaseEvent(QMouseEvent *event)
{
    QWidget::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit OnClick();
}

void TCoolPanel::mouseDoubleClickEvent(QMouseEvent *event)
{
    QWidget::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton)
        emit OnDblClick();
}
