// The deck frame without sound: its form, its settings section beside the executable, the
// schedule at the edges of its window (through the clock seam), failed starts with their red
// line, starts that the disk or the folder refuse, the level meters of an idle deck, and stream
// openings that a deck gives up on or that wait for one another.
#include "DeckTestSupport.h"

#include "ConfDecks.h"
#include "Deck1Frm.h"
#include "ServiceSupport.h"
#include "VmkLevel.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace decktest;

namespace {

// Adds nothing to DeckFixture; it gives these tests a suite name of their own.
class DeckFrame : public DeckFixture {};

} // namespace

TEST_F(DeckFrame, FormAndDefaultsWithoutSettingsFile) {
    TfrmDeck1 deck(&m_Host, 0);
    EXPECT_EQ(deck.btnConfig->text(), "Deck 0");
    EXPECT_EQ(deck.lblDeck->text(), "Estación:");
    EXPECT_EQ(deck.JvLabel1->text(), "Archivo:");
    EXPECT_EQ(deck.lblArchivo->text(), "Archivo 1");
    EXPECT_EQ(deck.height(), 70);
    EXPECT_EQ(deck.LevelL->geometry(), QRect(8, 8, 113, 24));
    EXPECT_EQ(deck.LevelR->geometry(), QRect(8, 37, 113, 24));
    EXPECT_EQ(deck.LevelL->MinValue(), -50);
    EXPECT_EQ(deck.LevelL->MaxValue(), 0);
    EXPECT_EQ(deck.LevelL->Style(), lsHorizontal);
    EXPECT_EQ(deck.LevelR->HiLevelPercent(), 20);
    EXPECT_EQ(deck.btnRecord->geometry(), QRect(501, 37, 38, 24));
    EXPECT_EQ(deck.btnStop->geometry(), QRect(540, 37, 38, 24));
    EXPECT_TRUE(deck.btnRecord->isEnabled());
    EXPECT_FALSE(deck.btnStop->isEnabled());
    EXPECT_FALSE(deck.chkMonitor->isVisibleTo(&deck));
    EXPECT_TRUE(deck.tmrNivel->isActive());
    EXPECT_EQ(deck.tmrNivel->interval(), 66);
    EXPECT_FALSE(deck.Timer->isActive());
    EXPECT_EQ(deck.Timer->interval(), 500);
    EXPECT_FALSE(deck.tmrCambiaArchivo->isActive());
    EXPECT_EQ(deck.tmrCambiaArchivo->timerType(), Qt::PreciseTimer);
    EXPECT_EQ(deck.Formato, 1);
    EXPECT_EQ(deck.Canal, -1);
    EXPECT_EQ(deck.Fin, 23);
    EXPECT_EQ(deck.MinArchivo, 60);
    EXPECT_FALSE(deck.EstaConfigurado());

    // Anchored controls follow the frame's width.
    m_Host.show();
    deck.show();
    deck.resize(700, 70);
    QCoreApplication::processEvents();
    EXPECT_EQ(deck.btnStop->x(), 640);
    EXPECT_EQ(deck.lblArchivo->width(), 409); // up to the record button
}

TEST_F(DeckFrame, StreamDeckShowsMonitorBoxInItsStoredState) {
    TConfDeck c = DeviceDeck("RADIO");
    c.GrabandoURL = true;
    c.URL = "http://127.0.0.1:1/none";
    c.MonitorActivo = true;
    // A stream deck is complete without a chosen channel, as the last check shows.
    c.Canal = -1;
    WriteSection(12, c);
    TfrmDeck1 deck(&m_Host, 12);
    EXPECT_EQ(deck.btnConfig->text(), "Deck 12");
    EXPECT_EQ(deck.lblEstacion->text(), "RADIO");
    EXPECT_TRUE(deck.chkMonitor->isVisibleTo(&deck));
    EXPECT_TRUE(deck.chkMonitor->isChecked());
    EXPECT_TRUE(deck.EstaConfigurado());
}

TEST_F(DeckFrame, IdleMetersShowSilence) {
    TfrmDeck1 deck(&m_Host, 0);
    // Called directly instead of waiting for the timer. The -90 floor lies below the meter's
    // minimum of -50, so the bars are empty.
    deck.tmrNivelTimer();
    EXPECT_EQ(deck.LevelL->Level(), -90);
    EXPECT_EQ(deck.LevelR->Level(), -90);
}

TEST_F(DeckFrame, ScheduleWindowEdgesAndFailedStartLine) {
    // A device that does not exist: every start attempt fails with failure A.
    TConfDeck c = DeviceDeck("XH111");
    c.Dispositivo = 999;
    c.Inicio = 6;
    c.Fin = 18;
    c.Ruta = m_Root.path(); // no trailing separator: a start adds it
    WriteSection(0, c);
    TfrmDeck1 deck(&m_Host, 0);
    ASSERT_TRUE(deck.EstaConfigurado());
    deck.Timer->start();

    SetClock(QDateTime(QDate(2024, 5, 13), QTime(5, 59, 59)));
    deck.TimerTimer();
    // ArchivoActual tells whether a start was tried: a start fills it before it opens the device,
    // so it stays filled even when the device fails.
    EXPECT_TRUE(deck.ArchivoActual.isEmpty()) << "no attempt before the window";

    SetClock(QDateTime(QDate(2024, 5, 13), QTime(6, 0, 0)));
    deck.TimerTimer();
    EXPECT_FALSE(deck.Grabando);
    EXPECT_EQ(deck.ArchivoActual, m_Root.path() + "/XH111/2024 05/XH111_20240513_060000.mp3");
    EXPECT_TRUE(deck.lblArchivo->text().startsWith(
        "20240513 06:00:00: No fue posible iniciar la grabacion. Error: BASS_"))
        << deck.lblArchivo->text().toStdString();
    EXPECT_EQ(deck.lblArchivo->palette().color(QPalette::WindowText), QColor(Qt::red));
    EXPECT_EQ(deck.lblArchivo->toolTip(), deck.lblArchivo->text());
    EXPECT_EQ(deck.Timer->interval(), 60000) << "a failed tick retries a minute later";
    EXPECT_FALSE(deck.tmrCambiaArchivo->isActive()) << "a failed start disarms the rotation";
    EXPECT_TRUE(deck.Ruta.endsWith('/'));
    EXPECT_TRUE(QDir(m_Root.path() + "/XH111/2024 05").exists());

    // At 18:59:59 still inside; the window never wraps.
    deck.ArchivoActual.clear();
    // Only the hour is compared and the end hour is included, so with Fin 18 the last second
    // inside is 18:59:59 and 19:00:00 is the first outside.
    SetClock(QDateTime(QDate(2024, 5, 13), QTime(18, 59, 59)));
    deck.TimerTimer();
    EXPECT_FALSE(deck.ArchivoActual.isEmpty());
    deck.ArchivoActual.clear();
    SetClock(QDateTime(QDate(2024, 5, 13), QTime(19, 0, 0)));
    deck.TimerTimer();
    EXPECT_TRUE(deck.ArchivoActual.isEmpty());

    // Closing saves the section with the root as the start left it.
    deck.FormClose();
    const TConfDeck saved = deck::LeeConfDeck(deck::RutaConfDecks(), 0);
    EXPECT_EQ(saved.Ruta, m_Root.path() + "/");
    EXPECT_TRUE(ReadConfText().contains("PUEDESEPARAR=0"));
}

// Two decks that must not start, for different reasons: the first has a window that no hour fits,
// the second a window that covers the whole day but no rotation.
TEST_F(DeckFrame, RecordOutsideWindowWaitsAndIncompleteDeckStaysQuiet) {
    TConfDeck c = DeviceDeck("XH111");
    c.Dispositivo = 999;
    c.Inicio = 22;
    c.Fin = 2;
    WriteSection(0, c);
    c.MinArchivo = 0; // cannot rotate: the deck counts as incomplete
    c.Inicio = 0;
    c.Fin = 23;
    WriteSection(1, c);
    TfrmDeck1 never(&m_Host, 0);
    TfrmDeck1 noRotation(&m_Host, 1);
    EXPECT_FALSE(noRotation.EstaConfigurado());

    SetClock(QDateTime(QDate(2024, 5, 13), QTime(23, 0, 0)));
    never.btnRecordClick();
    // Record outside the hours is not refused: the timer runs and each tick looks at the window
    // again.
    EXPECT_TRUE(never.Timer->isActive());
    EXPECT_TRUE(never.ArchivoActual.isEmpty());
    SetClock(QDateTime(QDate(2024, 5, 13), QTime(1, 0, 0)));
    never.TimerTimer();
    EXPECT_TRUE(never.ArchivoActual.isEmpty());

    noRotation.btnRecordClick();
    EXPECT_FALSE(noRotation.Grabando);
    EXPECT_TRUE(noRotation.ArchivoActual.isEmpty());
    EXPECT_FALSE(noRotation.tmrCambiaArchivo->isActive());
    // An incomplete deck shows no failure line; it only goes over to the one-minute interval.
    EXPECT_EQ(noRotation.lblArchivo->text(), "");
    EXPECT_EQ(noRotation.Timer->interval(), 60000);
}

TEST_F(DeckFrame, UnreachableStreamShowsFailureAWithTheOpeningsError) {
    TConfDeck c = DeviceDeck("WEB");
    c.GrabandoURL = true;
    c.URL = "http://127.0.0.1:1/radio"; // refused at once
    c.Canal = -1;
    WriteSection(0, c);
    TfrmDeck1 deck(&m_Host, 0);
    deck.btnRecordClick();
    EXPECT_TRUE(deck.Grabando) << "starting: the stream is being opened";
    EXPECT_TRUE(deck.AbriendoURL());
    // The stream deck was stored without a channel; starting it turns -1 into 0.
    EXPECT_EQ(deck.Canal, 0);
    // The opening runs on a worker and its result arrives through the event loop, so the test has
    // to keep events running while it waits.
    ASSERT_TRUE(WaitFor([&] { return !deck.AbriendoURL(); }, 15000));
    EXPECT_FALSE(deck.Grabando);
    const QString line = deck.lblArchivo->text();
    EXPECT_TRUE(line.contains(": No fue posible iniciar la grabacion. Error: BASS_ERROR_"))
        << line.toStdString();
    // BASS keeps its last error for each thread. The code must be taken on the worker that opened
    // the stream, because on the deck's own thread it could read BASS_OK.
    EXPECT_FALSE(line.endsWith("BASS_OK")) << line.toStdString();
    EXPECT_EQ(deck.HStreamURL, 0u);
    EXPECT_EQ(deck.HRecording, 0u);
}

TEST_F(DeckFrame, StopOrCloseDuringOpeningDropsTheLateStream) {
    SilentServer server; // accepts connections and never answers
    ASSERT_GT(server.Port(), 0);
    // Shortened so that both openings end within the 4000 ms waited below; even one after the
    // other they would take about 3000.
    BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, 1500);
    TConfDeck c = DeviceDeck("WEB");
    c.GrabandoURL = true;
    c.URL = QString("http://127.0.0.1:%1/radio").arg(server.Port());
    WriteSection(0, c);
    WriteSection(1, c);

    TfrmDeck1 deck(&m_Host, 0);
    deck.btnRecordClick();
    ASSERT_TRUE(deck.AbriendoURL());
    // A second toggle while the opening runs stops the deck instead of opening again.
    deck.btnStopClick();
    EXPECT_FALSE(deck.Grabando);
    // Given up at once from the deck's view, although the worker is still waiting for the server.
    EXPECT_FALSE(deck.AbriendoURL());

    // Held by pointer so that the deck can be destroyed in the middle of its opening, before the
    // worker has a result to deliver.
    auto gone = std::make_unique<TfrmDeck1>(&m_Host, 1);
    gone->btnRecordClick();
    ASSERT_TRUE(gone->AbriendoURL());
    gone.reset(); // the worker's result must not reach it

    // Let both workers time out and post their results.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 4000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_FALSE(deck.Grabando);
    EXPECT_EQ(deck.lblArchivo->text(), "") << "a dropped opening shows no failure";
    // Waits for workers that are still running before the time-out, which is global to BASS, goes
    // back to 5000.
    TfrmDeck1::CancelaAperturasURL(2000);
    BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, 5000);
}

// Each case stops at a different check before the device is touched. The deck must name the cause
// and the folder, leave no file, and try again at growing intervals.
TEST_F(DeckFrame, AStartTheDiskOrFolderRefusesSaysWhyLeavesNoFileAndBacksOff) {
    SmallDisk full(256);
    SmallDisk readOnly(256);
    if (!full.Ok() || !readOnly.Ok())
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    full.Fill();
    // The folders are made while the disk can still be written, so this case fails on writing the
    // file and not on creating its folder.
    ASSERT_TRUE(QDir().mkpath(readOnly.Path() + "/XH111/2024 05"));
    ASSERT_TRUE(readOnly.ReadOnly(true));
    // A regular file where the station's folder should be.
    ASSERT_TRUE(QDir().mkpath(m_Root.filePath("blocked")));
    QFile inTheWay(m_Root.filePath("blocked/XH111"));
    ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    inTheWay.close();

    struct Case {
        QString ruta;
        QString cause;
    } cases[] = {
        {m_Root.filePath("blocked") + "/", ": No fue posible crear la carpeta "},
        {readOnly.Path() + "/", ": No fue posible escribir en la carpeta "},
        {full.Path() + "/", ": Disco lleno, no fue posible escribir en "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cause.toStdString());
        TConfDeck conf = DeviceDeck("XH111");
        conf.Dispositivo = 999; // past the disk, the start would fail on the device
        conf.Ruta = c.ruta;
        WriteSection(0, conf);
        // The log goes on through the cases, so only the part added after this point is examined.
        const QString logBefore = LogText();
        TfrmDeck1 deck(&m_Host, 0);
        // With transfers on, a file that was closed by mistake would be reported and counted by
        // closed.
        deck.FTPActivo = true;
        ClosedFiles closed(&deck);
        deck.btnRecordClick();
        EXPECT_FALSE(deck.Grabando);
        const QString line = deck.lblArchivo->text();
        EXPECT_TRUE(line.contains(c.cause + c.ruta + "XH111/2024 05/")) << line.toStdString();
        EXPECT_EQ(deck.lblArchivo->toolTip(), line) << "the whole line, whatever the width";
        EXPECT_EQ(deck.lblArchivo->palette().color(QPalette::WindowText), QColor(Qt::red));
        // Each try that fails the same way waits twice as long as the last.
        for (const int interval : {1000, 2000, 4000}) {
            EXPECT_EQ(deck.Timer->interval(), interval);
            deck.TimerTimer();
        }
        EXPECT_EQ(closed.count(), 0) << "nothing was written, nothing is queued";
        // Apart from what the test itself put there, the disk's filler and the file in the
        // folder's place, nothing may remain.
        for (const QString &f : FilesBelow(c.ruta))
            EXPECT_TRUE(f.endsWith("/filler") || f.endsWith("/XH111")) << f.toStdString();
        // Closing the deck ends the run of failures, and only then is their count written to the
        // log.
        deck.FormClose();
        const QString log = LogText().mid(logBefore.size());
        // mid(2) drops the colon and space that belong to the red line, as the log has its own
        // prefix.
        EXPECT_EQ(log.count("XH111 --> " + c.cause.mid(2)), 1) << log.toStdString();
        EXPECT_TRUE(log.contains("XH111 --> La falla anterior se repitió 4 veces"))
            << log.toStdString();
    }

    // Space freed: the next try passes the disk and goes on to the device.
    full.Free();
    TConfDeck conf = DeviceDeck("XH111");
    conf.Dispositivo = 999;
    conf.Ruta = full.Path() + "/";
    WriteSection(0, conf);
    TfrmDeck1 deck(&m_Host, 0);
    // Filled again after the settings are written, so that the first try fails on the disk;
    // freeing it then lets the same deck get as far as the missing device.
    full.Fill();
    deck.btnRecordClick();
    EXPECT_TRUE(deck.lblArchivo->text().contains("Disco lleno"));
    full.Free();
    deck.TimerTimer();
    EXPECT_TRUE(deck.lblArchivo->text().contains("No fue posible iniciar la grabacion"))
        << deck.lblArchivo->text().toStdString();
    readOnly.ReadOnly(false);
}

TEST_F(DeckFrame, AFullDiskIsTriedAgainAsSoonAsSpaceIsFreed)
{
    SmallDisk full(256);
    if (!full.Ok())
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    full.Fill();
    TConfDeck conf = DeviceDeck("XH111");
    conf.Dispositivo = 999; // past the disk, the start fails on the device
    conf.Ruta = full.Path() + "/";
    WriteSection(0, conf);
    TfrmDeck1 deck(&m_Host, 0);
    deck.FTPActivo = true;
    ClosedFiles closed(&deck);
    deck.btnRecordClick();
    ASSERT_TRUE(deck.lblArchivo->text().contains("Disco lleno"))
        << deck.lblArchivo->text().toStdString();
    // Failures in a row push the next try far off.
    for (int i = 0; i < 4; ++i)
        deck.TimerTimer();
    EXPECT_EQ(deck.Timer->interval(), 16000);
    Pump(1500);
    EXPECT_TRUE(deck.lblArchivo->text().contains("Disco lleno")) << "nothing changed: no try";
    full.Free();
    // The disk is looked at every second: the try comes with the room, not with the back-off.
    ASSERT_TRUE(WaitFor(
        [&] { return deck.lblArchivo->text().contains("No fue posible iniciar la grabacion"); },
        5000))
        << deck.lblArchivo->text().toStdString();
    EXPECT_EQ(closed.count(), 0);
    EXPECT_TRUE(FilesBelow(full.Path()).isEmpty());
}

TEST_F(DeckFrame, OneStreamOpeningAtATime) {
    const QString base = qEnvironmentVariable("QV_STREAM_URL_BASE");
    if (base.isEmpty())
        QV_SKIP_WITHOUT("streams", "QV_STREAM_URL_BASE not set: no loopback stream server");
    const QString id = QString("one-opening-%1").arg(getpid());
    TConfDeck c = DeviceDeck("WEB");
    c.GrabandoURL = true;
    c.URL = base + "/stall?id=" + id; // answers nothing: each opening waits for its time-out
    WriteSection(0, c);
    TfrmDeck1 deck(&m_Host, 0);
    BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, 1500);
    deck.btnRecordClick();
    ASSERT_TRUE(WaitFor([&] { return StationConnections(base, id) == 1; }, 3000));
    // Stop and Record again while the first opening still waits for the server.
    deck.btnStopClick();
    deck.btnRecordClick();
    EXPECT_TRUE(deck.AbriendoURL());
    Pump(700);
    EXPECT_EQ(StationConnections(base, id), 1) << "the second opening waits for the first";
    ASSERT_TRUE(WaitFor([&] { return StationConnections(base, id) == 2; }, 5000))
        << "and runs once the first has ended";
    deck.btnStopClick();
    TfrmDeck1::CancelaAperturasURL(2000);
    BASS_SetConfig(BASS_CONFIG_NET_TIMEOUT, 5000);
}
