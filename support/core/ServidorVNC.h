// The VNC server that the launcher starts when its window opens and ends when it closes:
// winvnc as a child process, found beside the launcher or on PATH and started without a shell.
//
// - winvnc's messages go to the launcher's daily log, one line each, always.
// - A password file "winvnc.passwd" beside the launcher is handed to winvnc (WINVNC_RFBAUTH),
//   which then makes every viewer give that password. An entry of that name that is no
//   readable file (a link to nothing, a folder, a file that cannot be read) keeps winvnc from
//   starting, like a winvnc that cannot be found: only no entry at all means no password.
// - winvnc is started with the death signal set, so that it ends with the launcher however the
//   launcher ends (winvnc also watches its parent itself).
// - A winvnc that cannot be found or started, or that ends while the window is open, is logged
//   and reported by SinConexion: support cannot reach this desktop then.
#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

class TServidorVNC : public QObject
{
    Q_OBJECT

public:
    // `carpeta`: the launcher's folder, searched first for winvnc and its password file.
    explicit TServidorVNC(const QString &carpeta, QObject *parent = nullptr);
    ~TServidorVNC() override;

    // Starts winvnc with the parameters; false, after SinConexion, when it cannot be started.
    bool Inicia(const QStringList &parametros);

    // Ends our winvnc: runs "winvnc -kill" and waits until ours has ended, ending it directly
    // should the kill not do it. Does nothing when ours does not run (another launcher's server
    // is left alone).
    void Detiene();

    bool Activo() const;
    qint64 Pid() const;

signals:
    // The VNC server could not start, or it ended while it should run.
    void SinConexion(const QString &razon);

private:
    // Writes the program's complete lines to the log; `todo` also the rest.
    void Registra(QProcess &proceso, bool todo);
    void Falla(const QString &razon);
    // The environment for winvnc: WINVNC_RFBAUTH names `clave` when it is not empty.
    static QProcessEnvironment Entorno(const QString &clave);

    QString m_carpeta;
    QString m_programa;
    QProcess *m_proceso = nullptr;
    bool m_deteniendo = false;
};
