// winvnc as the launcher's child process.
#include "ServidorVNC.h"

#include "LantivoCore.h"
#include "vmkDebugUtils.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace
{

// Keeps at most one winvnc child per object and follows it through QProcess signals. Inicia finds
// the program, prepares a fresh QProcess and starts it; the finished handler treats an end as a
// failure unless Detiene has set m_deteniendo. Detiene asks the same program to end its server
// with -kill, then falls back to signals. Between those calls a running event loop is needed for
// output and an unexpected end to be noticed.
constexpr int kEsperaKillMs = 10000; // "-kill" waits up to 6 s for the keeper itself
constexpr int kEsperaFinMs = 3000;

} // namespace

TServidorVNC::TServidorVNC(const QString &carpeta, QObject *parent)
    : QObject(parent), m_carpeta(carpeta)
{
}

TServidorVNC::~TServidorVNC()
{
    Detiene();
}

bool TServidorVNC::Activo() const
{
    return m_proceso && m_proceso->state() != QProcess::NotRunning;
}

qint64 TServidorVNC::Pid() const
{
    return Activo() ? m_proceso->processId() : 0;
}

QProcessEnvironment TServidorVNC::Entorno(const QString &clave)
{
    QProcessEnvironment entorno = QProcessEnvironment::systemEnvironment();
    entorno.remove(QStringLiteral("WINVNC_RFBAUTH"));
    if (!clave.isEmpty())
        entorno.insert(QStringLiteral("WINVNC_RFBAUTH"), clave);
    return entorno;
}

void TServidorVNC::Registra(QProcess &proceso, bool todo)
{
    auto registra = [](const QByteArray &linea) {
        const QString texto = QString::fromLocal8Bit(linea).trimmed();
        if (!texto.isEmpty())
            Log(texto);
    };
    // An incomplete line stays buffered in the process until a later call finds its end.
    while (proceso.canReadLine())
        registra(proceso.readLine());
    // A last line without its line end, once the program has ended.
    if (todo)
        registra(proceso.readAll());
}

void TServidorVNC::Falla(const QString &razon)
{
    Log(QStringLiteral("Lantivo: el soporte no puede conectarse: ") + razon);
    emit SinConexion(razon);
}

bool TServidorVNC::Inicia(const QStringList &parametros)
{
    if (Activo())
        return true;
    m_programa = lantivo::BuscaServidorVNC(m_carpeta);
    if (m_programa.isEmpty()) {
        Falla(QStringLiteral("no se encontró %1 junto al programa ni en PATH")
                  .arg(QLatin1String(lantivo::kServidorVNC)));
        return false;
    }
    QString clave, razon;
    if (!lantivo::ArchivoClaveVNC(m_carpeta, clave, razon)) {
        Falla(razon);
        return false;
    }
    delete m_proceso;
    m_proceso = new QProcess(this);
    m_proceso->setProcessChannelMode(QProcess::MergedChannels);
    m_proceso->setProcessEnvironment(Entorno(clave));
    const pid_t lanzador = ::getpid();
    m_proceso->setChildProcessModifier([lanzador] {
        // Runs in the child between fork and exec: async-signal-safe calls only.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != lanzador)
            ::_exit(1);
    });
    connect(m_proceso, &QProcess::readyRead, this, [this] { Registra(*m_proceso, false); });
    connect(m_proceso, &QProcess::finished, this, [this](int codigo, QProcess::ExitStatus estado) {
        Registra(*m_proceso, true);
        if (m_deteniendo)
            return;
        Falla(estado == QProcess::CrashExit
                  ? QStringLiteral("%1 terminó por una señal").arg(m_programa)
                  : QStringLiteral("%1 terminó con el código %2").arg(m_programa).arg(codigo));
    });
    m_deteniendo = false;
    m_proceso->start(m_programa, parametros);
    if (!m_proceso->waitForStarted()) {
        Falla(
            QStringLiteral("no se pudo iniciar %1: %2").arg(m_programa, m_proceso->errorString()));
        return false;
    }
    Log(QStringLiteral("Lantivo: servidor VNC iniciado: %1 (pid %2)")
            .arg(m_programa)
            .arg(m_proceso->processId()));
    return true;
}

void TServidorVNC::Detiene()
{
    if (!Activo())
        return;
    m_deteniendo = true;
    QProcess fin;
    fin.setProcessChannelMode(QProcess::MergedChannels);
    fin.setProcessEnvironment(Entorno(QString()));
    fin.start(m_programa, lantivo::ParametrosFinVNC());
    if (!fin.waitForFinished(kEsperaKillMs))
        Log(QStringLiteral("Lantivo: %1 -kill no terminó a tiempo").arg(m_programa));
    Registra(fin, true);
    if (!m_proceso->waitForFinished(kEsperaFinMs)) {
        Log(QStringLiteral("Lantivo: el servidor VNC sigue activo; se le termina"));
        m_proceso->terminate();
        if (!m_proceso->waitForFinished(kEsperaFinMs)) {
            m_proceso->kill();
            m_proceso->waitForFinished(kEsperaFinMs);
        }
    }
    Registra(*m_proceso, true);
    Log(QStringLiteral("Lantivo: servidor VNC detenido"));
}
