// The OK/Cancel dialog (see OkCancelFrm.h).
#include "OkCancelFrm.h"

#include "VmkColors.h"
#include "VmkDialogs.h"
#include "VmkStrings.h"

#include <QAction>
#include <QFrame>
#include <QPainter>
#include <QPushButton>

namespace
{

// The image list: a green tick, a red cross and a disk.
QIcon Picture(int which)
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // 0 gives the tick and 1 the cross; any other number gives the disk.
    if (which == 0) {
        p.setPen(QPen(QColor(0, 140, 0), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
    } else if (which == 1) {
        p.setPen(QPen(QColor(200, 0, 0), 2.5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(4, 4), QPointF(12, 12));
        p.drawLine(QPointF(12, 4), QPointF(4, 12));
    } else {
        p.setPen(QColor(0, 0, 120));
        p.setBrush(QColor(40, 70, 170));
        p.drawRect(QRectF(2.5, 2.5, 11, 11));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(5, 3, 6, 4));
    }
    return QIcon(pm);
}

QPushButton *BotonBarra(QWidget *bar, const char *name)
{
    auto *b = new QPushButton(bar);
    b->setObjectName(QLatin1String(name));
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPointSize(8);
    f.setBold(true);
    b->setFont(f);
    QPalette pal = b->palette();
    pal.setColor(QPalette::Button, TColorToQColor(13816530));
    b->setPalette(pal);
    b->setAutoDefault(false);
    // Only the size is settled here. LayoutBar computes the position from this width, so it must
    // run after the buttons are made.
    b->resize(81, 28);
    return b;
}

} // namespace

void FormatErrorList(const QStringList &Errors, QString &Text)
{
    Text = JoinMessageLines(Errors);
}

TFrmOKCancel::TFrmOKCancel(QWidget *owner) : TFrmBtnPanel(owner)
{
    setObjectName(QStringLiteral("FrmOKCancel"));
    setWindowTitle(QStringLiteral("FrmOKCancel"));
    // No system menu, minimise, maximise or close box.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    ilOkCancel = {Picture(0), Picture(1), Picture(2)};

    actOK = new QAction(ilOkCancel[0], QStringLiteral("&Aceptar"), this);
    actOK->setObjectName(QStringLiteral("actOK"));
    actCancel = new QAction(ilOkCancel[1], QStringLiteral("&Cancelar"), this);
    actCancel->setObjectName(QStringLiteral("actCancel"));
    connect(actOK, &QAction::triggered, this, [this] { GuardSlot([this] { actOKExecute(); }); });
    connect(actCancel, &QAction::triggered, this,
            [this] { GuardSlot([this] { actCancelExecute(); }); });

    btnAceptar = BotonBarra(pnlBotones, "btnAceptar");
    btnCancelar = BotonBarra(pnlBotones, "btnCancelar");
    // Text and icon are copied once now; afterwards the changed signal carries over only text and
    // enabled state. Code that alters the icon of an action later has to set it on the button as
    // well.
    for (auto [button, action] :
         {std::pair{btnAceptar, actOK}, std::pair{btnCancelar, actCancel}}) {
        button->setText(action->text());
        button->setIcon(action->icon());
        connect(action, &QAction::changed, button, [button, action] {
            button->setText(action->text());
            button->setEnabled(action->isEnabled());
        });
        // A click goes through the action, so the button and a direct trigger of the action reach
        // the same guarded handler.
        connect(button, &QPushButton::clicked, action, &QAction::trigger);
    }
    // Both buttons must exist by now: at this stage of construction SetClientSize already reaches
    // this class's LayoutBar, which moves them.
    SetClientSize(680, 458);
    LayoutBar();
}

void TFrmOKCancel::FormCreate()
{
    TFrmBtnPanel::FormCreate();
    // FormCreate runs after the most derived constructor, so captions or a CancelOnInvalid set in
    // a descendant's constructor are overwritten here. Descendants set them in their own
    // FormCreate, after the inherited call.
    actOK->setText(QStringLiteral("&Aceptar"));
    actCancel->setText(QStringLiteral("&Cancelar"));
    CancelOnInvalid = false;
}

void TFrmOKCancel::LayoutBar()
{
    // The bar spans the dialog's width (also before the dialog's layout has placed it).
    const int w = width();
    // At a width of 680, OK starts at 680 - 98 - 81 = 501 and Cancel at 680 - 11 - 81 = 588, which
    // leaves 6 pixels between them.
    btnAceptar->move(w - m_AceptarMargen - btnAceptar->width(), 6);
    btnCancelar->move(w - m_CancelarMargen - btnCancelar->width(), 6);
}

QString TFrmOKCancel::GetErrorHeading() const
{
    return QStringLiteral("No es posible aceptar por las siguientes causas:");
}

void TFrmOKCancel::actOKExecute()
{
    bool canClose = true;
    QStringList errors;
    // AcceptData runs only after a successful check. canClose starts as true, so an override that
    // leaves it alone closes the dialog with mrOk.
    if (ValidateData(errors)) {
        AcceptData(canClose);
        if (canClose)
            done(mrOk);
        return;
    }
    // The collected reasons are dropped on this path. CancelData still has its say and can keep
    // the dialog open.
    if (CancelOnInvalid) {
        actCancelExecute();
        return;
    }
    // A check that fails without adding a reason keeps the dialog open and shows no message.
    if (!errors.isEmpty()) {
        QString text;
        FormatErrorList(errors, text);
        MessageDlg(GetErrorHeading() + QStringLiteral("\r\n\r\n") + text, mtError, mbOK);
    }
}

void TFrmOKCancel::actCancelExecute()
{
    bool canClose = true;
    CancelData(canClose);
    if (canClose)
        done(mrCancel);
}

// The inherited reject is not called, so with the button hidden or disabled the request is dropped
// and the dialog stays open. Otherwise the action leads to actCancelExecute, where CancelData can
// still refuse.
void TFrmOKCancel::reject()
{
    // Esc presses the cancel button only while it can be used.
    if (!btnCancelar->isHidden() && btnCancelar->isEnabled())
        actCancel->trigger();
}
