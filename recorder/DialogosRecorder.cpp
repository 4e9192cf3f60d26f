// Shared building blocks of the recorder's dialogs.
#include "DialogosRecorder.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QWidget>

// Paints, labels and centres the recorder's dialogs through stateless calls that take effect at
// once; the parent given to a label owns it.
void PintaFondo(QWidget *w, const QColor &color)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, color);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

QLabel *EtiquetaNegrita(QWidget *parent, const QString &text, int x, int y)
{
    auto *l = new QLabel(text, parent);
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPixelSize(11);
    f.setBold(true);
    l->setFont(f);
    l->move(x, y);
    l->adjustSize();
    return l;
}

void CentraEnPantalla(QWidget *w)
{
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        // The size read here is the current one, so a window has to be sized before it is centred.
        QRect frame = w->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        w->move(frame.topLeft());
    }
}
