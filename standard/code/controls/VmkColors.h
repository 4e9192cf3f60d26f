// Colour values as the shared library stores them: 32-bit $00BBGGRR (low byte red), with the
// top byte set for a system-colour constant, and their conversion to Qt colours for painting.
#pragma once

#include "BaseVariables.h" // TColor

#include <QColor>

inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clGray = 0x808080;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clYellow = 0x00FFFF;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clNavy = 0x800000;
// System colours: the top byte set, the low byte naming the role.
inline constexpr TColor clBtnFace = 0xFF00000F;

// A system-colour constant (top byte set) is resolved through the application palette; any
// other value is taken as red, green and blue from its three low bytes.
QColor TColorToQColor(TColor color);
