// The button-panel dialog whose area above the bar is a raised rounded panel.
#pragma once

#include "BtnPanelBaseFrm.h"

class TCoolPanel;

class TFrmBtnPanel : public TFrmBtnPanelBase
{
    Q_OBJECT

public:
    explicit TFrmBtnPanel(QWidget *owner = nullptr);

    // Fills the dialog above the bar; the dialog's controls lie on it.
    TCoolPanel *pnlMain = nullptr;
};
