// The main window's start-up as a user sees it: how many decks stand where, how big the
// window is, which decks the start-up box names, a workstation set up for no deck, and the
// upload queue that the window loads, extends and saves beside the program.
#include "MainFrm.h"

#include "ConfDecks.h"
#include "Deck1Frm.h"
#include "VmkDialogs.h"
#include "VmkIniFile.h"
#include "vmkUtils.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

namespace {

// The program's files live beside the executable, so the tests use the test program's
// folder and put back whatever was there before.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each of the four files is read into memory and then removed, so a test starts with none
        // of them. nullopt marks a file that could not be opened, which keeps it apart from one
        // that was there but empty.
        for (const QString &path : {TfrmMain::ProgramSettingsPath(), deck::RutaConfDecks(),
                                    TfrmMain::FtpQueuePath(), TfrmMain::FtpJournalPath()}) {
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                m_saved[path] = f.readAll();
            else
                m_saved[path] = std::nullopt;
            f.close();
            QFile::remove(path);
        }
        ClearDialogsShownForTests();
        SetDialogResponderForTests([](const TDialogRequest &, QString &) { return int(mrOk); });
    }

    void TearDown() override
    {
        // The window goes before the files are put back, so nothing it might write while being
        // destroyed can replace the restored contents.
        m_window.reset();
        SetDialogResponderForTests({});
        ClearDialogsShownForTests();
        // The upload queue test leaves a folder in place of the queue file, and QFile::remove does
        // not delete folders.
        QDir(TfrmMain::FtpQueuePath()).removeRecursively();
        for (const auto &[path, data] : m_saved) {
            QFile::remove(path);
            // A file that was not there before the test stays removed.
            if (data) {
                QFile f(path);
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(*data);
            }
        }
    }

    void WriteProgramSettings(int estaciones, bool ftp)
    {
        TIniFile ini(TfrmMain::ProgramSettingsPath());
        ini.WriteInteger("CONFIG", "ESTACIONES", estaciones);
        ini.WriteBool("FTP", "Activo", ftp);
    }

    // A deck that the start-up box does not name. Tests blank one field of it to get an incomplete
    // one.
    static TConfDeck CompleteDeck(const QString &estacion)
    {
        TConfDeck c;
        c.Estacion = estacion;
        c.Ruta = QDir::tempPath() + "/qv-main-test/";
        c.Dispositivo = 0;
        c.Canal = 0;
        c.Muestreo = 44100;
        c.BitRate = 128000;
        c.Formato = 0;
        return c;
    }

    // The new window is built before the old one is destroyed, so a test that calls this twice has
    // both for a moment. The reference is good until the next call or until m_window is reset.
    TfrmMain &NewWindow()
    {
        m_window = std::make_unique<TfrmMain>();
        return *m_window;
    }

    std::map<QString, std::optional<QByteArray>> m_saved;
    // Held by the fixture so that TearDown still destroys the window when an ASSERT leaves the
    // test early.
    std::unique_ptr<TfrmMain> m_window;
};

} // namespace

TEST_F(MainWindowTest, DecksStandInTwoColumnsAndSizeTheWindow)
{
    struct Case {
        int estaciones;
        bool ftp;
        int width;
        int rows;
    };
    // One deck fills one row. Nine decks need a second column but only 8 rows, because the ninth
    // stands at the top of that column: 8 * 70 = 560 pixels, plus the status panel as FTP is on.
    for (const Case c : {Case{1, false, 584, 1}, Case{9, true, 1200, 8}}) {
        SCOPED_TRACE(c.estaciones);
        // Decks without settings: they are placed and scheduled but never record.
        WriteProgramSettings(c.estaciones, c.ftp);
        TfrmMain &w = NewWindow();
        ASSERT_TRUE(w.FormCreate());
        EXPECT_EQ(w.windowTitle(), "Quorvane v" + GetFileVersion());
        ASSERT_EQ(w.Decks.size(), c.estaciones);
        w.show();
        QApplication::processEvents();

        const int deckHeight = w.Decks[0]->height();
        EXPECT_EQ(deckHeight, 70);
        const int status = c.ftp ? TfrmMain::kStatusHeight : 0;
        EXPECT_EQ(w.ClientSize(), QSize(c.width, deckHeight * c.rows + status));
        EXPECT_EQ(w.pnlStatus->isVisible(), c.ftp);
        EXPECT_EQ(w.ScrollBox2->isVisible(), c.estaciones > 8);
        for (int i = 0; i < c.estaciones; ++i) {
            TfrmDeck1 *d = w.Decks[i];
            // Deck 8 is the first in the second column, and 8 % 8 = 0 puts it at y = 0 there.
            QScrollArea *column = i < 8 ? w.ScrollBox1 : w.ScrollBox2;
            EXPECT_EQ(d->parentWidget(), column->widget()) << "deck " << i;
            EXPECT_EQ(d->y(), (i % 8) * deckHeight) << "deck " << i;
            EXPECT_EQ(d->FTPActivo, c.ftp);
            EXPECT_TRUE(d->Timer->isActive()) << "showing the window starts every schedule";
        }
        EXPECT_EQ(w.tmrFTP->isActive(), c.ftp);

        // Widened, the decks take the width (two columns half each) and so does the file line,
        // which runs up to the record button.
        const int wide = c.width + 400;
        w.SetClientSize(wide, w.ClientSize().height());
        QApplication::processEvents();
        // One deck gets the whole 584 + 400 = 984 pixels; with nine, each column gets (1200 + 400)
        // / 2 = 800.
        const int column = c.estaciones > 8 ? wide / 2 : wide;
        for (int i = 0; i < c.estaciones; ++i) {
            EXPECT_EQ(w.Decks[i]->width(), column) << "deck " << i;
            // The line is 309 wide in a 600-pixel deck and takes all the extra width: 309 + 984 -
            // 600 = 693 for the single deck, 309 + 800 - 600 = 509 for the nine.
            EXPECT_EQ(w.Decks[i]->lblArchivo->width(), 309 + column - 600) << "deck " << i;
        }
        w.close();
        m_window.reset();
        // The next case has to start without deck settings again, and the window that used them is
        // already gone.
        QFile::remove(deck::RutaConfDecks());
    }
}

TEST_F(MainWindowTest, StartUpBoxListsIncompleteDecksInIndexOrder)
{
    WriteProgramSettings(3, false);
    // Deck 0 lacks its name and deck 2 its folder, while deck 1 between them is complete and must
    // be left out of the box.
    TConfDeck sinNombre = CompleteDeck("");
    TConfDeck sinRuta = CompleteDeck("XEB 970");
    sinRuta.Ruta.clear();
    deck::GuardaConfDeck(deck::RutaConfDecks(), 0, sinNombre);
    deck::GuardaConfDeck(deck::RutaConfDecks(), 1, CompleteDeck("XEW"));
    deck::GuardaConfDeck(deck::RutaConfDecks(), 2, sinRuta);

    TfrmMain &w = NewWindow();
    ASSERT_TRUE(w.FormCreate());
    // The box comes once the window is up and the decks' schedules run.
    EXPECT_TRUE(DialogsShownForTests().empty());
    w.show();
    QApplication::processEvents();
    // An ASSERT, since the first box is read by index below.
    ASSERT_EQ(DialogsShownForTests().size(), 1u);
    for (TfrmDeck1 *d : w.Decks)
        EXPECT_TRUE(d->Timer->isActive());
    const TDialogRequest &box = DialogsShownForTests()[0];
    EXPECT_EQ(box.kind, TDialogKind::MessageDlg);
    EXPECT_EQ(box.type, mtError);
    EXPECT_EQ(box.buttons, TMsgDlgButtons(mbOK));
    // The line for deck 0 begins with a space because its station name is empty and only the
    // separator and the index remain.
    EXPECT_EQ(box.text, QString("Las siguientes estaciones no están configuradas:\r\n"
                                " (Deck 0)\r\n"
                                "XEB 970 (Deck 2)"));
    // Incomplete decks are still there and shown.
    ASSERT_EQ(w.Decks.size(), 3);
    for (TfrmDeck1 *d : w.Decks)
        EXPECT_FALSE(d->isHidden());
}

TEST_F(MainWindowTest, NoDecksEndsTheProgramAtOnce)
{
    for (int estaciones : {0, -3}) {
        SCOPED_TRACE(estaciones);
        // FTP is switched on here, so an idle tmrFTP is due to the missing decks and not to the
        // setting.
        WriteProgramSettings(estaciones, true);
        TfrmMain &w = NewWindow();
        EXPECT_FALSE(w.FormCreate());
        EXPECT_TRUE(w.Decks.isEmpty());
        EXPECT_TRUE(DialogsShownForTests().empty());
        EXPECT_FALSE(w.tmrFTP->isActive());
        // Giving up this early must not leave a decks file behind either.
        EXPECT_FALSE(QFile::exists(deck::RutaConfDecks()));
    }
}

TEST_F(MainWindowTest, UploadQueueIsLoadedExtendedAndSaved)
{
    WriteProgramSettings(1, true);
    deck::GuardaConfDeck(deck::RutaConfDecks(), 0, CompleteDeck("XEW"));
    {
        // The block closes the file, which flushes it to disk before the window loads the queue.
        QFile f(TfrmMain::FtpQueuePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("/rec/XEW/2024 05/XEW_20240513_130000.mp3\r\n");
    }
    TfrmMain &w = NewWindow();
    ASSERT_TRUE(w.FormCreate());
    ASSERT_EQ(w.lbFTP->count(), 1);
    EXPECT_EQ(w.lbFTP->item(0)->text(), "/rec/XEW/2024 05/XEW_20240513_130000.mp3");

    // A closed file announced by a deck lands in the queue once the event loop runs.
    emit w.Decks[0]->ArchivoCerrado("/rec/XEW/2024 05/XEW_20240513_140000.mp3");
    QApplication::processEvents();
    ASSERT_EQ(w.lbFTP->count(), 2);
    // The list alone would not show that the new entry was saved, so the file is read as well.
    QFile f(TfrmMain::FtpQueuePath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("/rec/XEW/2024 05/XEW_20240513_130000.mp3\r\n"
                                      "/rec/XEW/2024 05/XEW_20240513_140000.mp3\r\n"));
    f.close();

    // A queue file that cannot be written: the user is told, the entry stays queued.
    QFile::remove(TfrmMain::FtpQueuePath());
    // A folder under the queue's name makes the save fail even for root, whom file permissions
    // would not stop.
    ASSERT_TRUE(QDir().mkdir(TfrmMain::FtpQueuePath()));
    ClearDialogsShownForTests();
    // Called directly and not through a deck's signal, so the results are checked without running
    // the event loop.
    w.EncolarArchivoFTP("/rec/XEW/2024 05/XEW_20240513_150000.mp3");
    ASSERT_EQ(w.lbFTP->count(), 3);
    EXPECT_EQ(w.lbFTP->item(2)->text(), "/rec/XEW/2024 05/XEW_20240513_150000.mp3");
    EXPECT_TRUE(w.lblStatus->text().contains("FtpFiles.txt")) << w.lblStatus->text().toStdString();
    // One failed save gives one box, besides the text in the status line.
    ASSERT_EQ(DialogsShownForTests().size(), 1u);
    EXPECT_EQ(DialogsShownForTests()[0].type, mtError);
}

TEST_F(MainWindowTest, RecordingsInProgressAreJournaledUntilTheirDeckIsDoneWithThem)
{
    QTemporaryDir rec;
    ASSERT_TRUE(rec.isValid());
    const QString left = rec.filePath("XEW_20240513_130000.mp3"); // an earlier run's
    {
        QFile f(left);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Recover queues only files that exist and hold data, so this one needs some bytes; their
        // content does not matter.
        f.write(QByteArray(2000, 'x'));
        QFile j(TfrmMain::FtpJournalPath());
        ASSERT_TRUE(j.open(QIODevice::WriteOnly));
        // Two entries, of which only the first has a file. That one is queued, and the start-up
        // takes both out of the journal.
        j.write((left + "\r\n" + rec.filePath("never-written.mp3") + "\r\n").toLocal8Bit());
    }
    WriteProgramSettings(1, true);
    deck::GuardaConfDeck(deck::RutaConfDecks(), 0, CompleteDeck("XEW"));
    TfrmMain &w = NewWindow();
    ASSERT_TRUE(w.FormCreate());
    ASSERT_EQ(w.lbFTP->count(), 1);
    EXPECT_EQ(w.lbFTP->item(0)->text(), left);
    EXPECT_TRUE(w.EnCursoFTP().Items().isEmpty());

    // Returns a marker when the file cannot be opened, so a missing journal does not pass for an
    // emptied one.
    const auto read = [](const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    };
    EXPECT_EQ(read(TfrmMain::FtpJournalPath()), QByteArray());
    const QString a = "/rec/XEW/2024 05/XEW_20240513_140000.mp3";
    const QString b = "/rec/XEW/2024 05/XEW_20240513_150000.mp3";
    emit w.Decks[0]->ArchivoIniciado(a);
    emit w.Decks[0]->ArchivoIniciado(b);
    QApplication::processEvents();
    // Both recordings are listed at once, in the order they were started.
    EXPECT_EQ(read(TfrmMain::FtpJournalPath()), (a + "\r\n" + b + "\r\n").toLocal8Bit());
    // Queued first, then out of the journal; a file dropped as empty just leaves it.
    emit w.Decks[0]->ArchivoCerrado(a);
    emit w.Decks[0]->ArchivoTerminado(a);
    // No ArchivoCerrado was sent for b, so it leaves the journal without reaching the queue.
    emit w.Decks[0]->ArchivoTerminado(b);
    QApplication::processEvents();
    EXPECT_EQ(read(TfrmMain::FtpJournalPath()), QByteArray());
    // The earlier run's file keeps its place ahead of the one closed in this run.
    EXPECT_EQ(read(TfrmMain::FtpQueuePath()), (left + "\r\n" + a + "\r\n").toLocal8Bit());
}

TEST_F(MainWindowTest, AboutBoxShowsNameAndVersion)
{
    WriteProgramSettings(1, false);
    TfrmMain &w = NewWindow();
    ASSERT_TRUE(w.FormCreate());
    QString caption, version;
    // mnuAcercaClick returns only when its box closes, so the reading and the closing are queued
    // first and run in the box's own event loop.
    QTimer::singleShot(0, [&] {
        QWidget *box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        caption = box->windowTitle();
        // Looked up by object name; if no label has that name, version stays empty and the
        // comparison at the end fails.
        if (auto *label = box->findChild<QLabel *>("lblVersion"))
            version = label->text();
        // Ends the modal loop, without which mnuAcercaClick would not return.
        box->close();
    });
    w.mnuAcercaClick();
    EXPECT_EQ(caption, "Acerca de Vormak Quorvane");
    EXPECT_EQ(version, "Vormak Quorvane v" + GetFileVersion());
}
