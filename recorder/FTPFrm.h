// The FTP settings dialog: server, port, user, password (masked), remote base folder and the
// uploads switch. It only holds the fields; the main window fills it, and on "Aceptar" takes
// the values and saves them.
#pragma once

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

class TfrmFTP : public QDialog
{
    Q_OBJECT

public:
    explicit TfrmFTP(QWidget *parent = nullptr);

    QLineEdit *edServer = nullptr;
    QSpinBox *edPort = nullptr;
    QLineEdit *edUsername = nullptr;
    QLineEdit *edPassword = nullptr;
    QLineEdit *edRuta = nullptr;
    QCheckBox *chkActivo = nullptr;
    QPushButton *btnAceptar = nullptr;
    QPushButton *btnCancelar = nullptr;

    void btnAceptarClick();
    void btnCancelarClick();
};
