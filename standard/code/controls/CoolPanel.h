// Rounded panel: a container that draws its own frame instead of bevels and a caption. Two
// looks are built from eight picture tiles (a raised pad, a lowered recess); the flat look is
// drawn with lines, each corner optionally rounded and each side optionally drawn.
#pragma once

#include "VmkColors.h"

#include <QImage>
#include <QWidget>

#include <array>
#include <cstdint>

enum TPanelStyle : std::uint8_t { psRised, psLowered, psFlat };

enum TCornerKind : std::uint8_t { ckNW, ckNE, ckSW, ckSE };
enum TSideKind : std::uint8_t { skTop, skBottom, skLeft, skRight };

// Sets of corners and sides, one bit per kind (ckNW 1, ckNE 2, ckSW 4, ckSE 8; skTop 1,
// skBottom 2, skLeft 4, skRight 8).
using TCorners = std::uint8_t;
using TSides = std::uint8_t;
constexpr std::uint8_t SetBit(TCornerKind k)
{
    return std::uint8_t(1u << k);
}
constexpr std::uint8_t SetBit(TSideKind k)
{
    return std::uint8_t(1u << k);
}
inline constexpr TCorners kAllCorners = 0x0F;
inline constexpr TSides kAllSides = 0x0F;

// The panel's tile pictures by name ("BORDER N" ... "BORDER SW" for the raised look, "HOLE N"
// ... "HOLE SW" for the lowered one): 8-bit images with a palette, made once and kept for the
// life of the program. An unknown name gives a null image.
QImage CoolPanelTile(const char *name);

class TCoolPanel : public QWidget
{
    Q_OBJECT

public:
    explicit TCoolPanel(QWidget *parent = nullptr);

    TPanelStyle PanelStyle() const { return m_panelStyle; }
    TColor Color() const { return m_color; }
    // For the tile looks, and for the flat look while DefaultBackgroundColor is set, the inside
    // colour of the tiles last loaded; otherwise the stored colour.
    TColor BackgroundColor() const;
    TColor BorderColor() const { return m_borderColor; }
    int BorderArc() const { return m_borderArc; }
    TCorners RoundedCorners() const { return m_roundedCorners; }
    TSides DrawnSides() const { return m_drawnSides; }
    bool DefaultBackgroundColor() const { return m_defaultBackgroundColor; }

    // Setters in the order a stored layout applies them. Each repaints, also when the value is
    // unchanged, except SetDefaultBackgroundColor, which only stores the flag.
    void SetPanelStyle(TPanelStyle value);
    void SetColor(TColor value);
    void SetBackgroundColor(TColor value);
    void SetBorderColor(TColor value);
    void SetBorderArc(int value);
    void SetRoundedCorners(TCorners value);
    void SetDrawnSides(TSides value);
    void SetDefaultBackgroundColor(bool value);

    // The panel as it paints, at its current size.
    QImage Render() const;

signals:
    void OnClick();
    void OnDblClick();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    enum Tile { N, S, E, W, NE, NW, SE, SW, kTileCount };

    void LoadBitmaps();
    void PaintBitmaps(QImage &img) const;
    void PaintFlat(QImage &img) const;

    std::array<QImage, kTileCount> m_tiles;
    TPanelStyle m_panelStyle = psRised;
    TColor m_borderColor = 0;
    TColor m_color = 0;
    int m_borderArc = 0;
    TCorners m_roundedCorners = 0;
    TSides m_drawnSides = 0;
    TColor m_backgroundColor = 0;
    bool m_defaultBackgroundColor = false;
};
