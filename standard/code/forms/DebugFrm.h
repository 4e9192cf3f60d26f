// The developer tools' menu, opened for a base form by Ctrl+Shift+Alt+D and by the button
// panel's corner: the query browser on the form's connected connections, the dataset viewer on
// the form, a reset of the form's stored grid layouts, and switching debug mode. Outside debug
// mode the window first warns that the tools are for the maker's developers only.
#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>

class QFrame;
class QPushButton;
class TFrmBase;

// The modal result that asks the form to reset its grid layouts.
constexpr int mrResetGrids = 10;

class TFrmDebug : public QDialog
{
    Q_OBJECT

public:
    explicit TFrmDebug(QWidget *owner = nullptr);

    TFrmBase *Form() const { return m_Form; }
    void SetForm(TFrmBase *Form) { m_Form = Form; }
    // The owner of the default connection, whose datasets the dataset viewer also lists.
    QObject *ConnectionOwner() const { return m_ConnectionOwner; }
    void SetConnectionOwner(QObject *Owner) { m_ConnectionOwner = Owner; }

    QPushButton *btnQueryBrowser = nullptr;
    QPushButton *btnViewDataset = nullptr;
    QPushButton *BtnResetIniGrid = nullptr;
    QPushButton *btnToogleDebug = nullptr;
    QFrame *pnlBotones = nullptr;
    QPushButton *btnCancelar = nullptr;

    void btnQueryBrowserClick();
    void btnViewDatasetClick();
    void BtnResetIniGridClick();
    void btnToogleDebugClick();
    void btnCancelarClick();

    // The warning shown outside debug mode.
    static QString Advertencia();

protected:
    void showEvent(QShowEvent *event) override;
    void reject() override;

private:
    void FormShow();

    QPointer<TFrmBase> m_Form;
    QPointer<QObject> m_ConnectionOwner;
    bool m_Shown = false;
};

// Shows the developer tools modally for Form and returns the window's modal result
// (mrResetGrids asks the form to reset its grid layouts).
int ShowDebugForm(TFrmBase *Form);

// Tests: answers ShowDebugForm instead of the window while set; an empty function restores it.
void SetShowDebugFormForTests(std::function<int(TFrmBase *)> answer);
