// File names kept by their bytes: every byte string comes back whole, valid UTF-8 reads as Qt
// reads it, a Latin-1 or Windows-1252 name reads as a person would, and folders are listed and
// looked at by the bytes of their entries.
#include "VmkFileNames.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Makes an empty file under its bytes.
bool Crea(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return fd >= 0 && ::close(fd) == 0;
}

} // namespace

TEST(VmkFileNames, EveryByteStringComesBackWholeAndUtf8ReadsAsQtReadsIt)
{
    const struct {
        const char *caso;
        QByteArray bytes;
        bool utf8;
    } casos[] = {
        {"ASCII", "XH111_20240315_134500.mp3", true},
        {"UTF-8", "Estaci\xc3\xb3n_20240315_134500.mp3", true},
        {"outside the BMP", "XH \xf0\x9f\x8e\xb5.mp3", true},
        {"Latin-1", "Estaci\xf3n_20240315_134500.mp3", false},
        {"Windows-1252 quotes", "\x93Radio\x94 \x80.mp3", false},
        {"overlong slash",
         "a\xc0\xaf"
         "b",
         false},
        {"a surrogate in UTF-8",
         "a\xed\xb2\x80"
         "b",
         false},
        {"cut short", "a\xe2\x82", false},
        {"a lone continuation byte", "\x80", false},
        {"past U+10FFFF", "\xf4\x90\x80\x80", false},
        {"bytes that look like an escape", "\xed\xb3\xb3", false},
    };
    for (const auto &c : casos) {
        SCOPED_TRACE(c.caso);
        const QString nombre = NombreDeBytes(c.bytes);
        EXPECT_EQ(NombreABytes(nombre), c.bytes);
        if (c.utf8) {
            EXPECT_EQ(nombre, QString::fromUtf8(c.bytes));
            EXPECT_EQ(nombre, QFile::decodeName(c.bytes));
            EXPECT_EQ(NombreVisible(nombre), nombre);
        } else {
            EXPECT_NE(nombre, QFile::decodeName(c.bytes));
        }
    }
    // Whatever the bytes.
    QRandomGenerator azar(20240315);
    for (int i = 0; i < 3000; ++i) {
        QByteArray bytes(int(azar.bounded(1, 24)), '\0');
        for (char &b : bytes)
            b = char(azar.bounded(1, 256));
        ASSERT_EQ(NombreABytes(NombreDeBytes(bytes)), bytes) << bytes.toHex().constData();
    }
    // A text typed or read as text goes out as UTF-8.
    EXPECT_EQ(NombreABytes(QString::fromUtf8("Canción")), QByteArray("Canci\xc3\xb3n"));
}

TEST(VmkFileNames, ABytesNameReadsAsWindows1252)
{
    EXPECT_EQ(NombreVisible(NombreDeBytes("Estaci\xf3n Radio \xd1u\xf1oa")),
              QString::fromUtf8("Estación Radio Ñuñoa"));
    EXPECT_EQ(NombreVisible(NombreDeBytes("\x93Radio\x94 \x80 \x81")),
              QString::fromUtf8("“Radio” € \xef\xbf\xbd"));
    // One character per byte, so positions in the name hold.
    const QString nombre = NombreDeBytes("Estaci\xf3n_20240315_134500.mp3");
    EXPECT_EQ(NombreVisible(nombre).size(), nombre.size());
}

TEST(VmkFileNames, FoldersAreListedAndLookedAtByTheirEntriesBytes)
{
    QTemporaryDir dir;
    const QByteArray base = QFile::encodeName(dir.path());
    const QByteArray latin1 = base + "/Estaci\xf3n_20240315_134500.mp3";
    ASSERT_TRUE(Crea(latin1));
    ASSERT_TRUE(Crea(base + "/XH111_20240315_134500.mp3"));
    ASSERT_TRUE(Crea(base + "/.oculto.mp3"));
    ASSERT_EQ(::mkdir((base + "/Caf\xe9").constData(), 0755), 0);
    ASSERT_EQ(::mkdir((base + "/XH111_20240315_150000.mp3").constData(), 0755), 0);
    ASSERT_EQ(::symlink(latin1.constData(), (base + "/enlace.mp3").constData()), 0);
    ASSERT_EQ(::symlink("/no/existe", (base + "/roto.mp3").constData()), 0);

    const QString carpeta = NombreDeBytes(base);
    QStringList archivos = EntradasDeCarpeta(carpeta, TEntradas::Archivos);
    archivos.sort();
    QStringList esperados = {NombreDeBytes("Estaci\xf3n_20240315_134500.mp3"), "enlace.mp3",
                             "XH111_20240315_134500.mp3"};
    esperados.sort();
    EXPECT_EQ(archivos, esperados);
    QStringList carpetas = EntradasDeCarpeta(carpeta, TEntradas::Carpetas);
    carpetas.sort();
    QStringList esperadas = {NombreDeBytes("Caf\xe9"), "XH111_20240315_150000.mp3"};
    esperadas.sort();
    EXPECT_EQ(carpetas, esperadas);

    const QString archivo = NombreDeBytes(latin1);
    EXPECT_TRUE(EsArchivo(archivo));
    EXPECT_FALSE(EsCarpeta(archivo));
    EXPECT_TRUE(EsCarpeta(NombreDeBytes(base + "/Caf\xe9")));
    EXPECT_TRUE(EsArchivo(carpeta + "/enlace.mp3"));
    // A folder named like a recording is no file; a link to nothing is nothing.
    EXPECT_FALSE(EsArchivo(carpeta + "/XH111_20240315_150000.mp3"));
    EXPECT_FALSE(EsArchivo(carpeta + "/roto.mp3"));
    EXPECT_FALSE(EsCarpeta(carpeta + "/roto.mp3"));
    EXPECT_FALSE(EsArchivo(QString()));
    // What Qt makes of the bytes names nothing.
    EXPECT_FALSE(EsArchivo(QFile::decodeName(latin1)));
    EXPECT_TRUE(EntradasDeCarpeta(carpeta + "/no existe", TEntradas::Archivos).isEmpty());
}
