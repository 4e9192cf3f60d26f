// The launcher's window-free rules: the support ID, its settings file and the VNC server's
// command lines, and which password file the VNC server is given.
#include "LantivoCore.h"
#include "SupportTestUtil.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

using namespace lantivo;

// The ID is the draw plus 20000, padded to six digits: 0 gives "020000" and 103456 gives "123456".
// The largest draw, 979998, gives "999998", so 979999 different IDs exist.
TEST(LantivoIDSoporte, DrawsMapOntoSixDigitsFrom020000To999998)
{
    const struct {
        quint32 sorteo;
        const char *id;
    } casos[] = {
        {0, "020000"},
        {1, "020001"},
        {103456, "123456"},
        {979998, "999998"},
    };
    for (const auto &c : casos)
        EXPECT_EQ(IDSoporte(c.sorteo), QLatin1String(c.id)) << c.sorteo;
}

TEST(LantivoIDSoporte, NewIDsAreSixDigitsInRangeAndDifferBetweenStarts)
{
    QSet<QString> vistos;
    for (int i = 0; i < 20000; ++i) {
        const QString id = NuevoIDSoporte();
        // The length needs its own check, because an ID that lost its leading zero, such as
        // "20000", would still convert to a number within the range.
        ASSERT_EQ(id.size(), 6) << id;
        bool ok = false;
        const uint n = id.toUInt(&ok);
        ASSERT_TRUE(ok) << id;
        ASSERT_GE(n, kIDMinimo) << id;
        ASSERT_LE(n, kIDMaximo) << id;
        vistos.insert(id);
    }
    // Two IDs drawn back to back (as by two starts within the same clock tick) differ; among
    // 20000 draws from 979999 values a handful of repeats is expected, not more.
    EXPECT_NE(NuevoIDSoporte(), NuevoIDSoporte());
    // About 200 repeats are expected (20000 squared, divided by twice 979999), so a bound that
    // tolerates almost 1000 doesn't fail by chance, while a generator with far fewer distinct
    // values does.
    EXPECT_GT(vistos.size(), 19000);
}

TEST(LantivoConfig, MissingFileOrKeysGiveTheDefaultsAndTheFileIsReadAsWritten)
{
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("Lantivo.ini"));

    // Read while the file doesn't exist yet. The result is kept because the cases below compare
    // against its telephone number, whose text is not spelled out here.
    const TConfigLantivo defecto = LeeConfigLantivo(ini);
    EXPECT_EQ(defecto.ServidorRepetidor, QStringLiteral("localhost"));
    EXPECT_EQ(defecto.PuertoRepetidor, 5502);
    EXPECT_FALSE(defecto.TelefonoAsistencia.isEmpty());
    EXPECT_FALSE(QFile::exists(ini)) << "reading must not create the settings file";

    // A null telefono means that the default number is expected. A port that is not a number falls
    // back to 5502, and keys under another section are ignored.
    const struct {
        const char *texto;
        const char *servidor;
        int puerto;
        const char *telefono;
    } casos[] = {
        {"[CONFIG]\r\nServidorRepetidor=soporte.example.net\r\nPuertoRepetidor=5901\r\n"
         "TelefonoAsistencia=01 800 555 0100\r\n",
         "soporte.example.net", 5901, "01 800 555 0100"},
        {"[CONFIG]\r\nPuertoRepetidor=5600\r\n", "localhost", 5600, nullptr},
        {"[CONFIG]\r\nPuertoRepetidor=cinco\r\n", "localhost", 5502, nullptr},
        {"[OTRA]\r\nServidorRepetidor=otro\r\n", "localhost", 5502, nullptr},
    };
    for (const auto &c : casos) {
        QFile f(ini);
        // Truncating matters because the cases share one file: a shorter text would otherwise keep
        // the tail of the previous one.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.texto);
        // Closing flushes the text to disk before LeeConfigLantivo opens the file by its name.
        f.close();
        const TConfigLantivo config = LeeConfigLantivo(ini);
        EXPECT_EQ(config.ServidorRepetidor, QLatin1String(c.servidor)) << c.texto;
        EXPECT_EQ(config.PuertoRepetidor, c.puerto) << c.texto;
        EXPECT_EQ(config.TelefonoAsistencia,
                  c.telefono ? QString::fromUtf8(c.telefono) : defecto.TelefonoAsistencia)
            << c.texto;
    }
}

TEST(LantivoParametrosVNC, StartAndKillCommandLines)
{
    const QStringList inicio = ParametrosInicioVNC(QStringLiteral("123456"),
                                                   QStringLiteral("repetidor.example.net"), 5502);
    EXPECT_EQ(inicio.join(QLatin1Char(' ')),
              QStringLiteral("-autoreconnect ID:123456 -connect repetidor.example.net:5502 -run"));
    // Started without a shell: each part is one argument, a host with a blank stays whole.
    EXPECT_EQ(inicio, (QStringList{"-autoreconnect", "ID:123456", "-connect",
                                   "repetidor.example.net:5502", "-run"}));
    // Element 3 is the value that follows -connect, with host and port joined by a colon.
    EXPECT_EQ(ParametrosInicioVNC(QStringLiteral("020000"), QStringLiteral("a b"), 1).at(3),
              QStringLiteral("a b:1"));
    EXPECT_EQ(ParametrosFinVNC(), QStringList{QStringLiteral("-kill")});
}

// Uses one folder with a winvnc that plays the launcher's, one with a winvnc for PATH, and an
// empty one.
TEST(LantivoParametrosVNC, ServerIsFoundBesideTheLauncherBeforePath)
{
    QTemporaryDir junto, enPath, vacia;
    // PATH belongs to the whole process, so it is saved here and put back at the end for the tests
    // that follow.
    const QByteArray pathAnterior = qgetenv("PATH");
    auto programa = [](const QTemporaryDir &dir) {
        const QString ruta = dir.filePath(QStringLiteral("winvnc"));
        QFile f(ruta);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n");
        f.close();
        // The stub must be executable to count as a program when PATH is searched.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return ruta;
    };
    const QString enCarpeta = programa(junto);
    const QString delPath = programa(enPath);
    // PATH is reduced to this single folder, so a winvnc installed on the machine can't influence
    // the result.
    qputenv("PATH", enPath.path().toLocal8Bit());
    // Both copies can be found at this point, and the one beside the launcher must win.
    EXPECT_EQ(BuscaServidorVNC(junto.path()), enCarpeta);
    EXPECT_EQ(BuscaServidorVNC(vacia.path()), delPath);
    // With the stub gone from PATH as well, the search must answer with an empty path.
    qputenv("PATH", vacia.path().toLocal8Bit());
    EXPECT_EQ(BuscaServidorVNC(vacia.path()), QString());
    qputenv("PATH", pathAnterior);
}

// The function's result tells whether the server may start, and archivo whether it gets a password
// file. True with an empty archivo means no password, so an entry that exists but can't be read
// must give false and a reason, or the server would run without the password someone meant to set.
TEST(LantivoClaveVNC, OnlyNoEntryAtAllMeansNoPasswordAndAnythingUnreadableIsRefused)
{
    QTemporaryDir carpeta;
    const QString ruta = carpeta.filePath(QLatin1String(kArchivoClaveVNC));
    // Both start with text in them, so the checks show that the function clears them itself.
    QString archivo = QStringLiteral("x"), razon = QStringLiteral("x");

    EXPECT_TRUE(ArchivoClaveVNC(carpeta.path(), archivo, razon));
    EXPECT_EQ(archivo, QString());
    EXPECT_EQ(razon, QString());

    // None of the eight bytes is zero, so this form of write, which stops at a zero byte, stores
    // all of them.
    const auto escribe = [](const QString &destino) {
        QFile f(destino);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("\x01\x02\x03\x04\x05\x06\x07\x08");
    };
    escribe(ruta);
    EXPECT_TRUE(ArchivoClaveVNC(carpeta.path(), archivo, razon)) << razon;
    EXPECT_EQ(archivo, ruta);
    // A link to a file is that file.
    QFile::remove(ruta);
    escribe(carpeta.filePath("real.passwd"));
    ASSERT_TRUE(QFile::link(carpeta.filePath("real.passwd"), ruta));
    EXPECT_TRUE(ArchivoClaveVNC(carpeta.path(), archivo, razon)) << razon;
    // The path handed back is that of the link, not of the file it points to.
    EXPECT_EQ(archivo, ruta);

    // Each case puts a different entry at ruta; porque is a fragment that the reason must contain.
    const struct {
        const char *caso;
        std::function<void()> prepara;
        const char *porque;
    } casos[] = {
        {"a link to nothing",
         [&] { ASSERT_TRUE(QFile::link(carpeta.filePath("no existe"), ruta)); }, "No such file"},
        {"a link to itself", [&] { ASSERT_TRUE(QFile::link(ruta, ruta)); }, "symbolic links"},
        {"a folder", [&] { ASSERT_TRUE(QDir().mkdir(ruta)); }, "es una carpeta"},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(ruta).constData(), 0600), 0); },
         "no es un archivo"},
        // A file whose reading fails even for root.
        {"a file that cannot be read",
         [&] { ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), ruta)); }, ""},
    };
    for (const auto &c : casos) {
        SCOPED_TRACE(c.caso);
        // This removes a file, a pipe or a link itself, leaving the link's target alone, but not a
        // folder; the rmdir after it handles that one. Whichever call doesn't apply fails without
        // effect, so the next case finds the name free.
        QFile::remove(ruta);
        QDir().rmdir(ruta);
        c.prepara();
        // Filled again for each case, so a refusal that left an old path behind would be noticed.
        archivo = QStringLiteral("x");
        EXPECT_FALSE(ArchivoClaveVNC(carpeta.path(), archivo, razon));
        EXPECT_EQ(archivo, QString());
        EXPECT_TRUE(
            razon.startsWith(QStringLiteral("no se puede leer el archivo de contraseña ") + ruta))
            << razon;
        EXPECT_TRUE(razon.contains(QString::fromUtf8(c.porque))) << razon;
    }
}
