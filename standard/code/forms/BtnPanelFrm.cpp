// The button-panel dialog with its rounded panel (see BtnPanelFrm.h).
#include "BtnPanelFrm.h"

#include "CoolPanel.h"
#include "VmkColors.h"

#include <QVBoxLayout>

TFrmBtnPanel::TFrmBtnPanel(QWidget *owner) : TFrmBtnPanelBase(owner)
{
    setObjectName(QStringLiteral("FrmBtnPanel"));
    pnlMain = new TCoolPanel(this);
    pnlMain->setObjectName(QStringLiteral("pnlMain"));
    pnlMain->SetPanelStyle(psRised);
    pnlMain->SetColor(clWhite);
    pnlMain->SetBackgroundColor(13816530); // $D2D2D2, the bar's colour
    pnlMain->SetBorderColor(clGray);
    pnlMain->SetBorderArc(20);
    pnlMain->SetRoundedCorners(kAllCorners);
    pnlMain->SetDrawnSides(kAllSides);
    pnlMain->SetDefaultBackgroundColor(true);
    // In place of the stretch that held the client area.
    delete m_Column->takeAt(0);
    m_Column->insertWidget(0, pnlMain, 1);
}
