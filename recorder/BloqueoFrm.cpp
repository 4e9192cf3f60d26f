// The lock window.
#include "BloqueoFrm.h"

#include "CoolPanel.h"
#include "DialogosRecorder.h"
#include "MainFrm.h"
#include "VmkDialogs.h"
#include "segVmk.h"
#include "vmkUtilsGui.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

namespace
{

// Shows a borderless, application-modal notice with one button, and keeps it open until the
// password matches or the program itself ends the lock. The button's handler asks for the password
// and compares digests; Termina is the second way out, for shutdown. Both set m_desbloqueado
// before they close the window, and closeEvent obeys that flag. Since reject() is overridden to do
// nothing, code that has to end the dialog must call accept() or done().
constexpr int kWidth = 324;
constexpr int kHeight = 105;

// The button's picture: a closed padlock.
QPixmap Candado()
{
    QPixmap pm(28, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor navy = TColorToQColor(clNavy);
    p.setPen(QPen(navy, 3));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, so 180 * 16 is the upper half of the
    // ellipse. Its ends lie at y = 12, where the two short lines take over down to 15, just inside
    // the body that starts at 14.
    p.drawArc(QRectF(6, 2, 16, 20), 0, 180 * 16);
    p.drawLine(QPointF(6, 12), QPointF(6, 15));
    p.drawLine(QPointF(22, 12), QPointF(22, 15));
    p.setPen(Qt::NoPen);
    p.setBrush(navy);
    p.drawRoundedRect(QRectF(2, 14, 24, 17), 3, 3);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(11.5, 18, 5, 5));
    p.drawRect(QRectF(13, 22, 2, 5));
    return pm;
}

} // namespace

TfrmBloqueo::TfrmBloqueo(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("frmBloqueo"));
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setWindowModality(Qt::ApplicationModal);
    setFixedSize(kWidth, kHeight);

    CoolPanel1 = new TCoolPanel(this);
    CoolPanel1->setObjectName(QStringLiteral("CoolPanel1"));
    CoolPanel1->SetPanelStyle(psLowered);
    CoolPanel1->SetColor(clWhite);
    CoolPanel1->SetBackgroundColor(11178878);
    CoolPanel1->SetBorderColor(clGray);
    CoolPanel1->SetBorderArc(20);
    CoolPanel1->SetRoundedCorners(kAllCorners);
    CoolPanel1->SetDrawnSides(kAllSides);
    CoolPanel1->SetDefaultBackgroundColor(true);
    CoolPanel1->setGeometry(0, 0, kWidth, kHeight);

    Label1 = new QLabel(QStringLiteral("El sistema se encuentra bloqueado"), CoolPanel1);
    Label1->setObjectName(QStringLiteral("Label1"));
    QFont lf(QStringLiteral("MS Sans Serif"));
    lf.setPixelSize(16);
    lf.setBold(true);
    // Where the designed face is missing, the stand-in can run wider: shrink it to the box.
    while (lf.pixelSize() > 9 && QFontMetrics(lf).horizontalAdvance(Label1->text()) > 289)
        lf.setPixelSize(lf.pixelSize() - 1);
    Label1->setFont(lf);
    Label1->setAlignment(Qt::AlignCenter);
    Label1->setGeometry(16, 16, 289, 20);

    btnDesbloquear =
        new QPushButton(QIcon(Candado()), QStringLiteral("Oprima para desbloquear"), CoolPanel1);
    btnDesbloquear->setObjectName(QStringLiteral("btnDesbloquear"));
    btnDesbloquear->setFlat(true);
    btnDesbloquear->setIconSize(QSize(28, 32));
    QFont bf(QStringLiteral("MS Sans Serif"));
    bf.setPixelSize(13);
    bf.setBold(true);
    btnDesbloquear->setFont(bf);
    QPalette bp = btnDesbloquear->palette();
    bp.setColor(QPalette::ButtonText, TColorToQColor(clNavy));
    btnDesbloquear->setPalette(bp);
    btnDesbloquear->setGeometry(16, 40, 289, 49);
    // With default and auto-default both off, Enter does not press the button; it takes a click or
    // the space bar.
    btnDesbloquear->setDefault(false);
    btnDesbloquear->setAutoDefault(false);
    connect(btnDesbloquear, &QPushButton::clicked, this,
            [this] { GuardSlot([this] { btnDesbloquearClick(); }); });

    CentraEnPantalla(this);
}

void TfrmBloqueo::btnDesbloquearClick()
{
    QString respuesta;
    if (!InputPassword(QStringLiteral("Contraseña"), QStringLiteral("Escriba la contresaña:"),
                       respuesta))
        respuesta.clear();
    // The digests are compared as text, so letter case counts. A mismatch returns without a
    // message and the window stays up for another try.
    if (MD5Hex(respuesta) != PassBloqueo)
        return;
    // Set before accept(), so that a close event that comes with the closing is let through.
    m_desbloqueado = true;
    accept();
}

void TfrmBloqueo::Termina()
{
    // Calls done() directly because reject() does nothing here. Desbloqueado() is true after this
    // too; only the dialog result, Rejected instead of Accepted, tells a shutdown from an unlock.
    m_desbloqueado = true;
    done(QDialog::Rejected);
}

void TfrmBloqueo::reject()
{
    // Only the password leaves the lock.
}

void TfrmBloqueo::closeEvent(QCloseEvent *event)
{
    // QDialog's own handler would go through reject(), which is empty here, so the flag decides
    // instead.
    if (m_desbloqueado)
        event->accept();
    else
        event->ignore();
}
