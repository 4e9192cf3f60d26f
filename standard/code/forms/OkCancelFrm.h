// The OK/Cancel dialog: "&Aceptar" and "&Cancelar" driven by two actions, with overridable
// steps for checking, accepting and cancelling. A failed check lists its reasons in one error
// box. The modal result is mrOk (1) or mrCancel (2).
#pragma once

#include "BtnPanelFrm.h"

#include <QStringList>

class QAction;
class QPushButton;

// The problems as one text (JoinMessageLines).
void FormatErrorList(const QStringList &Errors, QString &Text);

class TFrmOKCancel : public TFrmBtnPanel
{
    Q_OBJECT

public:
    explicit TFrmOKCancel(QWidget *owner = nullptr);

    QPushButton *btnAceptar = nullptr;  // runs actOK
    QPushButton *btnCancelar = nullptr; // runs actCancel; also Esc
    QList<QIcon> ilOkCancel;            // pictures of OK, Cancel and save
    QAction *actOK = nullptr;
    QAction *actCancel = nullptr;
    // A failed check cancels the dialog instead of listing the reasons.
    bool CancelOnInvalid = false;

    void actOKExecute();
    void actCancelExecute();

    // Esc and the window's own closing run the Cancel action.
    void reject() override;

protected:
    void FormCreate() override;
    // Stores the data; CanClose false keeps the dialog open.
    virtual void AcceptData(bool &CanClose) {}
    // Undoes work; CanClose false keeps the dialog open.
    virtual void CancelData(bool &CanClose) {}
    virtual QString GetErrorHeading() const;
    // Adds one line per problem and returns false when the data cannot be accepted.
    virtual bool ValidateData(QStringList &Errors) { return true; }

    void LayoutBar() override;
    // Distances of the buttons' right edges from the bar's right edge.
    int m_AceptarMargen = 98;
    int m_CancelarMargen = 11;
};
