// The deck settings file: defaults, section names, the written file and the completeness test.
#include "ConfDecks.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace deck;

namespace {

// Checks the deck settings through their free functions: SeccionDeck names a deck's section,
// GuardaConfDeck writes it, LeeConfDeck reads it back and EstaConfigurado judges whether the
// result is complete. The file tests work in a temporary directory of their own. ReadAll gives the
// raw text, so key order and spelling are checked apart from LeeConfDeck, and a file that can't be
// opened gives an empty string, which fails the search for the section header.
QString ReadAll(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// A device deck that just passes EstaConfigurado; the completeness cases start from it and change
// what they test. Zero is a valid Canal and a valid Formato here, while -1 is the channel's unset
// value.
TConfDeck Completo() {
    TConfDeck c;
    c.Estacion = "XH111";
    c.Ruta = "/rec/";
    c.Dispositivo = 1;
    c.Canal = 0;
    c.Muestreo = 44100;
    c.BitRate = 128000;
    c.Formato = 0;
    c.MinArchivo = 15;
    return c;
}

} // namespace

// The number is padded to two digits but never cut: 7 gives 07 and 100 keeps its three digits.
TEST(ConfDecks, SectionNames) {
    EXPECT_EQ(SeccionDeck(0), "CONFIG00");
    EXPECT_EQ(SeccionDeck(7), "CONFIG07");
    EXPECT_EQ(SeccionDeck(12), "CONFIG12");
    EXPECT_EQ(SeccionDeck(100), "CONFIG100");
}

TEST(ConfDecks, MissingFileGivesDefaults) {
    QTemporaryDir dir;
    const QString file = dir.filePath("ConfDecks.ini");
    const TConfDeck c = LeeConfDeck(file, 3);
    EXPECT_EQ(c.Formato, 1);
    EXPECT_EQ(c.Canal, -1);
    EXPECT_EQ(c.Fin, 23);
    EXPECT_EQ(c.Inicio, 0);
    EXPECT_EQ(c.MinArchivo, 60);
    EXPECT_TRUE(c.Estacion.isEmpty());
    EXPECT_TRUE(c.Ruta.isEmpty());
    EXPECT_FALSE(c.GrabandoURL);
    // Station and root are empty and the channel is -1, so the defaults alone don't make a usable
    // deck.
    EXPECT_FALSE(EstaConfigurado(c));
    EXPECT_FALSE(QFile::exists(file)); // reading never creates it
}

TEST(ConfDecks, WrittenSectionReadsBack) {
    QTemporaryDir dir;
    const QString file = dir.filePath("ConfDecks.ini");
    TConfDeck c = Completo();
    c.Canal = -1;
    // Above 127, so it would come back negative if the format were kept as a signed byte.
    c.Formato = 200;
    c.GrabandoURL = true;
    c.URL = "http://127.0.0.1:8000/radio";
    c.TarjetaMonitor = 3;
    c.MonitorActivo = true;
    c.Inicio = 6;
    c.Fin = 18;
    GuardaConfDeck(file, 7, c);

    const QString text = ReadAll(file);
    const QStringList keys = {"Canal",       "Estacion",     "Ruta",           "Dispositivo",
                              "Entrada",     "Muestreo",     "BitRate",        "Inicio",
                              "Fin",         "PUEDESEPARAR", "MinArchivo",     "Formato",
                              "GrabandoURL", "URL",          "TarjetaMonitor", "MonitorActivo"};
    int at = text.indexOf("[CONFIG07]");
    ASSERT_GE(at, 0);
    for (const QString &k : keys) {
        // Each search starts at the previous match, so a key written too early is not found and
        // gives -1. The newline before and the equals sign after match whole names: URL is not
        // taken from inside GrabandoURL.
        const int next = text.indexOf("\n" + k + "=", at);
        ASSERT_GT(next, at) << k.toStdString() << " missing or out of order";
        at = next;
    }
    EXPECT_TRUE(text.contains("Canal=-1"));
    EXPECT_TRUE(text.contains("Formato=200"));
    EXPECT_TRUE(text.contains("PUEDESEPARAR=0"));
    EXPECT_TRUE(text.contains("GrabandoURL=1"));

    const TConfDeck r = LeeConfDeck(file, 7);
    EXPECT_EQ(r.Estacion, c.Estacion);
    EXPECT_EQ(r.Ruta, c.Ruta);
    EXPECT_EQ(r.Canal, -1);
    EXPECT_EQ(r.Formato, 200);
    EXPECT_EQ(r.URL, c.URL);
    EXPECT_EQ(r.TarjetaMonitor, 3);
    EXPECT_TRUE(r.MonitorActivo);
    EXPECT_EQ(r.Inicio, 6);
    EXPECT_EQ(r.Fin, 18);
    EXPECT_EQ(r.MinArchivo, 15);
    // Another deck's section is untouched by this one.
    EXPECT_EQ(LeeConfDeck(file, 8).Estacion, "");
}

TEST(ConfDecks, NarrowFieldsKeepTheirLowBits) {
    QTemporaryDir dir;
    const QString file = dir.filePath("ConfDecks.ini");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Written by hand to hold values out of range or not numeric. Of 255 the low eight bits are
    // all ones, read as signed -1; 258 is 256 + 2, so 2 remains. Text that is no number falls back
    // to the defaults, 60 and 23.
    f.write("[CONFIG00]\r\nCanal=255\r\nFormato=258\r\nMinArchivo=abc\r\nFin=x\r\n");
    // Closing flushes the buffered bytes before LeeConfDeck opens the file.
    f.close();
    const TConfDeck c = LeeConfDeck(file, 0);
    EXPECT_EQ(c.Canal, -1);
    EXPECT_EQ(c.Formato, 2);
    EXPECT_EQ(c.MinArchivo, 60);
    EXPECT_EQ(c.Fin, 23);
}

TEST(ConfDecks, Completeness) {
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*change)(TConfDeck &);
        bool complete;
    } cases[] = {
        {"complete device deck", [](TConfDeck &) {}, true},
        {"no station", [](TConfDeck &c) { c.Estacion.clear(); }, false},
        {"no root", [](TConfDeck &c) { c.Ruta.clear(); }, false},
        {"device -1", [](TConfDeck &c) { c.Dispositivo = -1; }, false},
        {"no sample rate", [](TConfDeck &c) { c.Muestreo = 0; }, false},
        {"no bit rate", [](TConfDeck &c) { c.BitRate = 0; }, false},
        {"format 2", [](TConfDeck &c) { c.Formato = 2; }, false},
        {"format 255", [](TConfDeck &c) { c.Formato = 255; }, false},
        {"format 1", [](TConfDeck &c) { c.Formato = 1; }, true},
        {"channel -1 on a device deck", [](TConfDeck &c) { c.Canal = -1; }, false},
        {"channel 3 passes", [](TConfDeck &c) { c.Canal = 3; }, true},
        {"stream deck ignores channel",
         [](TConfDeck &c) {
             // Channel -1 fails a device deck in the case above, so passing here shows that
             // GrabandoURL turns that test off.
             c.Canal = -1;
             c.GrabandoURL = true;
             c.URL = "http://x/";
         },
         true},
        {"stream deck without URL",
         [](TConfDeck &c) {
             c.GrabandoURL = true;
             // The rest of the deck stays valid, which leaves the empty URL as the reason for the
             // refusal.
             c.URL.clear();
         },
         false},
        {"minutes 0", [](TConfDeck &c) { c.MinArchivo = 0; }, false},
        {"minutes -5", [](TConfDeck &c) { c.MinArchivo = -5; }, false},
        {"hours are not tested",
         [](TConfDeck &c) {
             // A span from 22 to 2 runs past midnight and still counts as complete.
             c.Inicio = 22;
             c.Fin = 2;
         },
         true},
    };
    for (const Case &k : cases) {
        // A fresh deck for each case, so one change can't carry over into the next.
        TConfDeck c = Completo();
        k.change(c);
        EXPECT_EQ(EstaConfigurado(c), k.complete) << k.what;
    }
}
