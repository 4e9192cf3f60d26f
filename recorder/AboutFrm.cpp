// The About box: a white panel with the program's emblem and its name and version.
#include "AboutFrm.h"

#include "VmkColors.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace {

// Builds the About box from a fixed-size modal dialog, a white panel that fills it, and two things
// on the panel: the painted emblem and a bold blue label under it. The constructor does all the
// work and ends by centring the window. The emblem keeps no state: each paint computes reel and
// wave from the widget's current size, while the lettering has a fixed pixel size. The label gets
// no text here and is public so that code outside can set it.
constexpr int kWidth = 680;
constexpr int kHeight = 310;

// The emblem: a stylised waveform over a tape reel, drawn rather than shipped as a picture.
class TAboutPicture : public QWidget
{
public:
    explicit TAboutPicture(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = rect().adjusted(10, 10, -10, -10);
        const QColor navy = TColorToQColor(clNavy);
        p.setPen(QPen(navy, 3));
        p.setBrush(Qt::NoBrush);
        const qreal d = std::min(r.height(), r.width() / 3);
        // The reel takes the full height but at most a third of the width, which leaves room for
        // the wave. In the 600 by 200 widget r is 580 by 180, so d = min(180, 193.3) = 180, the
        // reel ends at x = 190 and the wave starts at 206.
        const QRectF reel(r.left(), r.center().y() - d / 2, d, d);
        p.drawEllipse(reel);
        p.drawEllipse(reel.adjusted(d / 3, d / 3, -d / 3, -d / 3));
        QPainterPath wave;
        const qreal x0 = reel.right() + 16;
        const qreal x1 = r.right();
        const qreal mid = r.top() + r.height() * 0.68; // below the name
        wave.moveTo(x0, mid);
        const int steps = 64;
        for (int i = 1; i <= steps; ++i) {
            const qreal x = x0 + (x1 - x0) * i / steps;
            // The envelope is zero at both ends and largest at i = 32, so the wave grows out of
            // the middle line and sinks back into it.
            const qreal env = std::sin(3.14159 * i / steps);
            const qreal y = mid - env * (d / 4) * std::sin(i * 0.9) * ((i % 3) ? 1.0 : 0.55);
            wave.lineTo(x, y);
        }
        p.setPen(QPen(TColorToQColor(0xC08000), 2));
        p.drawPath(wave);
        QFont f(QStringLiteral("MS Sans Serif"));
        f.setPixelSize(36);
        f.setBold(true);
        p.setFont(f);
        p.setPen(navy);
        p.drawText(QRectF(x0, r.top(), x1 - x0, r.height() / 3), Qt::AlignCenter,
                   QStringLiteral("Quorvane"));
    }
};

} // namespace

TfrmAbout::TfrmAbout(QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Acerca de Vormak Quorvane"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setModal(true);
    setFixedSize(kWidth, kHeight);

    auto *panel = new QWidget(this);
    panel->setGeometry(0, 0, kWidth, kHeight);
    QPalette pal = panel->palette();
    pal.setColor(QPalette::Window, Qt::white);
    panel->setPalette(pal);
    panel->setAutoFillBackground(true);

    auto *picture = new TAboutPicture(panel);
    picture->setGeometry(40, 40, kWidth - 80, 200);

    lblVersion = new QLabel(panel);
    lblVersion->setObjectName(QStringLiteral("lblVersion"));
    lblVersion->setAlignment(Qt::AlignCenter);
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPixelSize(13);
    f.setBold(true);
    lblVersion->setFont(f);
    QPalette lp = lblVersion->palette();
    lp.setColor(QPalette::WindowText, Qt::blue);
    lblVersion->setPalette(lp);
    lblVersion->setGeometry((kWidth - 325) / 2, 260, 325, 16);

    // Without a screen the pointer is null and the placement is left to the window system.
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}
