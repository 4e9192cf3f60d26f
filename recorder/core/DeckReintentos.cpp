// When a recording deck tries again (see DeckReintentos.h).
#include "DeckReintentos.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

namespace deck
{

int IntervaloReintento(int fallas)
{
    constexpr int kPrimero = 1000;
    constexpr int kMaximo = 60000;
    int ms = kPrimero;
    for (int i = 1; i < fallas && ms < kMaximo; ++i)
        ms *= 2;
    return std::min(ms, kMaximo);
}

int IntervaloStream(qint64 msDesdeLaPrimera)
{
    return msDesdeLaPrimera < kStreamRapidoMs ? kIntervaloStreamRapido : kIntervaloStreamLento;
}

int IntervaloTick(bool grabando, int intervaloFalla)
{
    if (grabando)
        return kIntervaloHorario;
    return intervaloFalla > 0 ? intervaloFalla : kIntervaloDispositivo;
}

int Reintentos::FallaLocal()
{
    return IntervaloReintento(++m_FallasLocales);
}

int Reintentos::FallaStream(qint64 ahoraMs)
{
    if (m_PrimeraFallaStream < 0 || ahoraMs < m_PrimeraFallaStream)
        m_PrimeraFallaStream = ahoraMs;
    return IntervaloStream(ahoraMs - m_PrimeraFallaStream);
}

void Reintentos::Funciona()
{
    m_FallasLocales = 0;
    m_PrimeraFallaStream = -1;
}

EstadoDisco MideDisco(const QString &folder)
{
    EstadoDisco e;
    QString path = QDir::cleanPath(folder);
    e.existe = QFileInfo(path).isDir();
    // Up from the folder to what is there.
    for (;;) {
        const QFileInfo info(path);
        if (info.exists() && info.isDir())
            break;
        if (info.exists())
            e.bloqueado = true; // a file in the way: nothing under it can be made
        const QString up = info.path();
        if (up == path || up.isEmpty())
            return e;
        path = up;
    }
    e.ancestro = path;
    const QByteArray name = QFile::encodeName(path);
    struct stat st {
    };
    if (::stat(name.constData(), &st) == 0)
        e.dispositivo = quint64(st.st_dev);
    struct statvfs vfs {
    };
    if (::statvfs(name.constData(), &vfs) == 0) {
        e.soloLectura = (vfs.f_flag & ST_RDONLY) != 0;
        // What the write test may take: root writes into the blocks kept for it too.
        const unsigned long bloques = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
        e.libres = qint64(bloques) * qint64(vfs.f_frsize);
    }
    return e;
}

bool HayLugar(Escritura causa, const EstadoDisco &antes, const EstadoDisco &ahora)
{
    if (causa == Escritura::Posible)
        return false;
    // The folder or what it sits on changed: a disk mounted, a folder made, a file that stood
    // in the way removed, a file system made writable again.
    if (ahora.dispositivo != antes.dispositivo || ahora.ancestro.size() > antes.ancestro.size() ||
        (antes.bloqueado && !ahora.bloqueado) || (!antes.existe && ahora.existe) ||
        (antes.soloLectura && !ahora.soloLectura))
        return true;
    if (causa != Escritura::DiscoLleno || ahora.libres < kEspacioMinimo)
        return false;
    // Room that was not there: below what a try needs before, or that much more now.
    return antes.libres < kEspacioMinimo || ahora.libres >= antes.libres + kEspacioMinimo;
}

} // namespace deck
