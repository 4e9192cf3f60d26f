// What the recorder's small dialogs share in building themselves: a plain background colour,
// the bold caption labels of their forms, and a place at the centre of the screen.
#pragma once

#include <QColor>
#include <QString>

class QLabel;
class QWidget;

// Fills the widget's background with the colour.
void PintaFondo(QWidget *w, const QColor &color);
// A label in bold "MS Sans Serif" of 11 pixels at x, y, sized to its text.
QLabel *EtiquetaNegrita(QWidget *parent, const QString &text, int x, int y);
// Moves the window so that it stands at the centre of the primary screen.
void CentraEnPantalla(QWidget *w);
