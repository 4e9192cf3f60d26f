// The remote-support launcher's window: the maker's logo, the support telephone and the support
// ID. Opening it starts the VNC server towards the repeater under that ID; closing it ends it.
#pragma once

#include "LantivoCore.h"

#include <QString>
#include <QWidget>

class QLabel;
class TServidorVNC;

class TfrmLantivo : public QWidget
{
    Q_OBJECT

public:
    // `carpeta`: the launcher's folder (winvnc and its password file); `archivoIni`: the
    // settings file.
    TfrmLantivo(const QString &carpeta, const QString &archivoIni, QWidget *parent = nullptr);
    ~TfrmLantivo() override;

    // Draws the support ID, shows it and starts the VNC server.
    void FormCreate();
    // Ends the VNC server.
    void FormClose();

    TServidorVNC *ServidorVNC() const { return m_vnc; }

    QLabel *Image1 = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Label3 = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *lblIDSoporte = nullptr;

    // What lblIDSoporte shows in place of the ID when support cannot connect.
    static constexpr char kTextoSinConexion[] = "El soporte no puede conectarse a este equipo.";

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void MuestraSinConexion();

    QString m_archivoIni;
    TServidorVNC *m_vnc = nullptr;
    bool m_cerrado = false;
};

extern TfrmLantivo *frmLantivo;
