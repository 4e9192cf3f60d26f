// The alert settings dialog: the SMTP server and port, the recipients, the threshold in
// megabytes and the alerts switch, with a button that sends a test mail. "Aceptar" writes the
// five keys to the program settings file; "Cancelar" and the close box write nothing. The
// main window reads the file again after the dialog, whichever way it was left.
#pragma once

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QSpinBox;
class TEnvioCorreo;

class TfrmConfigAvisos : public QDialog
{
    Q_OBJECT

public:
    explicit TfrmConfigAvisos(QWidget *parent = nullptr);
    ~TfrmConfigAvisos() override;

    QLineEdit *edServer = nullptr;
    QLineEdit *edMail = nullptr;
    QSpinBox *edLimiteMB = nullptr;
    QPushButton *btnMensajePrueba = nullptr;
    QSpinBox *edPuerto = nullptr;
    QCheckBox *chkActivar = nullptr;
    QPushButton *btnAceptar = nullptr;
    QPushButton *btnCancelar = nullptr;

    // Sender of the test mail, handed over by the main window.
    QString Remitente;
    // The program settings file the dialog writes.
    QString ArchivoINI;
    // The test mail's time-out (tests shorten it).
    long TimeoutCorreoMs = 60000;

    // Writes MAIL, SMTPServer, SMTPPuerto, LIMITEMB and ACTIVO, then closes the dialog.
    // Throws EIniFileException when the file cannot be written.
    void btnAceptarClick();
    void btnCancelarClick();
    // Sends the test mail with the values shown, off the main thread; the outcome is shown in
    // a box when the server has answered. The button rests meanwhile.
    void btnMensajePruebaClick();
    // True while a test mail is on its way.
    bool EnviandoPrueba() const;

private:
    void PruebaTerminada(bool ok, const QString &error);

    TEnvioCorreo *m_envio = nullptr;
};
