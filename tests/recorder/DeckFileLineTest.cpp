// The deck's file line when the label is too narrow for it: what stays in view (a table, with
// every character one unit wide), and the main window's decks at its opening width, in one
// column and in two, showing an error's time and cause while their own controls stay whole.
#include "ConfDecks.h"
#include "DeckTestSupport.h"
#include "LineaArchivo.h"
#include "MainFrm.h"
#include "ProgramFilesGuard.h"
#include "VmkIniFile.h"
#include "WindowTestSupport.h"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace
{

int Units(QStringView t)
{
    return int(t.size());
}

} // namespace

TEST(DeckFileLine, WhatStaysInViewOfALineTooWide)
{
    struct Case {
        const char *linea;
        int ancho;
        const char *visible;
    };
    const Case cases[] = {
        // Fits: as it is.
        {"XH111_20240513_142310.mp3", 25, "XH111_20240513_142310.mp3"},
        // The time whole, the error's name whole, the message's beginning in what is left.
        {"20240513 14:23:10: No fue posible iniciar la grabacion. Error: BASS_ERROR_DEVICE", 40,
         "20240513 14:23:10: No \u2026BASS_ERROR_DEVICE"},
        {"20240513 14:23:10: La grabacion se interrumpio. Error: BASS_ERROR_ENDED", 36,
         "20240513 14:23:10:\u0020\u2026BASS_ERROR_ENDED"},
        // A cause longer than the room: its end.
        {"20240513 14:23:10: No fue posible iniciar el codificador. Error: BASS_ERROR_FILEOPEN "
         "(no se encontr\u00F3 el programa lame)",
         40, "20240513 14:23:10: \u2026r\u00F3 el programa lame)"},
        // No inner ": ": as much of the message's beginning as of its end.
        {"20240513 14:23:10: Disco lleno, no fue posible escribir en /srv/g/XH111/2024 05/", 45,
         "20240513 14:23:10: Disco lleno, \u2026111/2024 05/"},
        // A file name: its middle goes.
        {"XH111_20240513_142310.mp3", 15, "XH111_2\u2026310.mp3"},
        // Narrower than the time: cut in the middle like any text.
        {"20240513 14:23:10: Error: BASS_ERROR_DEVICE", 11, "20240\u2026EVICE"},
        {"20240513 14:23:10: x", 1, ""},
        {"20240513 14:23:10: x", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.linea);
        SCOPED_TRACE(c.ancho);
        const QString visible = deck::LineaVisible(QString::fromUtf8(c.linea), c.ancho, Units);
        EXPECT_EQ(visible, QString::fromUtf8(c.visible));
        EXPECT_LE(visible.size(), c.ancho);
    }

    // A character outside the basic plane is never split in two.
    const QString clave = QStringLiteral("XE\U0001D11E\U0001D11E\U0001D11E_1.mp3");
    for (int ancho = 1; ancho < clave.size(); ++ancho) {
        const QString visible = deck::LineaVisible(clave, ancho, Units);
        for (qsizetype i = 0; i < visible.size(); ++i) {
            if (visible[i].isHighSurrogate()) {
                EXPECT_TRUE(i + 1 < visible.size() && visible[i + 1].isLowSurrogate()) << ancho;
            }
            if (visible[i].isLowSurrogate()) {
                EXPECT_TRUE(i > 0 && visible[i - 1].isHighSurrogate()) << ancho;
            }
        }
    }
}

namespace
{

class DeckFileLineWindow : public AnsweredDialogsTest
{
protected:
    ProgramFilesGuard m_files{{TfrmMain::ProgramSettingsPath(), TfrmMain::FtpQueuePath(),
                               TfrmMain::FtpJournalPath(), deck::RutaConfDecks()}};
    QTemporaryDir m_root;
};

// The deck's own controls show their whole text.
void ExpectControlsWhole(TfrmDeck1 *d)
{
    EXPECT_GE(d->chkMonitor->width(), d->chkMonitor->sizeHint().width())
        << d->chkMonitor->text().toStdString();
    EXPECT_LE(d->chkMonitor->geometry().right(), d->btnConfig->x());
    if (d->chkMonitor->isVisibleTo(d)) {
        EXPECT_LT(d->lblEstacion->geometry().right(), d->chkMonitor->x());
    }
    for (QPushButton *b : {d->btnConfig, d->btnRecord, d->btnStop})
        EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()) + 8, b->width())
            << b->text().toStdString();
    EXPECT_LT(d->lblArchivo->geometry().right(), d->btnRecord->x());
}

} // namespace

TEST_F(DeckFileLineWindow, ErrorLinesShowTheirTimeAndCauseInOneColumnAndInTwo)
{
    ASSERT_TRUE(m_root.isValid());
    // A regular file where the station's folder should be, for the folder's error line.
    ASSERT_TRUE(QDir().mkpath(m_root.filePath("blocked")));
    {
        QFile inTheWay(m_root.filePath("blocked/XH222"));
        ASSERT_TRUE(inTheWay.open(QIODevice::WriteOnly));
    }
    // The test station and a sound server for the stream deck's monitor, when they run.
    const QString base = qEnvironmentVariable("QV_STREAM_URL_BASE");
    const bool streams = !base.isEmpty() && decktest::HaveSound();
    for (const int estaciones : {1, 10}) {
        SCOPED_TRACE(estaciones);
        QFile::remove(deck::RutaConfDecks());
        TIniFile(TfrmMain::ProgramSettingsPath()).WriteInteger("CONFIG", "ESTACIONES", estaciones);
        // One deck fails on its device; in two columns, one in the second fails on its folder
        // and one beside it is a stream deck with its monitor box.
        TConfDeck device = decktest::DeviceDeck("XH111");
        device.Dispositivo = 999;
        device.Ruta = m_root.path() + "/";
        deck::GuardaConfDeck(deck::RutaConfDecks(), 0, device);
        TConfDeck folder = device;
        folder.Estacion = "XH222";
        folder.Ruta = m_root.filePath("blocked") + "/";
        const int folderDeck = estaciones - 1;
        if (folderDeck > 0)
            deck::GuardaConfDeck(deck::RutaConfDecks(), folderDeck, folder);
        TConfDeck stream = device;
        stream.Estacion = "WEB";
        stream.GrabandoURL = true;
        stream.URL = streams ? base + "/tone440.mp3?id=file-line" : "http://127.0.0.1:1/none";
        stream.TarjetaMonitor = 1;
        const int streamDeck = estaciones - 2;
        if (streamDeck > 0)
            deck::GuardaConfDeck(deck::RutaConfDecks(), streamDeck, stream);

        TfrmMain w;
        ASSERT_TRUE(w.FormCreate());
        w.show();
        QApplication::processEvents();
        ASSERT_EQ(w.ClientSize().width(), estaciones > 8 ? 1200 : 584) << "the opening width";

        QList<TfrmDeck1 *> failing = {w.Decks[0]};
        if (folderDeck > 0)
            failing << w.Decks[folderDeck];
        for (TfrmDeck1 *d : failing) {
            SCOPED_TRACE(d->Estacion.toStdString());
            d->btnRecordClick();
            ASSERT_FALSE(d->Grabando);
            const QString line = d->lblArchivo->text();
            const QString shown = d->lblArchivo->TextoMostrado();
            ASSERT_GT(d->lblArchivo->fontMetrics().horizontalAdvance(line), d->lblArchivo->width())
                << "the line is wider than the label: " << line.toStdString();
            EXPECT_EQ(d->lblArchivo->toolTip(), line) << "the tooltip keeps the whole line";
            EXPECT_LE(d->lblArchivo->fontMetrics().horizontalAdvance(shown),
                      d->lblArchivo->width());
            // The time stamp, then the message's end: the error's name, or the folder's end
            // (its "yyyy mm/").
            EXPECT_TRUE(shown.startsWith(line.left(19))) << shown.toStdString();
            const QString cause =
                d == w.Decks[0] ? line.mid(line.lastIndexOf(": ") + 2) : line.right(8);
            EXPECT_TRUE(cause.startsWith("BASS_ERROR_") || d != w.Decks[0]) << line.toStdString();
            EXPECT_TRUE(shown.endsWith(cause)) << shown.toStdString();
            if (d != w.Decks[0]) {
                EXPECT_TRUE(shown.mid(19).startsWith("No fue")) << shown.toStdString();
            }
        }
        for (TfrmDeck1 *d : w.Decks)
            ExpectControlsWhole(d);
        if (streamDeck > 0 && streams) {
            // Once its stream records, the monitor box names its output ("Mon n"): still whole.
            TfrmDeck1 *s = w.Decks[streamDeck];
            ASSERT_TRUE(s->chkMonitor->isVisibleTo(s));
            s->btnRecordClick();
            ASSERT_TRUE(decktest::WaitFor([&] { return !s->AbriendoURL(); }, 15000));
            ASSERT_TRUE(s->Grabando) << s->lblArchivo->text().toStdString();
            EXPECT_EQ(s->chkMonitor->text(), "Mon 1");
            ExpectControlsWhole(s);
            s->btnStopClick();
        }
        w.close();
    }
}
