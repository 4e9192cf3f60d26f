// The button-panel dialog (see BtnPanelBaseFrm.h).
#include "BtnPanelBaseFrm.h"

#include "BaseVariables.h"
#include "VmkColors.h"
#include "VmkDialogs.h"
#include "vmkDebugUtils.h"
#include "vmkUtilsGui.h"

#include <QEvent>
#include <QFrame>
#include <QMouseEvent>
#include <QVBoxLayout>

namespace
{

constexpr int kAltoBarra = 41;
constexpr TColor kColorBarra = 13816530; // $D2D2D2

} // namespace

TFrmBtnPanelBase::TFrmBtnPanelBase(QWidget *owner) : TFrmBase(owner)
{
    setObjectName(QStringLiteral("FrmBtnPanelBase"));
    setWindowTitle(QStringLiteral("FrmBtnPanelBase"));
    m_Column = new QVBoxLayout(this);
    m_Column->setContentsMargins(0, 0, 0, 0);
    m_Column->setSpacing(0);
    // The stretch is item 0 of the column and takes the height the bar leaves, which keeps the bar
    // at the bottom. TFrmBtnPanel removes this item and puts its panel at the same index.
    m_Column->addStretch(1);

    pnlBotones = new QFrame(this);
    pnlBotones->setObjectName(QStringLiteral("pnlBotones"));
    pnlBotones->setFixedHeight(kAltoBarra);
    pnlBotones->setAutoFillBackground(true);
    QPalette pal = pnlBotones->palette();
    pal.setColor(QPalette::Window, TColorToQColor(kColorBarra));
    pal.setColor(QPalette::Button, TColorToQColor(kColorBarra));
    pnlBotones->setPalette(pal);
    m_Column->addWidget(pnlBotones);

    // During this constructor virtual calls stop at this class, so a descendant's LayoutBar does
    // not run yet. A descendant with buttons on the bar lays them out in its own constructor, as
    // TFrmOKCancel does.
    SetClientSize(688, 466);
    SetFixedBorder(true);
}

void TFrmBtnPanelBase::SetClientSize(int width, int height)
{
    TFrmBase::SetClientSize(width, height);
    // Comes after the resize because a LayoutBar override may read the dialog's new width.
    LayoutBar();
}

// Sees the bar's events through the form's filter on the application (TFrmBase).
bool TFrmBtnPanelBase::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == pnlBotones) {
        if (event->type() == QEvent::MouseButtonDblClick) {
            const QPoint pos = static_cast<QMouseEvent *>(event)->position().toPoint();
            GuardSlot([&] { pnlBotonesDblClick(pos); });
        } else if (event->type() == QEvent::Resize) {
            LayoutBar();
        }
    }
    return TFrmBase::eventFilter(watched, event);
}

void TFrmBtnPanelBase::pnlBotonesDblClick(const QPoint &pos)
{
    // Positions count from 0, so (10, 10) still passes and (11, 0) does not.
    if (pos.x() > 10 || pos.y() > 10)
        return;
    if (IsDebugMode()) {
        OpenDebugTools();
        return;
    }
    QString typed;
    // The typed text is compared only when InputPassword returns true.
    if (InputPassword(QStringLiteral("Insert password"), QStringLiteral("Insert code:"), typed) &&
        MatchesAdminPassword(typed))
        OpenDebugTools();
}
