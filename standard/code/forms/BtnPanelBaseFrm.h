// The button-panel dialog: a fixed-size dialog with a button bar at the bottom whose top-left
// corner opens the developer tools on a double click.
#pragma once

#include "BaseFrm.h"

class QFrame;
class QVBoxLayout;

class TFrmBtnPanelBase : public TFrmBase
{
    Q_OBJECT

public:
    explicit TFrmBtnPanelBase(QWidget *owner = nullptr);

    // The bar, 41 pixels high, along the bottom.
    QFrame *pnlBotones = nullptr;

    // A double click on the bar at `pos` (the bar's coordinates): within its 11 x 11 top-left
    // pixels it opens the developer tools, in debug mode at once, otherwise after the
    // administrator password.
    void pnlBotonesDblClick(const QPoint &pos);

    void SetClientSize(int width, int height) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Lays out the controls anchored to the bar's right edge; called when the bar changes size.
    virtual void LayoutBar() {}
    // The dialog's column: the client area above the bar (index 0) and the bar.
    QVBoxLayout *m_Column = nullptr;
};
