// The disk-space alert's rules, without windows: how much room is left where the decks
// record, when that calls for a mail, the mails' texts, and a mail sent off the main thread.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

struct statvfs;

// The file-system query, replaceable in tests: statvfs(2)'s contract (0 on success).
using TStatFS = std::function<int(const QByteArray &path, struct statvfs *out)>;

// Bytes available to this program's user on the file system that holds `ruta`: the nearest
// folder of the path that exists is measured (a root not created yet is measured where it
// will be). The path is taken as it is: letter case counts. -1 when the query fails or the
// path is empty.
qint64 EspacioLibre(const QString &ruta, const TStatFS &stat = {});

// The smallest free space of the recording roots, each measured once per root listed (empty
// roots, of decks that are not set up, are left out); nullopt when none is left.
std::optional<qint64> MenorEspacioLibre(const QStringList &rutas, const TStatFS &stat = {});

// Bytes to whole megabytes, each division by 1024 cutting toward zero (so -1 gives 0).
qint64 MegabytesDe(qint64 bytes);

// The mails: subject, and the body's lines.
extern const char *const kAsuntoAviso;
QStringList TextoAvisoDisco(qint64 mbLibres, const QDateTime &cuando);
QStringList TextoMensajePrueba(const QDateTime &cuando);

// One mail as the alert and its test send it.
struct TCorreoAviso {
    QString Servidor;
    int Puerto = 25;
    QString Remitente;
    QString Destinos; // separated by "," or ";"
    QString Asunto;
    QStringList Texto;
    long TimeoutMs = 60000;
};

// Sends one mail at a time on a worker thread; the result comes back as a queued signal.
class TEnvioCorreo : public QObject
{
    Q_OBJECT

public:
    explicit TEnvioCorreo(QObject *parent = nullptr);
    // Gives up a send in progress and waits for the worker.
    ~TEnvioCorreo() override;

    bool Ocupado() const { return m_busy.load(); }
    // Starts the send; false (nothing done) while another one goes on.
    bool Envia(const TCorreoAviso &correo);

signals:
    // Emitted on the object's own thread (from its event loop) once the server took the mail
    // (ok) or the send failed (error holds the reason, with the server's reply when there was
    // one). The object is busy until then.
    void Terminado(bool ok, const QString &error);

private:
    std::thread m_thread;
    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_cancel{false};
};
