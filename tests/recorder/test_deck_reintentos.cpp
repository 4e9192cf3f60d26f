// When a deck tries again after a failure: the back-off of failures on this workstation, the
// fast and then slower tries of a stream, the schedule's interval, and the look at a disk that
// refused a start.
#include "DeckReintentos.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace deck;

// The wait is 1000 ms doubled for each failure after the first and held at 60000: six failures
// give 32000, and the seventh would give 64000, so it gets the cap. Forty failures check that the
// cap holds where plain doubling would overflow an int, and zero failures gets the same second as
// one.
TEST(DeckReintento, DoublesFromASecondToAMinute)
{
    const std::pair<int, int> cases[] = {{1, 1000},  {2, 2000},  {3, 4000},   {6, 32000},
                                         {7, 60000}, {8, 60000}, {40, 60000}, {0, 1000}};
    for (const auto &c : cases)
        EXPECT_EQ(IntervaloReintento(c.first), c.second) << c.first << " failures";
}

TEST(DeckReintento, ARunOfFailuresAndWhatEndsIt)
{
    // A Local failure is judged by its count alone, so FallaLocal takes no time. A Stream failure
    // is judged by how long the run has lasted, so FallaStream needs the clock.
    enum Evento { Local, Stream, Funciona };
    struct Paso {
        Evento evento;
        qint64 ahoraMs; // the deck's steady clock
        int intervalo;  // what the failure asks for (Funciona: none)
    };
    // In the first case the run starts at 1000, so 30999 is 29999 ms into it and still gets 500,
    // while 31000 is exactly 30 s in and gets 2000. In the last case the stream failure at 3000
    // does not disturb the local count, which goes on from 2000 to 4000.
    struct Caso {
        const char *que;
        std::vector<Paso> pasos;
    } casos[] = {
        {"a stream that keeps failing is dialled every 500 ms for 30 s, then every 2 s",
         {{Stream, 1000, 500},
          {Stream, 1500, 500},
          {Stream, 30999, 500},
          {Stream, 31000, 2000},
          {Stream, 98000, 2000}}},
        {"a recording that worked starts the run over",
         {{Stream, 0, 500}, {Stream, 40000, 2000}, {Funciona, 50000, 0}, {Stream, 60000, 500}}},
        {"the disk backs off on its own, beside a stream's run",
         {{Local, 0, 1000},
          {Local, 1000, 2000},
          {Stream, 3000, 500},
          {Local, 3500, 4000},
          {Stream, 40000, 2000},
          {Funciona, 41000, 0},
          {Local, 42000, 1000}}},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.que);
        // Each case needs its own object, because the count and the start of a run carry over from
        // one step to the next.
        Reintentos r;
        for (const Paso &p : c.pasos) {
            switch (p.evento) {
            case Local:
                EXPECT_EQ(r.FallaLocal(), p.intervalo) << "at " << p.ahoraMs;
                break;
            case Stream:
                EXPECT_EQ(r.FallaStream(p.ahoraMs), p.intervalo) << "at " << p.ahoraMs;
                break;
            case Funciona:
                r.Funciona();
                // Success clears the local count too, which is why the last case asks for 1000
                // again at 42000 instead of 8000.
                EXPECT_EQ(r.FallasLocales(), 0);
                break;
            }
        }
    }
}

TEST(DeckReintento, TheScheduleTicksFastWhileRecordingElseAsTheFailureAsked)
{
    // The first argument wins: while it is true the failure's interval is ignored. When it is
    // false that interval is used as it stands, and 0 means none was asked for, which gives the
    // slowest tick.
    EXPECT_EQ(IntervaloTick(true, 0), 500);
    EXPECT_EQ(IntervaloTick(true, 4000), 500) << "a deck that records or starts";
    EXPECT_EQ(IntervaloTick(false, 4000), 4000);
    EXPECT_EQ(IntervaloTick(false, 2000), 2000);
    EXPECT_EQ(IntervaloTick(false, 0), 60000) << "a device that would not start";
}

TEST(DeckEsperaDisco, TriesAtOnceWhenTheDiskOrTheFolderGotBetter)
{
    // The base state has 4096 bytes free, too few to start. Most cases change one or two fields of
    // it, so the result can be put down to that change.
    EstadoDisco lleno;
    lleno.existe = true;
    lleno.ancestro = "/rec/XH111/2024 05";
    lleno.dispositivo = 42;
    lleno.libres = 4096;
    // The state is taken by value, so each change lands on a copy and lleno stays the same for the
    // next case.
    const auto con = [](EstadoDisco e, auto cambio) {
        cambio(e);
        return e;
    };
    struct Caso {
        const char *que;
        Escritura causa;
        // The look taken when the start failed comes first, the present one second. Swapping them
        // would turn a disk that got better into one that got worse.
        EstadoDisco antes, ahora;
        bool intenta;
    } casos[] = {
        {"nothing changed", Escritura::DiscoLleno, lleno, lleno, false},
        {"space freed", Escritura::DiscoLleno, lleno,
         con(lleno, [](EstadoDisco &e) { e.libres = 250 * 1024; }), true},
        {"a little freed, not enough to try", Escritura::DiscoLleno, lleno,
         con(lleno, [](EstadoDisco &e) { e.libres = 64 * 1024; }), false},
        {"room enough before (a nearly full disk that refused): only more room counts",
         Escritura::DiscoLleno, con(lleno, [](EstadoDisco &e) { e.libres = 200 * 1024; }),
         con(lleno, [](EstadoDisco &e) { e.libres = 250 * 1024; }), false},
        {"as much again freed", Escritura::DiscoLleno,
         con(lleno, [](EstadoDisco &e) { e.libres = 200 * 1024; }),
         con(lleno, [](EstadoDisco &e) { e.libres = 400 * 1024; }), true},
        {"space is no answer to a folder that takes no files", Escritura::CarpetaNoEscribible,
         lleno, con(lleno, [](EstadoDisco &e) { e.libres = 1 << 30; }), false},
        {"a read-only file system made writable", Escritura::CarpetaNoEscribible,
         con(lleno, [](EstadoDisco &e) { e.soloLectura = true; }), lleno, true},
        {"a disk mounted where the folder goes", Escritura::CarpetaNoCreada,
         con(lleno,
             [](EstadoDisco &e) {
                 e.existe = false;
                 e.ancestro = "/rec";
             }),
         con(lleno,
             [](EstadoDisco &e) {
                 e.existe = false;
                 e.ancestro = "/rec";
                 // Only the device number differs, 42 before and 7 now. The nearest existing
                 // folder is /rec both times, so the path alone would not show the mount.
                 e.dispositivo = 7;
             }),
         true},
        {"the file that stood in the way removed", Escritura::CarpetaNoCreada,
         con(lleno,
             [](EstadoDisco &e) {
                 e.existe = false;
                 e.ancestro = "/rec";
                 e.bloqueado = true;
             }),
         con(lleno,
             [](EstadoDisco &e) {
                 e.existe = false;
                 e.ancestro = "/rec";
             }),
         true},
        {"someone made part of the way", Escritura::CarpetaNoCreada,
         con(lleno,
             [](EstadoDisco &e) {
                 e.existe = false;
                 e.ancestro = "/rec";
             }),
         con(lleno,
             [](EstadoDisco &e) {
                 e.existe = false;
                 // The folder is still missing, but the nearest existing one is now a level deeper
                 // than /rec, and that is enough to try again.
                 e.ancestro = "/rec/XH111";
             }),
         true},
        {"a start that did not fail on the disk", Escritura::Posible, lleno,
         con(lleno, [](EstadoDisco &e) { e.libres = 1 << 30; }), false},
    };
    for (const Caso &c : casos)
        EXPECT_EQ(HayLugar(c.causa, c.antes, c.ahora), c.intenta) << c.que;
}

TEST(DeckEsperaDisco, MeasuresTheWayToTheFolderAndItsDisk)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // Neither level exists yet, so the nearest existing folder is the root itself, and the free
    // space and device must come from there.
    const EstadoDisco falta = MideDisco(root.filePath("XH111/2024 05/"));
    EXPECT_FALSE(falta.existe);
    EXPECT_EQ(falta.ancestro, root.path());
    EXPECT_FALSE(falta.bloqueado);
    EXPECT_GT(falta.libres, 0);
    EXPECT_NE(falta.dispositivo, 0u);

    // A plain file now has the name of the first missing folder. It blocks the way but is no
    // folder, so ancestro stays at the root.
    QFile inTheWay(root.filePath("XH111"));
    ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    inTheWay.close();
    const EstadoDisco bloqueado = MideDisco(root.filePath("XH111/2024 05/"));
    EXPECT_TRUE(bloqueado.bloqueado);
    EXPECT_EQ(bloqueado.ancestro, root.path());
    // The earlier measurement serves as the present look, since the disk without the file looked
    // just like that.
    EXPECT_TRUE(HayLugar(Escritura::CarpetaNoCreada, bloqueado, falta));

    // The file has to go first, or mkpath could not create a folder of the same name.
    ASSERT_TRUE(inTheWay.remove());
    ASSERT_TRUE(QDir().mkpath(root.filePath("XH111/2024 05")));
    const EstadoDisco hecha = MideDisco(root.filePath("XH111/2024 05/"));
    EXPECT_TRUE(hecha.existe);
    // Once the folder exists it is its own nearest folder, given without the trailing slash that
    // was passed in.
    EXPECT_EQ(hecha.ancestro, root.filePath("XH111/2024 05"));
    EXPECT_TRUE(HayLugar(Escritura::CarpetaNoCreada, falta, hecha));
}
