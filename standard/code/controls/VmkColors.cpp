// Conversion of $00BBGGRR colour values to Qt colours.
#include "VmkColors.h"

#include <QGuiApplication>
#include <QPalette>

QColor TColorToQColor(TColor color) {
    if ((color & 0xFF000000u) != 0) {
        // System colours name a role of the desktop's scheme by their low byte; the few that
        // have a counterpart in Qt's palette take it, the rest fall back to the window colour.
        const QPalette pal = QGuiApplication::palette();
        switch (color & 0xFFu) {
        case 5: // window background
            return pal.color(QPalette::Base);
        case 8:  // window text
        case 18: // button text
            return pal.color(QPalette::Text);
        case 13: // highlight
            return pal.color(QPalette::Highlight);
        case 14: // highlighted text
            return pal.color(QPalette::HighlightedText);
        case 15: // button face
            return pal.color(QPalette::Button);
        case 16: // button shadow
            return pal.color(QPalette::Dark);
        case 20: // button highlight
            return pal.color(QPalette::Light);
        default:
            return pal.color(QPalette::Window);
        }
    }
    return QColor(int(color & 0xFFu), int((color >> 8) & 0xFFu), int((color >> 16) & 0xFFu));
}
