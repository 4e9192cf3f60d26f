// The decks' window-free rules: hour window, rotation intervals, names, the write check of a
// recording's folder, the log of repeating failures, command lines, error names, level
// conversion and single-channel sample picking.
#include "DeckCore.h"
#include "vmkUtils.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace deck;

namespace {

QDateTime At(int h, int m, int s, int ms = 0) {
    return QDateTime(QDate(2024, 5, 13), QTime(h, m, s, ms));
}

} // namespace

// Both ends are whole hours that belong to the window, so 12..12 covers hour 12. A start after the
// end does not run past midnight: with 22..2 neither 23 nor 1 is inside. With an end of -1 not
// even hour 0 is.
TEST(DeckHorario, BothEndsIncludedAndNoWrap) {
    struct Case {
        int inicio, fin, hour;
        bool dentro;
    } cases[] = {
        {6, 18, 5, false},  {6, 18, 6, true},   {6, 18, 18, true},   {6, 18, 19, false},
        {22, 2, 23, false}, {22, 2, 1, false},  {0, 23, 0, true},    {0, 23, 23, true},
        {0, -1, 0, false},  {12, 12, 12, true}, {12, 12, 13, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DentroDeHorario(c.hour, c.inicio, c.fin), c.dentro)
            << c.inicio << ".." << c.fin << " at " << c.hour;
}

// The multiple is counted in minutes from the start of the current hour and may lie beyond its
// end: with 7, 14:56 is the eighth multiple and the ninth is minute 63, so the cut comes at 15:03.
// From there the count starts anew with the new hour and the next cut is 15:07, four minutes
// later. A time exactly on a boundary gets the whole interval.
TEST(DeckRotacion, IntervalToNextMultiple) {
    struct Case {
        int min;
        QDateTime now;
        qint64 ms;
        QDateTime fires;
    } cases[] = {
        {60, At(14, 23, 10), (36 * 60 + 50) * 1000LL, At(15, 0, 0)},
        {15, At(14, 15, 0), 900000, At(14, 30, 0)},
        {15, At(14, 14, 59), 1000, At(14, 15, 0)},
        {7, At(14, 56, 0), 420000, At(15, 3, 0)},
        {7, At(15, 3, 0), 240000, At(15, 7, 0)},
        {1, At(9, 0, 0), 60000, At(9, 1, 0)},
        // Cut at the boundary itself, whatever the fraction of a second now.
        {60, At(14, 23, 10, 400), (36 * 60 + 50) * 1000LL - 400, At(15, 0, 0)},
        {15, At(14, 14, 59, 999), 1, At(14, 15, 0)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IntervaloCambioArchivo(c.now, c.min), c.ms)
            << c.min << " " << c.now.toString().toStdString();
        EXPECT_EQ(ProximoCambioArchivo(c.now, c.min), c.fires);
    }
}

// The limit has to be ahead of the present time, not just after the file's beginning. The file
// begun at 13:59:56 ends at 14:00 when seen at 13:59:59, but at 15:00 once it is 14:00:02. Zero
// minutes give an invalid time.
TEST(DeckRotacion, AFileThatBeganBeforeABoundaryNowPastEndsAtTheNextOneAhead)
{
    struct Case {
        QDateTime inicio, ahora, limite;
    } cases[] = {
        // A late rotation: its file begins at the boundary it missed; the next one is ahead.
        {At(14, 0, 0), At(14, 0, 1, 500), At(15, 0, 0)},
        // A stream's file whose burst went on air before 14:00, reconnected after it.
        {At(13, 59, 56), At(14, 0, 2), At(15, 0, 0)},
        {At(13, 59, 56), At(13, 59, 59), At(14, 0, 0)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CambioDelArchivo(c.inicio, c.ahora, 60), c.limite)
            << c.inicio.toString().toStdString() << " at " << c.ahora.toString().toStdString();
    EXPECT_FALSE(CambioDelArchivo(At(10, 0, 0), At(10, 0, 1), 0).isValid());
}

// Zero or negative minutes mean no rotation. The interval is then -1, which is no usable delay, so
// a caller has to test for it; the other function gives an invalid QDateTime instead.
TEST(DeckRotacion, NoRotationWithoutPositiveMinutes) {
    EXPECT_EQ(IntervaloCambioArchivo(At(10, 0, 0), 0), -1);
    EXPECT_EQ(IntervaloCambioArchivo(At(10, 0, 0), -5), -1);
    EXPECT_FALSE(ProximoCambioArchivo(At(10, 0, 0), 0).isValid());
}

TEST(DeckRotacion, TheLayerCutsAtTheBoundaryOnTheSystemClock)
{
    const QDateTime boundary = At(15, 0, 0);
    // This is 14:24:00.000. The first case has the deck's now 321 ms later and still expects the
    // boundary unshifted, which shows that with the real clock no difference is added.
    const qint64 realNow = boundary.toMSecsSinceEpoch() - 36 * 60000;
    // A test's clock set to another day: the cut comes as many milliseconds from now on the
    // system clock as the boundary is from the test's now.
    const QDateTime testNow = QDateTime(QDate(2031, 1, 2), QTime(9, 59, 58, 750));
    const QDateTime testBoundary = QDateTime(QDate(2031, 1, 2), QTime(10, 0, 0));
    // On the test clock, 09:59:58.750 to 10:00:00 is 1250 ms, which is added to realNow. A
    // boundary behind and a missing one both give 0, so 0 means that there is no cut to make.
    struct Case {
        const char *what;
        QDateTime limite, ahora;
        bool real;
        qint64 epochMs;
    } cases[] = {
        {"real clock: the boundary itself", boundary, At(14, 24, 0, 321), true,
         boundary.toMSecsSinceEpoch()},
        {"test clock: converted", testBoundary, testNow, false, realNow + 1250},
        {"test clock: boundary behind", testNow, testBoundary, false, 0},
        {"real clock: boundary behind", At(14, 0, 0), At(14, 24, 0), true, 0},
        {"no boundary (no rotation)", QDateTime(), At(14, 24, 0), true, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CorteEnReloj(c.limite, c.ahora, realNow, c.real), c.epochMs) << c.what;
}

// The seconds are frames divided by the sample rate: 1440 / 48000 = 0.03 and 441000 / 44100 =
// 10.00.
TEST(DeckPerdidas, LostFramesAreLoggedWithTheirDurationAndNothingForNone)
{
    const QString file = "/rec/XH111/2024 05/XH111_20240513_150000.mp3";
    EXPECT_EQ(TextoPerdidas(0, 48000, file), QString());
    EXPECT_EQ(TextoPerdidas(1440, 48000, file),
              " --> Se perdieron 1440 muestras (0.03 s) en " + file);
    EXPECT_EQ(TextoPerdidas(441000, 44100, file),
              " --> Se perdieron 441000 muestras (10.00 s) en " + file);
}

TEST(DeckNombres, FolderAndFileNames) {
    const QDateTime t(QDate(2024, 5, 13), QTime(14, 0, 0));
    EXPECT_EQ(CarpetaGrabacion("/rec/", "XH111", t), "/rec/XH111/2024 05/");
    EXPECT_EQ(NombreArchivo("XH111", t, 0), "XH111_20240513_140000.mp3");
    EXPECT_EQ(NombreArchivo("XH111", QDateTime(QDate(2024, 12, 1), QTime(9, 5, 7)), 1),
              "XH111_20241201_090507.m4a");
    EXPECT_EQ(NombreArchivo("XH111", t, 2), "");
    // A folder separator or a quote in the station name cannot escape the folder or the
    // encoder's quoted path argument.
    EXPECT_EQ(CarpetaGrabacion("/rec/", "A/B\"C", t), "/rec/A-B-C/2024 05/");
    EXPECT_EQ(NombreArchivo("A/B", t, 0), "A-B_20240513_140000.mp3");
}

TEST(DeckNombres, AStreamsFileIsNamedByWhenItsFirstSampleWentOnAir)
{
    // The deck's clock (a test's, or the real one) against the system clock the layer counts in.
    const QDateTime ahora = At(14, 23, 10, 400);
    // The date behind this number does not matter, because what counts is the distance from it to
    // alAire: that is taken off ahora and the result rounded to a whole second. When alAire is 0
    // or later than real, ahora comes back unrounded, with its 400 ms.
    const qint64 real = 1'700'000'000'000;
    struct Case {
        qint64 alAire; // 0: not known
        QDateTime esperado;
    } cases[] = {
        {real - 4100, At(14, 23, 6)}, // a 4.1 s burst: 14:23:06.300
        {real - 3900, At(14, 23, 7)}, // 14:23:06.500 rounds up
        {real - 9901, At(14, 23, 0)}, // 14:23:00.499 rounds down
        {real, At(14, 23, 10)},       // no burst
        {0, ahora},                   // the layer cannot tell
        {real + 5000, ahora},         // nothing goes on air after it arrived
    };
    for (const Case &c : cases)
        EXPECT_EQ(InicioAlAire(ahora, c.alAire, real), c.esperado) << real - c.alAire << " ms";
    EXPECT_EQ(NombreArchivo("XH111", InicioAlAire(ahora, real - 4100, real), 0),
              "XH111_20240513_142306.mp3");
}

TEST(DeckNombres, ExistingRecordingGetsSuffix) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString name = "XH111_20241103_010000.mp3";
    EXPECT_EQ(NombreLibre(dir.path(), name), name);
    // Both files are created empty and closed as f leaves scope. Numbering starts at 2 for the
    // second recording of a name and goes on to the first free one, here _3.
    for (const QString &n : {name, QString("XH111_20241103_010000_2.mp3")}) {
        QFile f(dir.filePath(n));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(NombreLibre(dir.path(), name), "XH111_20241103_010000_3.mp3");
}

TEST(DeckCodificador, CommandLines) {
    // Format 0 takes the bit rate in thousands, 128000 becoming -b 128, and a canal other than 0
    // adds the mono switch -m m. Format 1 takes bits per second as they are, and canal 2 adds
    // nothing to its line. The path is used as given, extension included, and format 2 gives an
    // empty line.
    struct Case {
        int formato, canal, bitRate;
        const char *line;
    } cases[] = {
        {0, 0, 128000, "lame -h -b 128 - \"/r/X.mp3\""},
        {0, 1, 128000, "lame -h -m m -b 128 - \"/r/X.mp3\""},
        {0, 2, 64000, "lame -h -m m -b 64 - \"/r/X.mp3\""},
        {0, 3, 32000, "lame -h -m m -b 32 - \"/r/X.mp3\""},
        {1, 0, 128000, "neroaacenc -ignorelength -cbr 128000 -if - -of \"/r/X.mp3\""},
        {1, 2, 64000, "neroaacenc -ignorelength -cbr 64000 -if - -of \"/r/X.mp3\""},
        {2, 0, 128000, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LineaCodificador(c.formato, c.canal, c.bitRate, "/r/X.mp3"), c.line);
}

TEST(DeckErrores, Names) {
    struct Case {
        int code;
        const char *name;
    } cases[] = {
        {0, "BASS_OK"},
        {1, "BASS_ERROR_MEM"},
        {2, "BASS_ERROR_FILEOPEN"},
        {5, "BASS_ERROR_HANDLE"},
        {9, "BASS_ERROR_START"},
        {10, "BASS_ERROR_UNKNOWN"},
        {14, "BASS_ERROR_ALREADY"},
        {18, "BASS_ERROR_NOCHAN"},
        {26, "BASS_ERROR_UNKNOWN"},
        {27, "BASS_ERROR_NOTFILE"},
        {32, "BASS_ERROR_NONET"},
        {37, "BASS_ERROR_NOTAVAIL"},
        {40, "BASS_ERROR_TIMEOUT"},
        {46, "BASS_ERROR_BUSY"},
        {47, "BASS_ERROR_UNKNOWN"},
        {-1, "BASS_ERROR_UNKNOWN"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NombreErrorBASS(c.code), c.name) << c.code;
}

TEST(DeckNiveles, DecibelsAndMeterWords) {
    // Decibels relative to full scale, 20 * log10(level / 32768): half is about -6, and 328, a
    // hundredth, about -40. Zero has no logarithm and gets the floor of -90, as do the values
    // above 32768.
    EXPECT_EQ(RoundEven(NivelADB(32768)), 0);
    EXPECT_EQ(RoundEven(NivelADB(16384)), -6);
    EXPECT_EQ(RoundEven(NivelADB(328)), -40);
    EXPECT_EQ(RoundEven(NivelADB(1)), -90);
    EXPECT_EQ(NivelADB(0), -90.0f);
    EXPECT_EQ(NivelADB(32769), -90.0f);
    EXPECT_EQ(NivelADB(65535), -90.0f);
    EXPECT_EQ(RoundEven(2.5f), 2);
    EXPECT_EQ(RoundEven(-6.5f), -6);

    // Stereo: the upper meter follows the second channel.
    const uint32_t w = (32768u << 16) | 0u;
    EXPECT_EQ(NivelesPorCanal(w, 0).superior, 32768);
    EXPECT_EQ(NivelesPorCanal(w, 0).inferior, 0);
    // The word holds the first channel in its low 16 bits and the second in the high ones. With
    // canal 1 both meters follow the high half, with 2 or 3 the low half.
    EXPECT_EQ(NivelesPorCanal((16384u << 16) | 5u, 1).superior, 16384);
    EXPECT_EQ(NivelesPorCanal((16384u << 16) | 5u, 1).inferior, 16384);
    EXPECT_EQ(NivelesPorCanal((7u << 16) | 328u, 2).superior, 328);
    EXPECT_EQ(NivelesPorCanal((7u << 16) | 328u, 3).inferior, 328);
}

// The samples alternate between two channels and the size is given in bytes, 12 for these six.
// Canal 1 copies the second of each pair to both sides, canal 2 the first. Canal 3 returns false
// and writes nothing, so the 99 put in beforehand survives.
TEST(DeckCanal, PicksOneSampleForBothSides) {
    const std::vector<int16_t> in = {1, -2, 3, -4, 5, -6};
    std::vector<int16_t> out(in.size(), 99);
    ASSERT_TRUE(TomaCanal(in.data(), out.data(), uint32_t(in.size() * 2), 1));
    EXPECT_EQ(out, (std::vector<int16_t>{-2, -2, -4, -4, -6, -6}));
    ASSERT_TRUE(TomaCanal(in.data(), out.data(), uint32_t(in.size() * 2), 2));
    EXPECT_EQ(out, (std::vector<int16_t>{1, 1, 3, 3, 5, 5}));
    std::fill(out.begin(), out.end(), 99);
    EXPECT_FALSE(TomaCanal(in.data(), out.data(), uint32_t(in.size() * 2), 3));
    EXPECT_EQ(out[0], 99);
}

TEST(DeckRegistroFallas, ARepeatingFailureIsWrittenOnceWithItsCountAtTheEnd) {
    RegistroFallas r;
    EXPECT_TRUE(r.Recuperacion(" --> ok").isEmpty()) << "nothing failed: nothing to say";
    EXPECT_EQ(r.Falla(" --> A"), QStringList{" --> A"});
    EXPECT_TRUE(r.Falla(" --> A").isEmpty());
    EXPECT_TRUE(r.Falla(" --> A").isEmpty());
    // The count includes the failure that was written: A once in the log and twice held back makes
    // 3. It comes before the new failure, which starts a run of its own.
    EXPECT_EQ(r.Falla(" --> B"),
              (QStringList{" --> La falla anterior se repitió 3 veces", " --> B"}));
    EXPECT_TRUE(r.Fallando());
    // A single failure needs no count.
    EXPECT_EQ(r.Recuperacion(" --> ok"), QStringList{" --> ok"});
    EXPECT_FALSE(r.Fallando());
    EXPECT_EQ(r.Falla(" --> A"), QStringList{" --> A"}) << "a new run starts";
    r.Falla(" --> A");
    // Cierre ends the run with its count but without a recovery text, so a second call has nothing
    // left to give.
    EXPECT_EQ(r.Cierre(), QStringList{" --> La falla anterior se repitió 2 veces"});
    EXPECT_TRUE(r.Cierre().isEmpty());
}

TEST(DeckEscritura, AFolderInTheWayOrAWritableOne) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString folder = root.filePath("XH111/2024 05/");
    const QString path = folder + "XH111_20240513_142310.mp3";
    // A missing folder is no obstacle: the check makes it and leaves it there. The recording's own
    // file must not remain, or NombreLibre would take its name as used.
    EXPECT_EQ(PruebaEscritura(folder, path), Escritura::Posible);
    EXPECT_TRUE(QDir(folder).exists()) << "made with its parents";
    EXPECT_FALSE(QFile::exists(path)) << "the trial leaves nothing behind";

    // A regular file where the station's folder should be (as a root user meets an
    // unwritable folder).
    QFile inTheWay(root.filePath("XH222"));
    ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    inTheWay.close();
    const QString blocked = root.filePath("XH222/2024 05/");
    EXPECT_EQ(PruebaEscritura(blocked, blocked + "x.mp3"), Escritura::CarpetaNoCreada);
    EXPECT_EQ(TextoEscritura(Escritura::CarpetaNoCreada, blocked),
              ": No fue posible crear la carpeta " + blocked);
    EXPECT_TRUE(TextoEscritura(Escritura::Posible, blocked).isEmpty());
}
