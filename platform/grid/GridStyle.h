// A grid style: the colours a grid may give a part of its view (its content, a header, a
// selected row), shared by the grids that use it.
//
// Conventions the callers rely on:
// - Colours are $00BBGGRR values (low byte red), as the shared library stores them; kNoColor
//   leaves the view's own colour.
// - A style is a QObject: the owner given at construction frees it; without one the caller
//   frees it. It needs no window system and may be made before the application object exists.
#pragma once

#include <QObject>

class TcxStyle : public QObject
{
public:
    static constexpr quint32 kNoColor = 0x1FFFFFFF;

    explicit TcxStyle(QObject *owner = nullptr) : QObject(owner) {}

    quint32 Color() const { return m_Color; } // the background
    void SetColor(quint32 value) { m_Color = value; }
    quint32 TextColor() const { return m_TextColor; }
    void SetTextColor(quint32 value) { m_TextColor = value; }

private:
    quint32 m_Color = kNoColor;
    quint32 m_TextColor = kNoColor;
};
