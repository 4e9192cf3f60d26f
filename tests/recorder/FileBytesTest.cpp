// The recorder's text files as another program or an older version may have left them (CR LF
// line ends, text in a Windows ANSI code page, byte order marks, odd values): each case is a
// file's bytes, one operation of the recorder's own reader or writer, and the bytes the file
// must hold afterwards. What the operation does not change stays byte for byte.
#include "ConfDecks.h"
#include "FtpJournal.h"
#include "FtpQueue.h"
#include "VmkFileNames.h"
#include "VmkIniFile.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <climits>
#include <functional>

namespace
{

QByteArray Read(const QString &path)
{
    QFile f(path);
    // Opened without text mode, so CR LF reaches the comparison as it lies on disk. A file that
    // cannot be opened gives "<missing>", which no case expects, so it cannot pass for an empty
    // file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A deck section as a Windows program writes it: CR LF, and the station in its ANSI code page
// (Latin-1 "ñ" and "í").
const QByteArray kSeccionWindows = "[CONFIG00]\r\n"
                                   "Canal=0\r\n"
                                   "Estacion=Radio Ca\xF1on\r\n"
                                   "Ruta=/grabaciones/R\xEDo/\r\n"
                                   "Dispositivo=1\r\n"
                                   "Entrada=0\r\n"
                                   "Muestreo=44100\r\n"
                                   "BitRate=128000\r\n"
                                   "Inicio=0\r\n"
                                   "Fin=23\r\n"
                                   "PUEDESEPARAR=0\r\n"
                                   "MinArchivo=60\r\n"
                                   "Formato=0\r\n"
                                   "GrabandoURL=0\r\n"
                                   "URL=\r\n"
                                   "TarjetaMonitor=0\r\n"
                                   "MonitorActivo=0\r\n";

const QByteArray kBom = "\xEF\xBB\xBF";

// One row of the table: `before` is written raw to a new file, `operation` gets only its path and
// opens it through the recorder's own classes, and `after` is compared with the whole file.
struct Case {
    const char *name;
    QByteArray before;
    // Runs on the file; returns false when the recorder's answer was wrong.
    std::function<bool(const QString &file)> operation;
    QByteArray after;
};

} // namespace

TEST(FileBytes, WritesChangeOnlyWhatTheyWrite)
{
    const Case cases[] = {
        {"CR LF: a changed key and a new one end in CR LF, the rest is untouched",
         "; comment\r\n[S]\r\nA=1\r\nB = \xF1 \r\n\r\n[T]\r\nC=3",
         [](const QString &f) {
             // Three places for a write: A is replaced on its line, D is new and goes after B but
             // before the blank line that closes [S], and E follows "C=3", which has no line end
             // and must get a CR LF first.
             TIniFile ini(f);
             ini.WriteInteger("S", "A", 2);
             ini.WriteString("S", "D", "nuevo");
             ini.WriteString("T", "E", "cinco");
             return true;
         },
         "; comment\r\n[S]\r\nA=2\r\nB = \xF1 \r\nD=nuevo\r\n\r\n[T]\r\nC=3\r\nE=cinco\r\n"},
        {"LF stays LF", "[S]\nA=1\n",
         [](const QString &f) {
             TIniFile(f).WriteString("S", "B", "x");
             return true;
         },
         "[S]\nA=1\nB=x\n"},
        {"ANSI bytes in other lines and sections survive a write",
         "[CONFIG]\r\nRUTA=C:\\Grabaciones\\A\xF1o\r\n[FTP]\r\nUsuario=Jos\xE9\r\n",
         [](const QString &f) {
             TIniFile(f).WriteInteger("FTP", "Puerto", 21);
             return true;
         },
         "[CONFIG]\r\nRUTA=C:\\Grabaciones\\A\xF1o\r\n[FTP]\r\nUsuario=Jos\xE9\r\nPuerto=21\r\n"},
        {"a key written with the value it holds keeps its line, encoding and spacing",
         "[S]\r\nA =  Ca\xF1on \r\n",
         [](const QString &f) {
             TIniFile ini(f);
             // A rewritten line would take the bare "A=value" form and lose the blanks around the
             // equals sign and at the end, so an equal value must leave the line alone.
             ini.WriteString("S", "A", ini.ReadString("S", "A", QString()));
             return true;
         },
         "[S]\r\nA =  Ca\xF1on \r\n"},
        {"a deck's section read and saved again, as at every close, changes no byte",
         kSeccionWindows + "[CONFIG01]\r\nEstacion=Otra\r\n",
         [](const QString &f) {
             // The save goes over the section's keys, so kSeccionWindows has to hold each key that
             // GuardaConfDeck writes: one it lacked would be added to the file and the bytes would
             // differ.
             deck::GuardaConfDeck(f, 0, deck::LeeConfDeck(f, 0));
             return true;
         },
         kSeccionWindows + "[CONFIG01]\r\nEstacion=Otra\r\n"},
        {"three byte order marks: the section after them is found, and no copy is added",
         kBom + kBom + kBom + "[S]\nA=1\n",
         [](const QString &f) {
             TIniFile ini(f);
             // With a mark left in front of it, "[S]" would not be taken for a section line, and
             // the write below would add a second [S]; the exact list from ReadSections rules that
             // out.
             if (!ini.SectionExists("S") || ini.ReadInteger("S", "A", 0) != 1)
                 return false;
             ini.WriteInteger("S", "A", 2);
             return ini.ReadInteger("S", "A", 0) == 2 && ini.ReadSections() == QStringList{"S"};
         },
         kBom + kBom + kBom + "[S]\nA=2\n"},
        {"-$80000000 is the smallest integer, read without overflow",
         "[S]\r\nA=-$80000000\r\nB=-$FFFFFFFF\r\n",
         [](const QString &f) {
             TIniFile ini(f);
             const int a = ini.ReadInteger("S", "A", 0);
             const int b = ini.ReadInteger("S", "B", 0);
             ini.WriteInteger("S", "C", a);
             // $80000000 is 2147483648, one more than INT_MAX, so it cannot be negated as an int.
             // -$FFFFFFFF is -4294967295, which wraps to 1 in 32 bits. C shows that the smallest
             // value is written back in decimal.
             return a == INT_MIN && b == 1;
         },
         "[S]\r\nA=-$80000000\r\nB=-$FFFFFFFF\r\nC=-2147483648\r\n"},
        {"a deck value holding a lone CR: the section is refused whole, nothing is written",
         "[CONFIG00]\nCanal=0\nEstacion=XE\rW\nRuta=/r/\n",
         [](const QString &f) {
             TConfDeck c = deck::LeeConfDeck(f, 0);
             // The CR must come back as part of the value and not end the line, or the save below
             // would have nothing to refuse.
             if (c.Estacion != QStringLiteral("XE\rW"))
                 return false;
             c.Canal = 1; // written first: must not reach the file either
             c.Ruta = "/otra/";
             try {
                 deck::GuardaConfDeck(f, 0, c);
             } catch (const EIniFileException &) {
                 // The exception is only half of the check: `after` equals `before`, so neither
                 // Canal=1 nor the new Ruta may have been written.
                 return true;
             }
             return false;
         },
         "[CONFIG00]\nCanal=0\nEstacion=XE\rW\nRuta=/r/\n"},
        {"a queued path that is not UTF-8 is kept as its bytes",
         "/rec/Ca\xF1on/CA\xD1ON_20240513_140000.mp3\r\n/rec/XEW/XEW_1.mp3\r\n",
         [](const QString &f) {
             TFtpQueue q(f);
             q.Load();
             const QByteArray first = "/rec/Ca\xF1on/CA\xD1ON_20240513_140000.mp3";
             // Compared as bytes, since a lone F1 or D1 is not valid UTF-8 here. value(0) gives an
             // empty string for an empty queue, so a failed load ends as a mismatch.
             if (NombreABytes(q.Items().value(0)) != first)
                 return false;
             q.RemoveAt(1);
             q.Append("/rec/XEW/XEW_2.mp3");
             return true;
         },
         "/rec/Ca\xF1on/CA\xD1ON_20240513_140000.mp3\r\n/rec/XEW/XEW_2.mp3\r\n"},
        {"bytes that only look like UTF-8 (a cut sequence, an encoded surrogate) stay as they are",
         "/rec/\xE2\x82/\xED\xB2\x80\xC3\xB1.mp3\r\n",
         [](const QString &f) {
             TFtpQueue q(f);
             q.Load();
             q.Append("/rec/\u00F1.mp3");
             // E2 82 lacks its third byte and ED B2 80 encodes the surrogate U+DC80, yet the valid
             // C3 B1 right after them must still be read as one character.
             return q.Items().value(0).endsWith(QStringLiteral("\u00F1.mp3"));
         },
         "/rec/\xE2\x82/\xED\xB2\x80\xC3\xB1.mp3\r\n/rec/\xC3\xB1.mp3\r\n"},
        {"the journal of recordings in progress keeps its bytes too", "/rec/A\xF1o/X_1.mp3\r\n",
         [](const QString &f) {
             TFtpJournal j(f);
             j.Load();
             j.Add("/rec/X/X_2.mp3");
             return true;
         },
         "/rec/A\xF1o/X_1.mp3\r\n/rec/X/X_2.mp3\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString file = dir.filePath("archivo.txt");
        {
            // The block closes the file, so its bytes are on disk before the operation opens it by
            // path.
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_EQ(f.write(c.before), c.before.size());
        }
        // EXPECT rather than ASSERT, so that the bytes are compared, and the remaining cases run,
        // even when the operation reports a wrong answer.
        EXPECT_TRUE(c.operation(file));
        EXPECT_EQ(Read(file), c.after);
    }
}
