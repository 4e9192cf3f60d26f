// Level meter: one integer value shown as a bar in three colour zones (low, mid, high), the
// unlit rest of each zone in a dimmed version of its colour, optional tick lines and border.
#pragma once

#include "VmkColors.h"

#include <QWidget>

#include <cstdint>

// Direction of the bar: horizontal runs left (low) to right (high), vertical bottom to top.
enum TLevelStyle : std::uint8_t { lsHorizontal, lsVertical };

// The meter's own border kinds.
enum TBorderStyle : std::uint8_t { bsLowered, bsRaised, bsFlat, bsNone };

// Each channel halved (rounded down) and the top byte cleared; system colours are not resolved.
TColor DimColor(TColor color);

class TVmkLevel : public QWidget {
    Q_OBJECT

public:
    explicit TVmkLevel(QWidget *parent = nullptr);

    int TickHeight() const { return m_tickHeight; }
    TBorderStyle BorderStyle() const { return m_borderStyle; }
    std::int16_t Level() const { return m_level; }
    std::int16_t MaxValue() const { return m_maxValue; }
    std::int16_t MinValue() const { return m_minValue; }
    TColor HiLevelColor() const { return m_hiLevelColor; }
    TColor LowLevelColor() const { return m_lowLevelColor; }
    TColor MidLevelColor() const { return m_midLevelColor; }
    int HiLevelPercent() const { return m_hiLevelPercent; }
    int MidLevelPercent() const { return m_midLevelPercent; }
    TLevelStyle Style() const { return m_style; }

    // Setters in the order a stored layout applies them (Level before the range matters: see
    // SetLevel). Values are taken as 16-bit where the meter stores 16 bits.
    void SetTickHeight(int value);
    void SetBorderStyle(TBorderStyle value);
    // An unchanged value does nothing. Otherwise, when the stored level already lies outside
    // MinValue..MaxValue it is pulled back to the bound on its side and the new value is
    // dropped; else the new value is stored as given, even when it is out of range (it then
    // draws as an empty or full bar).
    void SetLevel(int value);
    void SetMaxValue(int value);
    void SetMinValue(int value);
    void SetHiLevelColor(TColor value);
    void SetLowLevelColor(TColor value);
    void SetMidLevelColor(TColor value);
    void SetHiLevelPercent(int value);
    void SetMidLevelPercent(int value);
    void SetStyle(TLevelStyle value);

signals:
    void OnClick();
    void OnDblClick();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    void CalcDimColors();

    TColor m_dimLowLevelColor = 0;
    TColor m_dimMidLevelColor = 0;
    TColor m_dimHiLevelColor = 0;
    int m_midLevelPercent = 20;
    int m_hiLevelPercent = 25;
    std::int16_t m_level = 0;
    TColor m_hiLevelColor = clRed;
    TColor m_lowLevelColor = clLime;
    TColor m_midLevelColor = clYellow;
    std::int16_t m_maxValue = 90;
    std::int16_t m_minValue = 0;
    TLevelStyle m_style = lsVertical;
    TBorderStyle m_borderStyle = bsLowered;
    int m_tickHeight = 0;
};
