// Plug-in loading at start and the release at the end: which names are offered, from which
// folder, and that the library then holds exactly what it accepted.
#include "VmkDXPlayer.h"

#include "AudioPlugin.h"
#include "vmkDebugUtils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace
{

void touch(const QString &path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write("x");
}

QStringList loadedNames()
{
    QStringList names;
    for (const auto &p : audiolayer::loadedPlugins())
        names << QString::fromUtf8(p.info->name);
    return names;
}

// Debug mode and the developer-folder variable as a test leaves them.
class PluginFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_debug = IsDebugMode();
        m_dev = qgetenv("QV_AUDIO_PLUGIN_DEV_DIR");
        m_hadDev = qEnvironmentVariableIsSet("QV_AUDIO_PLUGIN_DEV_DIR");
        BASS_PluginFree(0);
    }
    void TearDown() override
    {
        SetDebugMode(m_debug);
        if (m_hadDev)
            qputenv("QV_AUDIO_PLUGIN_DEV_DIR", m_dev);
        else
            qunsetenv("QV_AUDIO_PLUGIN_DEV_DIR");
        FreeAudioLibrary();
    }

private:
    bool m_debug = false;
    bool m_hadDev = false;
    QByteArray m_dev;
};

} // namespace

TEST(AudioPluginNames, OffersOnlyMatchingNamesBare)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char *name : {"bassflac.so", "BASSOPUS.SO", "Bassmix.So", "bass.so", "libbass.so",
                             "bass.so.1", "bassflac.dll", "xbass.so", "bass_aac.so.bak", "bassso"})
        touch(dir.filePath(name));
    ASSERT_TRUE(QDir(dir.path()).mkdir("bassdir.so")); // directories count too
    ASSERT_TRUE(QFile::link(dir.filePath("gone"), dir.filePath("bassgone.so"))); // dangling link

    QStringList names = AudioPluginNames(dir.path());
    names.sort();
    QStringList expected = {"bassflac.so", "BASSOPUS.SO", "Bassmix.So",
                            "bass.so",     "bassdir.so",  "bassgone.so"};
    expected.sort();
    EXPECT_EQ(names, expected);
    for (const QString &n : names)
        EXPECT_FALSE(n.contains('/')) << n.toStdString();

    EXPECT_TRUE(AudioPluginNames(dir.filePath("no such folder")).isEmpty());
}

TEST_F(PluginFolderTest, ListsExecutableFolderOutsideDebugMode)
{
    SetDebugMode(false);
    qputenv("QV_AUDIO_PLUGIN_DEV_DIR", "/somewhere/else");
    EXPECT_EQ(AudioPluginFolder(), QCoreApplication::applicationDirPath() + "/");

    // The test plug-in beside this program is accepted, the one without an entry point is not.
    LoadAudioPlugins();
    EXPECT_TRUE(loadedNames().contains("qvtest"));
    EXPECT_EQ(loadedNames().count("qvtest"), 1);

    FreeAudioLibrary();
    EXPECT_TRUE(audiolayer::loadedPlugins().empty());
}

TEST_F(PluginFolderTest, DebugModeTakesNamesFromDeveloperFolderOnly)
{
    SetDebugMode(true);
    QTemporaryDir dev;
    ASSERT_TRUE(dev.isValid());
    qputenv("QV_AUDIO_PLUGIN_DEV_DIR", dev.path().toUtf8());
    EXPECT_EQ(AudioPluginFolder(), dev.path() + "/");

    // Nothing matches in the developer folder: the executable's folder is not listed at all.
    touch(dev.filePath("notaplugin.so"));
    LoadAudioPlugins();
    EXPECT_TRUE(audiolayer::loadedPlugins().empty());

    // A name found there is offered bare, so the library finds it beside the executable.
    touch(dev.filePath("bassqvtest.so"));
    LoadAudioPlugins();
    EXPECT_EQ(loadedNames(), QStringList{"qvtest"});

    qunsetenv("QV_AUDIO_PLUGIN_DEV_DIR");
    EXPECT_EQ(AudioPluginFolder(), QDir::homePath() + "/proyectos/bass dlls/");
}
