// The lock window: a small borderless modal window over the main window that only the lock
// password closes. Recording, uploads and alerts go on behind it (its modal loop keeps every
// timer running).
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class TCoolPanel;

class TfrmBloqueo : public QDialog
{
    Q_OBJECT

public:
    explicit TfrmBloqueo(QWidget *owner);

    TCoolPanel *CoolPanel1 = nullptr;
    QLabel *Label1 = nullptr;
    QPushButton *btnDesbloquear = nullptr;

    // Asks for the password; closes the window when its digest matches PassBloqueo exactly.
    // A wrong or cancelled answer does nothing.
    void btnDesbloquearClick();
    bool Desbloqueado() const { return m_desbloqueado; }
    // Ends the lock for the program's own shutdown (a termination signal closes the main
    // window behind it); no user action reaches this.
    void Termina();

    // Esc, the window manager's close and Alt+F4 all end here: refused.
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    bool m_desbloqueado = false;
};
