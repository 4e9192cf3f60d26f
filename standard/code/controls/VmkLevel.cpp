// Level meter painting and property rules.
#include "VmkLevel.h"

#include "vmkUtils.h"

#include <QMouseEvent>
#include <QPainter>

#include <cmath>

TColor DimColor(TColor color) {
    return (color >> 1) & 0x7F7F7Fu;
}

TVmkLevel::TVmkLevel(QWidget *parent) : QWidget(parent) {
    // The stored state starts from the defaults above; the writers are bypassed here so that a
    // stored layout applied afterwards meets the range 0..90 with the level 0 inside it.
    resize(15, 100);
    CalcDimColors();
    // Every pixel is painted by paintEvent; Qt's backing store keeps repaints flicker-free.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TVmkLevel::CalcDimColors() {
    m_dimLowLevelColor = DimColor(m_lowLevelColor);
    m_dimMidLevelColor = DimColor(m_midLevelColor);
    m_dimHiLevelColor = DimColor(m_hiLevelColor);
}

void TVmkLevel::SetTickHeight(int value) {
    if (value == m_tickHeight)
        return;
    m_tickHeight = value;
    update();
}

void TVmkLevel::SetBorderStyle(TBorderStyle value) {
    if (value == m_borderStyle)
        return;
    m_borderStyle = value;
    update();
}

void TVmkLevel::SetLevel(int value) {
    const auto v = static_cast<std::int16_t>(value);
    if (v == m_level)
        return;
    if (m_level > m_maxValue)
        m_level = m_maxValue;
    else if (m_level < m_minValue)
        m_level = m_minValue;
    else
        m_level = v;
    update();
}

void TVmkLevel::SetMaxValue(int value) {
    m_maxValue = static_cast<std::int16_t>(value);
    if (m_level > m_maxValue)
        m_level = m_maxValue;
    if (m_minValue > m_maxValue)
        m_maxValue = m_minValue;
    update();
}

void TVmkLevel::SetMinValue(int value) {
    m_minValue = static_cast<std::int16_t>(value);
    if (m_level < m_minValue)
        m_level = m_minValue;
    if (m_maxValue < m_minValue)
        m_minValue = m_maxValue;
    update();
}

void TVmkLevel::SetHiLevelColor(TColor value) {
    m_hiLevelColor = value;
    CalcDimColors();
    update();
}

void TVmkLevel::SetLowLevelColor(TColor value) {
    m_lowLevelColor = value;
    CalcDimColors();
    update();
}

void TVmkLevel::SetMidLevelColor(TColor value) {
    m_midLevelColor = value;
    CalcDimColors();
    update();
}

void TVmkLevel::SetHiLevelPercent(int value) {
    m_hiLevelPercent = value;
    update();
}

void TVmkLevel::SetMidLevelPercent(int value) {
    m_midLevelPercent = value;
    update();
}

void TVmkLevel::SetStyle(TLevelStyle value) {
    m_style = value;
    update();
}

namespace {

// Fills x0..x1 by y0..y1, right and bottom edges exclusive; an inverted rectangle draws nothing.
void FillBox(QPainter &p, int x0, int y0, int x1, int y1, TColor color) {
    if (x1 <= x0 || y1 <= y0)
        return;
    p.fillRect(QRect(x0, y0, x1 - x0, y1 - y0), TColorToQColor(color));
}

// A one-pixel horizontal or vertical line from (x0, y0) up to but not including (x1, y1).
void LineExcl(QPainter &p, int x0, int y0, int x1, int y1, TColor color) {
    if (y0 == y1) {
        if (x1 > x0)
            FillBox(p, x0, y0, x1, y0 + 1, color);
        else if (x1 < x0)
            FillBox(p, x1 + 1, y0, x0 + 1, y0 + 1, color);
    } else if (x0 == x1) {
        if (y1 > y0)
            FillBox(p, x0, y0, x0 + 1, y1, color);
        else
            FillBox(p, x0, y1 + 1, x0 + 1, y0 + 1, color);
    }
}

// Two connected segments, as a pen moved to the first point and drawn to the other two.
void Polyline3(QPainter &p, QPoint a, QPoint b, QPoint c, TColor color) {
    LineExcl(p, a.x(), a.y(), b.x(), b.y(), color);
    LineExcl(p, b.x(), b.y(), c.x(), c.y(), color);
}

} // namespace

void TVmkLevel::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const int w = width();
    const int h = height();
    // What the border does not cover shows the widget's own background.
    p.fillRect(rect(), palette().color(backgroundRole()));

    const int b = (m_borderStyle == bsLowered || m_borderStyle == bsRaised) ? 2
                  : m_borderStyle == bsFlat                                 ? 1
                                                                            : 0;
    const auto range = static_cast<std::int16_t>(m_maxValue - m_minValue);
    const auto offset = static_cast<std::int16_t>(m_level - m_minValue);
    const bool vertical = m_style == lsVertical;
    const int n = vertical ? h - 2 * b : w - 2 * b;
    const int highEnd = vertical ? b : w - b;
    const int lowEnd = vertical ? h - b : b;

    int hiEnd;
    int midEnd;
    if (vertical) {
        hiEnd = m_hiLevelPercent <= 0 ? b : b + RoundEven(double(n * m_hiLevelPercent) / 100.0);
        midEnd = m_midLevelPercent <= 0
                     ? hiEnd
                     : b + RoundEven(double(n * (m_hiLevelPercent + m_midLevelPercent)) / 100.0);
    } else {
        hiEnd =
            m_hiLevelPercent <= 0 ? w - b : w - b - RoundEven(double(n * m_hiLevelPercent) / 100.0);
        midEnd =
            m_midLevelPercent <= 0
                ? hiEnd
                : w - b - RoundEven(double(n * (m_hiLevelPercent + m_midLevelPercent)) / 100.0);
    }

    // The lit part's far edge is offset by the border on the wrong side, so it comes out 2B
    // pixels shorter than the value; the deck meters were laid out against exactly this.
    int pos = highEnd;
    if (range >= 1) {
        const double lit = double(n * int(offset)) / double(range);
        pos = vertical ? h + b - RoundEven(lit) : RoundEven(lit) - b;
    }

    const double tMid = double((100 - m_hiLevelPercent) * int(range)) / 100.0;
    const double tLow = double((100 - m_hiLevelPercent - m_midLevelPercent) * int(range)) / 100.0;

    switch (m_borderStyle) {
    case bsLowered:
    case bsRaised: {
        const bool lowered = m_borderStyle == bsLowered;
        const TColor c1 = lowered ? clGray : clWhite;
        const TColor c2 = lowered ? clWhite : clGray;
        const TColor c3 = lowered ? 0x404040 : 0xC8D0D4;
        const TColor c4 = lowered ? 0xC8D0D4 : 0x404040;
        Polyline3(p, {0, h - 2}, {0, 0}, {w - 1, 0}, c1);
        Polyline3(p, {w - 1, 0}, {w - 1, h - 1}, {-1, h - 1}, c2);
        Polyline3(p, {1, h - 3}, {1, 1}, {w - 2, 1}, c3);
        Polyline3(p, {w - 2, 1}, {w - 2, h - 2}, {1, h - 2}, c4);
        break;
    }
    case bsFlat:
        FillBox(p, 0, 0, w, h, clBlack);
        break;
    case bsNone:
        break;
    }

    // A band spans the inner breadth between two positions on the length axis, given from the
    // low-end side to the high-end side; in the wrong order it draws nothing.
    auto band = [&](int fromLowSide, int toHighSide, TColor color) {
        if (vertical)
            FillBox(p, b, toHighSide, w - b, fromLowSide, color);
        else
            FillBox(p, fromLowSide, b, toHighSide, h - b, color);
    };
    const int v = offset;

    if (v >= tLow) {
        band(lowEnd, midEnd, m_lowLevelColor);
    } else {
        band(lowEnd, midEnd, m_dimLowLevelColor);
        if (v > 0)
            band(lowEnd, pos, m_lowLevelColor);
    }
    if (v >= tMid) {
        band(midEnd, hiEnd, m_midLevelColor);
    } else {
        band(midEnd, hiEnd, m_dimMidLevelColor);
        if (v > tLow)
            band(midEnd, pos, m_midLevelColor);
    }
    if (v >= range) {
        band(hiEnd, highEnd, m_hiLevelColor);
    } else {
        band(hiEnd, highEnd, m_dimHiLevelColor);
        if (v >= tMid)
            band(hiEnd, pos, m_hiLevelColor);
    }

    if (m_tickHeight > 0 && n >= 1) {
        const int period = m_tickHeight + 1;
        if (vertical) {
            for (int y = h - 1 - b; y >= b; --y) {
                if ((h - 1 - b - y) % period == 0)
                    FillBox(p, b, y, w - b, y + 1, clBlack);
            }
        } else {
            for (int x = b; x <= w - 1 - b; ++x) {
                if (x % period == 0)
                    FillBox(p, x, b, x + 1, h - b, clBlack);
            }
        }
    }
}

void TVmkLevel::mouseReleaseEvent(QMouseEvent *event) {
    QWidget::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit OnClick();
}

void TVmkLevel::mouseDoubleClickEvent(QMouseEvent *event) {
    QWidget::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton)
        emit OnDblClick();
}
