// The disk-space alert's measure, texts and mail worker.
#include "AvisoDisco.h"

#include "SmtpClient.h"
#include "vmkUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sys/statvfs.h>

// Measures the free room on the recording roots, words the alert and test mails, and sends a mail
// from a worker thread. EspacioLibre feeds MenorEspacioLibre, whose bytes MegabytesDe turns into
// the number TextoAvisoDisco prints. Envia sets m_busy and only a call queued to the owner's
// thread clears it, so that thread needs a running event loop before a second send is accepted.
// m_cancel lets the destructor cut a send short.
const char *const kAsuntoAviso = "Mensaje de Vormak Quorvane.";

qint64 EspacioLibre(const QString &ruta, const TStatFS &stat)
{
    if (ruta.isEmpty())
        return -1;
    // The nearest folder that exists, walking up from the path itself.
    QString dir = QDir::cleanPath(QFileInfo(ruta).absoluteFilePath());
    // The root folder is its own parent, so reaching it without finding a folder ends the walk
    // with -1 instead of looping.
    while (!QFileInfo(dir).isDir()) {
        const QString up = QFileInfo(dir).path();
        if (up == dir)
            return -1;
        dir = up;
    }
    struct statvfs st = {};
    const QByteArray path = QFile::encodeName(dir);
    const int rc = stat ? stat(path, &st) : ::statvfs(path.constData(), &st);
    if (rc != 0)
        return -1;
    // Counts blocks open to ordinary users, in f_frsize units, or f_bsize where that is 0: 262144
    // blocks of 4096 bytes give 1073741824. Widening before the product avoids a 32-bit overflow.
    return qint64(st.f_bavail) * qint64(st.f_frsize ? st.f_frsize : st.f_bsize);
}

std::optional<qint64> MenorEspacioLibre(const QStringList &rutas, const TStatFS &stat)
{
    std::optional<qint64> menor;
    for (const QString &ruta : rutas) {
        if (ruta.isEmpty())
            continue;
        const qint64 libre = EspacioLibre(ruta, stat);
        // A failed measure, -1, is below any real figure, so one unreadable root decides the
        // result.
        if (!menor || libre < *menor)
            menor = libre;
    }
    return menor;
}

qint64 MegabytesDe(qint64 bytes)
{
    return bytes / 1024 / 1024;
}

QStringList TextoAvisoDisco(qint64 mbLibres, const QDateTime &cuando)
{
    return {QStringLiteral("Este es un mensaje automático generado por Vormak Quorvane."),
            QString(),
            QStringLiteral("El disco duro está por llenarse, solo quedan ") +
                QString::number(mbLibres) + QStringLiteral(" megabytes libres."),
            QString(), QStringLiteral("Fecha y hora del mensaje: ") + DateTimeToStr(cuando)};
}

QStringList TextoMensajePrueba(const QDateTime &cuando)
{
    return {QStringLiteral("Este es un mensaje de prueba generado por Vormak Quorvane."), QString(),
            QStringLiteral("Fecha y hora del mensaje: ") + DateTimeToStr(cuando)};
}

TEnvioCorreo::TEnvioCorreo(QObject *parent) : QObject(parent) {}

TEnvioCorreo::~TEnvioCorreo()
{
    m_cancel.store(true);
    // The worker uses this object's members, so they must outlive it.
    if (m_thread.joinable())
        m_thread.join();
}

bool TEnvioCorreo::Envia(const TCorreoAviso &correo)
{
    if (m_busy.load())
        return false;
    // Assigning to a thread that is still joinable would terminate the program.
    if (m_thread.joinable())
        m_thread.join(); // the last send has ended
    m_busy.store(true);
    m_cancel.store(false);
    // The mail is captured by copy, so the caller may change or drop its own at once.
    m_thread = std::thread([this, correo] {
        // Runs on the mail worker.
        bool ok = true;
        QString error;
        try {
            TSmtpSettings s;
            s.Host = correo.Servidor.toStdString();
            s.Port = correo.Puerto;
            s.TimeoutMs = correo.TimeoutMs;
            // Connecting gets at most 20 s of the limit: 60000 gives 20000, while 5000 stays 5000.
            s.ConnectTimeoutMs = std::min(correo.TimeoutMs, 20000L);
            TMailMessage m;
            m.From = correo.Remitente.toStdString();
            m.Recipients = SplitAddresses(correo.Destinos.toStdString());
            m.Subject = correo.Asunto.toStdString();
            for (const QString &line : correo.Texto)
                m.BodyLines.push_back(line.toStdString());
            SendMail(s, m, &m_cancel);
        } catch (const std::exception &e) {
            ok = false;
            error = QString::fromUtf8(e.what());
        }
        // The send ends on the owner's thread, as its result is handed over: until then a
        // second send is refused, so a result never arrives while another send runs.
        QMetaObject::invokeMethod(
            this,
            [this, ok, error] {
                // Cleared before the signal, so a slot called directly by it can start the next
                // send.
                m_busy.store(false);
                emit Terminado(ok, error);
            },
            Qt::QueuedConnection);
    });
    return true;
}
