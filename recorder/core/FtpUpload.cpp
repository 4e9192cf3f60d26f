// The upload run on its worker thread.
#include "FtpUpload.h"
#include "VmkFileNames.h"

#include "FtpClient.h"
#include "FtpQueue.h"
#include "vmkDebugUtils.h"

namespace
{

void LogFTP(const QString &text)
{
    Log(text, 0, true, false);
}

QString Texto(const std::string &s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

std::string Bytes(const QString &s)
{
    return s.toUtf8().toStdString();
}

// A local path, or a remote name or folder made of it: the bytes the local file's name holds.
std::string Ruta(const QString &s)
{
    return NombreABytes(s).toStdString();
}

QString TipoYMensaje(const std::exception &e)
{
    return ExceptionClassName(e) + QStringLiteral(": ") + QString::fromUtf8(e.what());
}

} // namespace

QString NombreArchivoFTP(const QString &localPath)
{
    return localPath.mid(localPath.lastIndexOf(QLatin1Char('/')) + 1);
}

QString EstacionArchivoFTP(const QString &fileName)
{
    const qsizetype bar = fileName.indexOf(QLatin1Char('_'));
    return bar < 0 ? QString() : fileName.left(bar);
}

QString DirectorioFTP(const QString &ruta, const QString &localPath)
{
    return ruta + EstacionArchivoFTP(NombreArchivoFTP(localPath));
}

QString NombreTemporalFTP(const QString &fileName)
{
    return QLatin1Char('.') + fileName + QStringLiteral(".subiendo");
}

bool ExisteDirectorioFTP(const QString &Dir, TFtpClient &FTP)
{
    // Changing into the folder answers the question for an empty folder too, and costs no
    // data connection.
    try {
        FTP.ChangeDir(Ruta(Dir));
        return true;
    } catch (const EFtpReplyError &) {
        return false;
    }
}

TFtpUploader::TFtpUploader(QObject *parent) : QObject(parent) {}

TFtpUploader::~TFtpUploader()
{
    Cancel();
    Wait();
}

bool TFtpUploader::Start(const TFtpUploadSettings &settings, const QStringList &items)
{
    if (m_running.load() || items.isEmpty())
        return false;
    Wait(); // the previous worker has ended its run; let it go
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_pending.clear();
        for (const QString &path : items)
            m_pending.push_back({m_nextSerial++, path});
    }
    m_cancel.store(false);
    m_running.store(true);
    m_thread = std::thread([this, settings] { Run(settings); });
    return true;
}

void TFtpUploader::Append(const QString &path)
{
    if (!m_running.load())
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_pending.push_back({m_nextSerial++, path});
}

void TFtpUploader::Clear()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_pending.clear();
    ++m_generation;
}

quint64 TFtpUploader::Generation() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_generation;
}

void TFtpUploader::Cancel()
{
    m_cancel.store(true);
}

void TFtpUploader::Wait()
{
    if (m_thread.joinable())
        m_thread.join();
}

void TFtpUploader::PopHead(quint64 serial)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_pending.empty() && m_pending.front().serial == serial)
        m_pending.pop_front();
}

void TFtpUploader::Run(TFtpUploadSettings settings)
{
    TFtpClient ftp;
    ftp.SetCancelFlag(&m_cancel);
    ftp.OnStatus = [this](const std::string &text) {
        LogFTP(QStringLiteral("FTP - Status: ") + Texto(text));
        emit Status(Texto(text));
    };
    ftp.OnWorkBegin = [this](int64_t expected) { emit WorkBegin(qint64(expected)); };
    ftp.OnWork = [this](int64_t count) { emit Work(qint64(count)); };
    ftp.OnWorkEnd = [this] { emit WorkEnd(); };

    TFtpConnectSettings connect;
    connect.Host = Bytes(settings.Server);
    connect.Port = settings.Puerto;
    connect.Username = Bytes(settings.Usuario);
    connect.Password = Bytes(settings.Pass);
    connect.ConnectTimeoutMs = settings.ConnectTimeoutMs;
    connect.ResponseTimeoutMs = settings.ResponseTimeoutMs;
    connect.StallTimeoutMs = settings.StallTimeoutMs;

    bool connected = false;
    try {
        ftp.Connect(connect);
        connected = true;
        LogFTP(QStringLiteral("FTP - Conectado a ") + settings.Usuario + QLatin1Char('@') +
               settings.Server);
    } catch (const std::exception &e) {
        LogFTP(QStringLiteral("FTP - Error al conectarse: ") + TipoYMensaje(e));
        emit Failed(QString::fromUtf8(e.what()));
    }

    while (connected) {
        Entry entry;
        quint64 generation;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_pending.empty())
                break;
            entry = m_pending.front();
            generation = m_generation;
        }
        const QString &path = entry.path;
        if (!TFtpQueue::IsLocalFile(path)) {
            // Nothing to send, and nothing on the server to touch for it.
            LogFTP(QStringLiteral("FTP - Archivo local no encontrado, se quita de la cola: ") +
                   path);
            PopHead(entry.serial);
            emit Dropped(path, generation);
            continue;
        }
        const QString nombre = NombreArchivoFTP(path);
        const QString temporal = NombreTemporalFTP(nombre);
        const QString dir = DirectorioFTP(settings.Ruta, path);
        try {
            if (!ExisteDirectorioFTP(dir, ftp)) {
                try {
                    ftp.MakeDir(Ruta(dir));
                } catch (const EFtpError &e) {
                    LogFTP(QStringLiteral("FTP - Error al crear directorio: ") + TipoYMensaje(e));
                    emit Failed(QString::fromUtf8(e.what()));
                    break;
                }
                LogFTP(QStringLiteral("FTP - Directorio creado: ") + dir);
                ftp.ChangeDir(Ruta(dir));
            }
            // (An existing folder's test has left the client in it.) The file goes under its
            // temporary name, which replaces whatever a cut run left under it, and takes its
            // own name once the server holds every byte: the folder never shows part of a
            // recording under the recording's name, and an earlier copy stays whole until the
            // new one replaces it.
            bool existia = ftp.Size(Ruta(nombre)) >= 0;
            ftp.Put(Ruta(path), Ruta(temporal));
            try {
                ftp.Rename(Ruta(temporal), Ruta(nombre));
            } catch (const EFtpReplyError &) {
                // A server that will not rename over an existing file: that file goes first.
                if (!existia)
                    throw;
                ftp.Delete(Ruta(nombre));
                LogFTP(QStringLiteral("FTP - Archivo remoto borrado: ") + dir + QLatin1Char('/') +
                       nombre);
                ftp.Rename(Ruta(temporal), Ruta(nombre));
                existia = false;
            }
            if (existia)
                LogFTP(QStringLiteral("FTP - Archivo remoto reemplazado: ") + dir +
                       QLatin1Char('/') + nombre);
        } catch (const std::exception &e) {
            LogFTP(QStringLiteral("FTP - Error al mandar archivo ") + path + QStringLiteral(": ") +
                   TipoYMensaje(e));
            emit Failed(QString::fromUtf8(e.what()));
            break;
        }
        LogFTP(QStringLiteral("FTP - Archivo enviado: ") + path + QStringLiteral(" -> ") + dir +
               QLatin1Char('/') + nombre);
        PopHead(entry.serial);
        emit Sent(path, generation);
    }

    ftp.Disconnect();
    m_running.store(false);
    emit Finished();
}
