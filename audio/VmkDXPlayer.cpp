// The player component's module: plug-in loading at start, library release at the end.
#include "VmkDXPlayer.h"

#include "AudioLayer.h"
#include "vmkDebugUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// On Linux the library's plug-ins are shared objects; the mask keeps the library's own prefix.
const QString kPluginMask = QStringLiteral("bass*.so");
const char *const kDevFolderVariable = "QV_AUDIO_PLUGIN_DEV_DIR";

QString withSlash(const QString &folder)
{
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

QString executableFolder()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Before the application object exists (module start-up), ask the system.
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).path();
}

} // namespace

QString AudioPluginFolder()
{
    if (IsDebugMode()) {
        const QString dev = qEnvironmentVariable(kDevFolderVariable);
        if (!dev.isEmpty())
            return withSlash(dev);
        return withSlash(QDir::homePath() + QStringLiteral("/proyectos/bass dlls"));
    }
    return withSlash(executableFolder());
}

QStringList AudioPluginNames(const QString &Folder)
{
    QDir dir(Folder);
    dir.setNameFilters({kPluginMask}); // matched without regard to letter case
    dir.setFilter(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    dir.setSorting(QDir::Unsorted);
    return dir.entryList();
}

void LoadAudioPlugins()
{
    // Only the names come from the folder: each is offered bare, and the library decides
    // where such a name is found (beside the executable, then the system's library search).
    const QStringList names = AudioPluginNames(AudioPluginFolder());
    for (const QString &name : names)
        BASS_PluginLoad(QFile::encodeName(name).constData(), 0);
}

void FreeAudioLibrary()
{
    BASS_Free();
    BASS_PluginFree(0);
}
