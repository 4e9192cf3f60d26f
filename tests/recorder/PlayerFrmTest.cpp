// The playback window as an operator uses it, offscreen: what a recording's name shows (read
// from its end), the drive list, the folder list and the file mask, play with the station, date
// and time of day, play twice, pause twice (and before any play), stop, the slider, a damaged
// file, a recording and a folder whose names are not UTF-8, and the folder kept in the program
// settings when the window closes. Also a stream deck whose recording
// split stays on the no-sound device while the player works on the main thread's device 1.
#include "PlayerFrm.h"

#include "DeckTestSupport.h"
#include "MainFrm.h"
#include "PlayerCore.h"
#include "ProgramFilesGuard.h"
#include "ServiceSupport.h"
#include "VmkDXPlayer.h"
#include "VmkDialogs.h"
#include "VmkFileNames.h"
#include "VmkIniFile.h"
#include "VmkLevel.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QMouseEvent>
#include <QProcess>
#include <QSlider>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

using decktest::Pump;
using decktest::WaitFor;

// ---- Names and drives ------------------------------------------------------------------------

TEST(RecordingNames, StationDateAndTimeAreReadFromTheEnd)
{
    struct Case {
        const char *file, *station, *date, *time;
    } cases[] = {
        {"XH111_20240315_134500.mp3", "XH111", "2024/03/15", "13:45:00"},
        {"/rec/XH111/2024 03/XH111_20240315_134500_2.mp3", "XH111", "2024/03/15", "13:45:00"},
        {"Radio_Uno_20241231_235959.m4a", "Radio_Uno", "2024/12/31", "23:59:59"},
        {"XH_1_11_20240101_000000_13.mp3", "XH_1_11", "2024/01/01", "00:00:00"},
        {"99_20240315_134500_20240316_101010.mp3", "99_20240315_134500", "2024/03/16", "10:10:10"},
        // Names that fit no pattern: the whole name, no date, no time.
        {"notas de la semana.mp3", "notas de la semana.mp3", "", ""},
        {"XH111_20240315_996699.mp3", "XH111_20240315_996699.mp3", "", ""},
        {"XH111_2024031_134500.mp3", "XH111_2024031_134500.mp3", "", ""},
        {"XH111_20240315_134500_.mp3", "XH111_20240315_134500_.mp3", "", ""},
        {"", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const reproductor::DatosGrabacion d = reproductor::DatosDeArchivo(c.file);
        EXPECT_EQ(d.Estacion, c.station);
        EXPECT_EQ(d.Fecha, c.date);
        EXPECT_EQ(d.HoraInicio.isValid() ? d.HoraInicio.toString("HH:mm:ss") : QString(), c.time);
    }
}

// A name kept by its bytes (copied from a Windows share, a Latin-1 station name) is read as it
// reads.
TEST(RecordingNames, ANameThatIsNotUtf8IsReadAsItReads)
{
    const reproductor::DatosGrabacion d = reproductor::DatosDeArchivo(
        NombreDeBytes("/rec/Copias/Estaci\xf3n Caf\xe9_20240315_134500.mp3"));
    EXPECT_EQ(d.Estacion, QString::fromUtf8("Estación Café"));
    EXPECT_EQ(d.Fecha, "2024/03/15");
    ASSERT_TRUE(d.HoraInicio.isValid());
    EXPECT_EQ(d.HoraInicio.toString("HH:mm:ss"), "13:45:00");
    const reproductor::DatosGrabacion otro =
        reproductor::DatosDeArchivo(NombreDeBytes("notas \xf1.mp3"));
    EXPECT_EQ(otro.Estacion, QString::fromUtf8("notas ñ.mp3"));
    EXPECT_FALSE(otro.HoraInicio.isValid());
}

TEST(PlayerDrives, TheRootAndTheDecksFileSystemsWithoutPseudoOnes)
{
    QTemporaryDir deckRoot;
    ASSERT_TRUE(deckRoot.isValid());
    const QString notYet = deckRoot.filePath("Grabaciones/aun no");
    const QStringList drives = reproductor::UnidadesGrabacion({notYet, QString()});
    EXPECT_TRUE(drives.contains("/"));
    EXPECT_TRUE(drives.contains(QStorageInfo(deckRoot.path()).rootPath()));
    EXPECT_EQ(drives.size(), QSet<QString>(drives.begin(), drives.end()).size());
    EXPECT_FALSE(drives.contains("/proc"));
    EXPECT_FALSE(drives.contains("/sys"));
    EXPECT_FALSE(drives.contains("/dev"));
    for (const char *type : {"proc", "sysfs", "tmpfs", "devpts", "cgroup2", "autofs"})
        EXPECT_TRUE(reproductor::EsSistemaVirtual(type)) << type;
    for (const char *type : {"ext4", "xfs", "btrfs", "nfs4", "cifs", "fuse.sshfs", "overlay"})
        EXPECT_FALSE(reproductor::EsSistemaVirtual(type)) << type;
}

// ---- The window ------------------------------------------------------------------------------

namespace {

// A folder of recordings as the recorder leaves them, made with its own encoder.
class PlayerWindow : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        const QString station = s_dir->filePath("XH111/2024 03");
        QDir().mkpath(station);
        QDir().mkpath(s_dir->filePath("XH111/2024 04"));
        // 95 s of a quiet tone, at a low bit rate so that it is made in a moment.
        const QString mp3 = station + "/XH111_20240315_134500.mp3";
        s_recording =
            QProcess::execute("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=22050:duration=95", "-ac",
                                         "1", "-c:a", "libmp3lame", "-b:a", "32k", mp3}) == 0
                ? mp3
                : QString();
        // The hour-long recording is made by the one test that plays it.
        for (const char *other : {"notas.txt", "toma.wav", "entrevista.M4A", "vieja.wma",
                                  "XH111_20240315_150000.mp3"}) {
            QFile f(station + "/" + other);
            f.open(QIODevice::WriteOnly);
        }
        QFile junk(station + "/XH111_20240315_170000.mp3");
        junk.open(QIODevice::WriteOnly);
        junk.write(QByteArray(20000, '\x33'));
        // Copied from a Windows share: a folder and a recording named in Latin-1.
        const QByteArray copies = QFile::encodeName(s_dir->filePath("Copias"));
        QDir().mkpath(s_dir->filePath("Copias"));
        ::mkdir((copies + "/Estaci\xf3n").constData(), 0755);
        QFile::copy(mp3, s_dir->filePath("Copias/copia.mp3"));
        ::rename((copies + "/copia.mp3").constData(),
                 (copies + "/Estaci\xf3n/Estaci\xf3n_20240315_134500.mp3").constData());
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        if (!std::getenv("PULSE_SERVER"))
            QV_SKIP_WITHOUT("pulse",
                            "PULSE_SERVER not set: no sound server for the playback window");
        ASSERT_FALSE(s_recording.isEmpty()) << "ffmpeg could not make the test recording";
        ClearDialogsShownForTests();
        SetDialogResponderForTests([](const TDialogRequest &, QString &) { return int(mrOk); });
        m_frm = std::make_unique<TfrmPlayer>();
        m_frm->show();
    }
    void TearDown() override
    {
        m_frm.reset();
        SetDialogResponderForTests({});
    }

    QString StationFolder() const { return s_dir->filePath("XH111/2024 03"); }
    QStringList Items(QListWidget *list) const
    {
        QStringList items;
        for (int i = 0; i < list->count(); ++i)
            items << list->item(i)->text().trimmed();
        return items;
    }
    void Select(const QString &file)
    {
        const auto found = m_frm->Archivos->findItems(file, Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1) << file.toStdString();
        m_frm->Archivos->setCurrentItem(found[0]);
    }
    void ClickSlider(int x)
    {
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(x, 10),
                          m_frm->slPosicion->mapToGlobal(QPointF(x, 10)), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(m_frm->slPosicion, &press);
    }

    static inline QTemporaryDir *s_dir = nullptr;
    static inline QString s_recording;
    std::unique_ptr<TfrmPlayer> m_frm;
};

} // namespace

TEST_F(PlayerWindow, TheFolderListOpensFoldersAndTheFileListShowsTheRecordings)
{
    EXPECT_EQ(m_frm->size(), QSize(607, 489));
    EXPECT_EQ(m_frm->windowTitle(), "Reproductor");
    EXPECT_EQ(m_frm->dlbDirectorios->Directory(), "/");
    EXPECT_GT(m_frm->JvDriveCombo1->count(), 0);

    m_frm->dlbDirectorios->SetDirectory(s_dir->filePath("XH111"));
    QStringList items = Items(m_frm->dlbDirectorios);
    // The ancestors down to the folder, then its sub-folders.
    EXPECT_EQ(items.first(), "/");
    ASSERT_GE(items.size(), 3);
    EXPECT_EQ(items.mid(items.size() - 3), (QStringList{"XH111", "2024 03", "2024 04"}));
    EXPECT_TRUE(Items(m_frm->Archivos).isEmpty());

    // A double click opens "2024 03"; the file list follows with the mask's files.
    QListWidgetItem *month = m_frm->dlbDirectorios->item(int(items.size()) - 2);
    emit m_frm->dlbDirectorios->itemActivated(month);
    EXPECT_EQ(m_frm->dlbDirectorios->Directory(), StationFolder());
    EXPECT_EQ(Items(m_frm->Archivos),
              (QStringList{"entrevista.M4A", "vieja.wma", "XH111_20240315_134500.mp3",
                           "XH111_20240315_150000.mp3", "XH111_20240315_170000.mp3"}));
    // The drive list shows the file system that holds the folder.
    EXPECT_EQ(m_frm->JvDriveCombo1->currentData().toString(),
              QStorageInfo(StationFolder()).rootPath());

    // An empty or relative folder keeps the one shown; one that does not exist shows the
    // process's current folder.
    m_frm->dlbDirectorios->SetDirectory("");
    m_frm->dlbDirectorios->SetDirectory("XH111");
    EXPECT_EQ(m_frm->dlbDirectorios->Directory(), StationFolder());
    m_frm->dlbDirectorios->SetDirectory(s_dir->filePath("no existe"));
    EXPECT_EQ(m_frm->dlbDirectorios->Directory(), QDir::currentPath());

    // Choosing a drive opens its root.
    m_frm->JvDriveCombo1->setCurrentIndex(0);
    emit m_frm->JvDriveCombo1->activated(0);
    EXPECT_EQ(m_frm->dlbDirectorios->Directory(), m_frm->JvDriveCombo1->itemData(0).toString());
}

TEST_F(PlayerWindow, PlayShowsStationDateAndTheTimeOfDayOfThePosition)
{
    m_frm->dlbDirectorios->SetDirectory(StationFolder());
    // Nothing selected: nothing happens.
    m_frm->btnReproducirClick();
    EXPECT_EQ(m_frm->Player->Stream(), 0u);
    EXPECT_FALSE(m_frm->btnReproducir->isChecked());

    Select("XH111_20240315_134500.mp3");
    m_frm->btnReproducir->click();
    ASSERT_NE(m_frm->Player->Stream(), 0u) << m_frm->Player->Error().toStdString();
    EXPECT_TRUE(m_frm->Player->IsPlaying());
    EXPECT_TRUE(m_frm->btnReproducir->isChecked());
    EXPECT_FALSE(m_frm->btnPausa->isChecked());
    EXPECT_EQ(m_frm->lblEstacion->text(), "XH111");
    EXPECT_EQ(m_frm->lblFecha->text(), "2024/03/15");
    EXPECT_TRUE(m_frm->slPosicion->isEnabled());
    EXPECT_EQ(m_frm->slPosicion->maximum(), 95);

    // 90 s into the file the sound went on air at 13:46:30.
    m_frm->Player->Seek(90.2);
    ASSERT_TRUE(WaitFor([&] { return m_frm->lblHora->text() == "13:46:30"; }, 2000))
        << m_frm->lblHora->text().toStdString();
    EXPECT_EQ(m_frm->slPosicion->value(), 90);

    // Play again: from the start.
    m_frm->btnReproducir->click();
    EXPECT_LT(m_frm->Player->PositionSecs(), 0.2);
    ASSERT_TRUE(WaitFor([&] { return m_frm->lblHora->text() == "13:45:00"; }, 2000));

    // Stop: the window is reset.
    m_frm->btnStop->click();
    EXPECT_FALSE(m_frm->Player->IsPlaying());
    EXPECT_EQ(m_frm->lblEstacion->text(), "");
    EXPECT_EQ(m_frm->lblHora->text(), "");
    EXPECT_EQ(m_frm->slPosicion->value(), 0);
    EXPECT_FALSE(m_frm->btnReproducir->isChecked());
    EXPECT_EQ(m_frm->VULeft->Level(), -50);
    EXPECT_TRUE(DialogsShownForTests().empty());
}

TEST_F(PlayerWindow, ARecordingWhoseNameIsNotUtf8IsListedAndPlayed)
{
    // The folder list reaches the folder, the file list shows the recording as its name reads.
    m_frm->dlbDirectorios->SetDirectory(s_dir->filePath("Copias"));
    const QString estacion = QString::fromUtf8("Estación");
    const QStringList folders = Items(m_frm->dlbDirectorios);
    ASSERT_EQ(folders.last(), estacion);
    emit m_frm->dlbDirectorios->itemActivated(
        m_frm->dlbDirectorios->item(m_frm->dlbDirectorios->count() - 1));
    EXPECT_EQ(NombreABytes(m_frm->dlbDirectorios->Directory()),
              QFile::encodeName(s_dir->filePath("Copias")) + "/Estaci\xf3n");
    EXPECT_EQ(Items(m_frm->Archivos), QStringList{estacion + "_20240315_134500.mp3"});

    Select(estacion + "_20240315_134500.mp3");
    m_frm->btnReproducir->click();
    ASSERT_NE(m_frm->Player->Stream(), 0u) << m_frm->Player->Error().toStdString();
    EXPECT_TRUE(m_frm->Player->IsPlaying());
    EXPECT_EQ(m_frm->lblEstacion->text(), estacion);
    EXPECT_EQ(m_frm->lblFecha->text(), "2024/03/15");
    EXPECT_EQ(m_frm->slPosicion->maximum(), 95);
    m_frm->Player->Seek(90.2);
    ASSERT_TRUE(WaitFor([&] { return m_frm->lblHora->text() == "13:46:30"; }, 2000))
        << m_frm->lblHora->text().toStdString();
    EXPECT_TRUE(DialogsShownForTests().empty());
}

// Pause before anything was played starts the player's clock on no file: the time shown is
// the start of the day, as nothing has been started.
TEST_F(PlayerWindow, PauseBeforeAnyPlayShowsMidnight)
{
    m_frm->dlbDirectorios->SetDirectory(StationFolder());
    m_frm->btnPausa->click();
    // Both buttons swap their states, from not pressed.
    EXPECT_TRUE(m_frm->btnReproducir->isChecked());
    EXPECT_TRUE(m_frm->btnPausa->isChecked());
    EXPECT_EQ(m_frm->Player->Stream(), 0u);
    ASSERT_TRUE(WaitFor([&] { return !m_frm->lblHora->text().isEmpty(); }, 2000));
    EXPECT_EQ(m_frm->lblHora->text(), "00:00:00");
    EXPECT_EQ(m_frm->lblEstacion->text(), "");
}

TEST_F(PlayerWindow, PauseTwiceResumesWhereItStopped)
{
    m_frm->dlbDirectorios->SetDirectory(StationFolder());
    Select("XH111_20240315_134500.mp3");
    m_frm->btnReproducir->click();
    Pump(600);
    m_frm->btnPausa->click();
    EXPECT_FALSE(m_frm->btnReproducir->isChecked());
    EXPECT_TRUE(m_frm->btnPausa->isChecked());
    EXPECT_FALSE(m_frm->Player->IsPlaying());
    // (What the null sink reports as heard lags a little when no one listens to it.)
    const double paused = m_frm->Player->PositionSecs();
    EXPECT_GT(paused, 0.0);
    Pump(400);
    EXPECT_EQ(m_frm->Player->PositionSecs(), paused);
    m_frm->btnPausa->click();
    EXPECT_TRUE(m_frm->btnReproducir->isChecked());
    EXPECT_FALSE(m_frm->btnPausa->isChecked());
    EXPECT_TRUE(m_frm->Player->IsPlaying());
    ASSERT_TRUE(WaitFor([&] { return m_frm->Player->PositionSecs() > paused + 0.1; }, 3000));
    EXPECT_LT(m_frm->Player->PositionSecs(), paused + 3.0);
}

TEST_F(PlayerWindow, AClickOnTheSliderSeeksInProportion)
{
    const QString hour = StationFolder() + "/XH111_20240315_150000.mp3";
    ASSERT_EQ(QProcess::execute("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                           "anullsrc=r=8000:cl=mono", "-t", "3600", "-c:a",
                                           "libmp3lame", "-b:a", "8k", hour}),
              0);
    m_frm->dlbDirectorios->SetDirectory(StationFolder());
    Select("XH111_20240315_150000.mp3");
    m_frm->btnReproducir->click();
    ASSERT_NEAR(m_frm->Player->LengthSecs(), 3600, 1.0);
    // The middle of a 150-pixel slider on an hour.
    ClickSlider(75);
    EXPECT_EQ(m_frm->slPosicion->value(), 1800);
    EXPECT_NEAR(m_frm->Player->PositionSecs(), 1800, 0.1);
    // Dragging with the button held: the slider follows, the player follows the slider.
    QMouseEvent move(QEvent::MouseMove, QPointF(100, 10),
                     m_frm->slPosicion->mapToGlobal(QPointF(100, 10)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(m_frm->slPosicion, &move);
    EXPECT_EQ(m_frm->slPosicion->value(), 2400);
    EXPECT_NEAR(m_frm->Player->PositionSecs(), 2400, 0.1);
    // Seen in the time of day: 15:00:00 plus 40 minutes.
    ASSERT_TRUE(WaitFor([&] { return m_frm->lblHora->text() == "15:40:00"; }, 2000))
        << m_frm->lblHora->text().toStdString();
}

TEST_F(PlayerWindow, ADamagedFilePlaysNothingAndShowsNoBox)
{
    m_frm->dlbDirectorios->SetDirectory(StationFolder());
    Select("XH111_20240315_170000.mp3");
    m_frm->btnReproducir->click();
    EXPECT_EQ(m_frm->Player->Stream(), 0u);
    EXPECT_FALSE(m_frm->Player->Error().isEmpty());
    EXPECT_FALSE(m_frm->slPosicion->isEnabled());
    EXPECT_EQ(m_frm->lblEstacion->text(), "XH111");
    EXPECT_EQ(m_frm->lblFecha->text(), "2024/03/15");
    Pump(200);
    EXPECT_EQ(m_frm->lblHora->text(), "17:00:00");
    // A name that is no recording's: the whole name, nothing else.
    Select("vieja.wma");
    m_frm->btnReproducir->click();
    EXPECT_EQ(m_frm->lblEstacion->text(), "vieja.wma");
    EXPECT_EQ(m_frm->lblFecha->text(), "");
    Pump(200);
    EXPECT_EQ(m_frm->lblHora->text(), "");
    EXPECT_TRUE(DialogsShownForTests().empty());
}

// ---- From the main window --------------------------------------------------------------------

TEST(PlayerFromMainWindow, ClosingStopsThePlayerAndKeepsTheFolder)
{
    if (!std::getenv("PULSE_SERVER"))
        QV_SKIP_WITHOUT("pulse", "PULSE_SERVER not set: no sound server for the playback window");
    ProgramFilesGuard files({TfrmMain::ProgramSettingsPath(), deck::RutaConfDecks()});
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QDir().mkpath(dir.filePath("XH111"));
    const QString wav = dir.filePath("XH111/XH111_20240315_134500.mp3");
    ASSERT_EQ(QProcess::execute("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                           "sine=frequency=440:duration=20", "-c:a", "libmp3lame",
                                           "-b:a", "32k", wav}),
              0);
    TfrmMain main;
    RutaReproductor = dir.filePath("XH111");
    bool wasPlaying = false;
    TVmkDXPlayer *player = nullptr;
    // While the window is up: play the recording, then close it with its close box.
    QTimer::singleShot(0, [&] {
        auto *frm = qobject_cast<TfrmPlayer *>(QApplication::activeModalWidget());
        ASSERT_NE(frm, nullptr);
        EXPECT_EQ(frm->dlbDirectorios->Directory(), dir.filePath("XH111"));
        frm->Archivos->setCurrentRow(0);
        frm->btnReproducirClick();
        Pump(300);
        wasPlaying = frm->Player->IsPlaying();
        player = frm->Player;
        QObject::connect(player, &QObject::destroyed, [&] { player = nullptr; });
        frm->dlbDirectorios->SetDirectory(dir.path());
        frm->close();
    });
    main.mnuReproductorClick();
    EXPECT_TRUE(wasPlaying);
    EXPECT_EQ(player, nullptr); // freed with the window
    EXPECT_EQ(RutaReproductor, dir.path());
    TIniFile ini(TfrmMain::ProgramSettingsPath());
    EXPECT_EQ(ini.ReadString("CONFIG", "RUTA", QString()), dir.path());
}

// ---- A stream deck beside the player -------------------------------------------------------

namespace {

class StreamDeckBesidePlayer : public decktest::DeckFixture
{
protected:
    void SetUp() override
    {
        DeckFixture::SetUp();
        m_Base = qEnvironmentVariable("QV_STREAM_URL_BASE");
        if (m_Base.isEmpty())
            QV_SKIP_WITHOUT("streams", "QV_STREAM_URL_BASE not set: no loopback stream server");
        if (!decktest::HaveSound())
            QV_SKIP_WITHOUT("pulse", "PULSE_SERVER not set: no sound server");
    }
    QString m_Base;
};

} // namespace

// The player selects output device 1 on the main thread, where the deck's stream opening ends:
// the deck's recording split still goes on the no-sound device, its monitor on its own device.
TEST_F(StreamDeckBesidePlayer, TheRecordingSplitStaysOnTheNoSoundDevice)
{
    TConfDeck c = decktest::DeviceDeck("WEB");
    c.GrabandoURL = true;
    c.URL = m_Base + "/tone440.mp3";
    c.Canal = -1;
    c.TarjetaMonitor = 2;
    WriteSection(0, c);
    TfrmDeck1 deck(&m_Host, 0);
    const QString tone = m_Root.filePath("tone.wav");
    ASSERT_TRUE(decktest::WriteTone(tone, 2, 44100, 440.0, false));
    TVmkDXPlayer player(&m_Host);
    player.SetAudioDeviceIndex(1);
    player.SetAutoCue(false);

    deck.btnRecordClick();
    // While the stream is being opened, the player opens and plays on device 1.
    player.Open(tone);
    player.Play();
    EXPECT_EQ(BASS_GetDevice(), 1u);
    ASSERT_TRUE(WaitFor([&] { return !deck.AbriendoURL(); }, 15000));
    ASSERT_TRUE(deck.Grabando);
    EXPECT_EQ(BASS_ChannelGetDevice(deck.HRecording), 0u);
    EXPECT_EQ(BASS_ChannelGetDevice(deck.HMonitor), 2u);
    EXPECT_EQ(BASS_ChannelGetDevice(player.Stream()), 1u);
    // The player's next file still goes on its own device.
    player.Open(tone);
    EXPECT_EQ(BASS_ChannelGetDevice(player.Stream()), 1u);
    player.Stop();
    deck.btnStopClick();
}
