// The deck's file line (see EtiquetaArchivo.h).
#include "EtiquetaArchivo.h"

#include "LineaArchivo.h"

#include <QPainter>
#include <QStyle>

TEtiquetaArchivo::TEtiquetaArchivo(QWidget *parent) : QLabel(parent) {}

QString TEtiquetaArchivo::TextoMostrado() const
{
    const QFontMetrics fm = fontMetrics();
    return deck::LineaVisible(text(), contentsRect().width(),
                              [&fm](QStringView t) { return fm.horizontalAdvance(t.toString()); });
}

void TEtiquetaArchivo::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), int(alignment()), palette(), isEnabled(),
                          TextoMostrado(), foregroundRole());
}
