// The progress control as drawn: the zones, the played part, the fade mark and the border of
// the worked layout, the level bars zone by zone, the waveform scaled to the columns, and
// click to position with its keys, its event and a real player; narrow controls and odd values
// draw whole and without an error.
#include "VmkAudioProgress.h"

#include "AudioFixtures.h"
#include "VmkDXPlayer.h"
#include "vmkDebugUtils.h"
#include "vmkUtils.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr TColor kIntro = 0x0000FF;
constexpr TColor kCue = 0xFF0000;
constexpr TColor kPlayed = 0x00FF00;
constexpr TColor kMiddle = 0xC0C0C0;
constexpr TColor kFade = 0xFF00FF;

QImage Draw(TVmkAudioProgress &c)
{
    QImage img(c.size(), QImage::Format_RGB32);
    img.fill(Qt::black);
    c.render(&img);
    return img;
}

TColor At(const QImage &img, int x, int y)
{
    const QRgb p = img.pixel(x, y);
    return TColor(qRed(p)) | TColor(qGreen(p)) << 8 | TColor(qBlue(p)) << 16;
}

// The worked layout: 300 x 40, no level bars, 200 s, intro 20 s, cue 10 s, fade 3 s.
void WorkedLayout(TVmkAudioProgress &c)
{
    c.resize(300, 40);
    c.SetVisibleElements(Element(veIntro) | Element(veCue));
    c.SetIntroColor(kIntro);
    c.SetCueColor(kCue);
    c.SetProgressColor(kPlayed);
    c.SetColor(kMiddle);
    c.SetFadeColor(kFade);
    c.SetDuration(200);
    c.SetIntro(20);
    c.SetCue(10);
}

} // namespace

TEST(AudioProgressDrawing, ZonesPlayedPartFadeMarkAndBorder)
{
    TVmkAudioProgress c;
    WorkedLayout(c);
    c.SetPosition(0);
    QImage img = Draw(c);
    // Intro x 2..31, middle 32..280, cue 281..297 (the sunken border covers 298 and 299).
    EXPECT_EQ(At(img, 2, 20), kIntro);
    EXPECT_EQ(At(img, 31, 20), kIntro);
    EXPECT_EQ(At(img, 32, 20), kMiddle);
    EXPECT_EQ(At(img, 280, 20), kMiddle);
    EXPECT_EQ(At(img, 283, 3), kCue);
    EXPECT_EQ(At(img, 297, 36), kCue);
    // The fade mark slopes from (281, 0) to (287, 40): three pixels right by the middle row.
    EXPECT_EQ(At(img, 284, 20), kFade);
    EXPECT_EQ(At(img, 281, 2), kFade);
    EXPECT_NE(At(img, 284, 4), kFade);
    // A sunken edge two pixels wide.
    EXPECT_EQ(At(img, 0, 0), 0x808080u);
    EXPECT_EQ(At(img, 1, 1), 0x404040u);
    EXPECT_EQ(At(img, 299, 39), 0xFFFFFFu);
    EXPECT_EQ(At(img, 298, 38), 0xC8D0D4u);

    // At 50 s the played part ends at x = 75.
    c.SetPosition(50);
    EXPECT_EQ(c.PositionX(), 76);
    EXPECT_EQ(c.IntroTimeLeft(), 0);
    img = Draw(c);
    EXPECT_EQ(At(img, 2, 2), kPlayed);
    EXPECT_EQ(At(img, 75, 37), kPlayed);
    EXPECT_EQ(At(img, 76, 20), kMiddle);
    EXPECT_EQ(At(img, 75, 38), 0xC8D0D4u);

    // A flat frame: black, and the played part one pixel further out.
    c.SetCtl3D(false);
    img = Draw(c);
    EXPECT_EQ(At(img, 0, 20), clBlack);
    EXPECT_EQ(At(img, 150, 0), clBlack);
    EXPECT_EQ(At(img, 150, 39), clBlack);
    EXPECT_EQ(At(img, 1, 1), kPlayed);
    EXPECT_EQ(At(img, 75, 38), kPlayed);

    // No length: nothing played, no intro, the fade mark upright at x = 298.
    c.SetDuration(0);
    c.SetPosition(50);
    EXPECT_EQ(c.PositionX(), 2);
    img = Draw(c);
    EXPECT_EQ(At(img, 10, 20), kMiddle);
    EXPECT_EQ(At(img, 298, 20), kFade);
}

TEST(AudioProgressDrawing, CaptionsOfCueAndIntroTimes)
{
    TVmkAudioProgress c;
    c.SetCue(83.456);
    EXPECT_EQ(c.CueCaption(), "01:23.45");
    c.SetCue(3600 + 61.5); // minutes modulo an hour
    EXPECT_EQ(c.CueCaption(), "01:01.50");
    c.SetIntro(20);
    c.SetPosition(12.5);
    EXPECT_EQ(c.IntroTimeLeft(), 7.5);
    c.SetPosition(25);
    EXPECT_EQ(c.IntroTimeLeft(), 0);
}

TEST(AudioProgressDrawing, LevelBarsLightTheirZones)
{
    const TColor low = clLime, mid = clYellow, hi = clRed;
    const TColor dimLow = 0x007F00, dimMid = 0x007F7F, dimHi = 0x00007F;
    struct Case {
        int level;
        // Rows 1..6, 7..10, 11..13 and 14..38 of a 40-pixel bar.
        TColor top, high, middle, bottom;
    } cases[] = {
        {80, dimHi, hi, mid, low},
        {60, dimHi, dimHi, dimMid, low},
        {90, hi, hi, mid, low},
        {0, dimHi, dimHi, dimMid, dimLow},
    };
    TVmkAudioProgress c;
    c.resize(100, 40);
    c.SetVisibleElements(Element(veLevels));
    EXPECT_EQ(c.ProgressWidth(), 72);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.level);
        c.SetLeftLevel(k.level);
        c.SetRightLevel(90 - k.level);
        const QImage img = Draw(c);
        // The left bar covers x 76..85, its inside 77..84.
        for (int x : {77, 84}) {
            EXPECT_EQ(At(img, x, 3), k.top);
            EXPECT_EQ(At(img, x, 7), k.high);
            EXPECT_EQ(At(img, x, 10), k.high);
            EXPECT_EQ(At(img, x, 12), k.middle);
            EXPECT_EQ(At(img, x, 14), k.bottom);
            EXPECT_EQ(At(img, x, 38), k.bottom);
        }
        EXPECT_EQ(At(img, 80, 0), clBlack);
        EXPECT_EQ(At(img, 80, 39), clBlack);
        EXPECT_EQ(At(img, 76, 20), clBlack);
        EXPECT_EQ(At(img, 85, 20), clBlack);
        // The level area's background from x = 73.
        EXPECT_EQ(At(img, 74, 20), clBlack);
    }
    // The right bar (x 88..97) shows the other level: 90 - 80 = 10 lights only the bottom.
    c.SetLeftLevel(80);
    c.SetRightLevel(10);
    QImage img = Draw(c);
    EXPECT_EQ(At(img, 92, 38), low);
    EXPECT_EQ(At(img, 92, 20), dimLow);

    // Levels are clamped to the range; a range of nothing lights every zone.
    c.SetLeftLevel(-5);
    EXPECT_EQ(c.LeftLevel(), 0);
    c.SetLeftLevel(120);
    EXPECT_EQ(c.LeftLevel(), 90);
    c.SetMinLevelValue(50);
    c.SetMaxLevelValue(50);
    c.SetLeftLevel(0);
    EXPECT_EQ(c.LeftLevel(), 50);
    img = Draw(c);
    EXPECT_EQ(At(img, 80, 3), hi);
    EXPECT_EQ(At(img, 80, 12), mid);
    EXPECT_EQ(At(img, 80, 30), low);
}

TEST(AudioProgressDrawing, TheWaveIsScaledToOneValuePerColumn)
{
    TVmkAudioProgress c;
    c.resize(300, 40);
    c.SetVisibleElements(0);
    c.SetCtl3D(false);
    c.SetColor(kMiddle);
    c.SetShowWave(true);
    TIntegerList samples;
    for (int i = 0; i < 2000; ++i)
        samples.Add(i);
    c.SetWaveSamples(samples);
    EXPECT_EQ(c.WaveSamples()->Count(), 2000);
    QImage img = Draw(c);
    TIntegerList *scaled = c.ScaledWave();
    ASSERT_EQ(scaled->Count(), 300);
    // Column 1 takes samples 1..6, column 2 7..13, the last 1994..1999.
    EXPECT_EQ(scaled->Items(0), 6);
    EXPECT_EQ(scaled->Items(1), 13);
    EXPECT_EQ(scaled->Items(299), 1999);
    // Lines rise from the bottom edge: the largest to row 21, column 150 (1006) to row 31.
    EXPECT_EQ(At(img, 299, 21), clBlue);
    EXPECT_EQ(At(img, 299, 20), kMiddle);
    EXPECT_EQ(scaled->Items(150), 1006);
    EXPECT_EQ(At(img, 150, 31), clBlue);
    EXPECT_EQ(At(img, 150, 30), kMiddle);

    // A new list scales again; the control keeps its own copy.
    samples.Clear();
    for (int i = 0; i < 100; ++i)
        samples.Add(i % 2 ? 1000 : 0);
    c.SetWaveSamples(samples);
    samples.Clear();
    EXPECT_EQ(c.WaveSamples()->Count(), 100);
    EXPECT_EQ(c.ScaledWave()->Count(), 0);
    img = Draw(c);
    EXPECT_EQ(c.ScaledWave()->Count(), 300);

    // No samples: no wave at all.
    c.WaveSamples()->Clear();
    img = Draw(c);
    for (int x = 1; x < 299; x += 37)
        EXPECT_EQ(At(img, x, 35), kMiddle) << x;
}

// Controls too narrow for their parts, with no bar left beside the level bars or none at all,
// and lengths, positions and cues that are zero, tiny, past the end or huge: each draw paints
// the whole control and ends without an error (the paint would catch and log one), the played
// part shows exactly when there is a length, and a click reaches the bar only where there is
// one.
TEST(AudioProgressDrawing, NarrowControlsAndOddValuesDrawWholeWithoutError)
{
    QTemporaryDir logs;
    VmkSetLogRootForTests(logs.path());
    const QFileInfo diagnostics(QFileInfo(ExeFilePath()).path() + QLatin1Char('/') +
                                QFileInfo(ExeFilePath()).completeBaseName() +
                                QStringLiteral(".log"));
    const qint64 diagnosticsBefore = diagnostics.exists() ? diagnostics.size() : -1;

    const TColor sentinel = 0x030201; // painted by nothing of the control
    const auto drawOver = [&](TVmkAudioProgress &c) {
        QImage img(c.size(), QImage::Format_RGB32);
        img.fill(QColor(0x01, 0x02, 0x03));
        c.render(&img);
        return img;
    };
    const auto count = [](const QImage &img, TColor color) {
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                n += At(img, x, y) == color;
        return n;
    };

    TVmkAudioProgress c;
    c.SetShowWave(true);
    c.SetProgressColor(kPlayed);
    for (int i = 0; i < 50; ++i)
        c.WaveSamples()->Add(i * 100);
    c.SetTitle("A title that is far too long for a narrow control");
    c.SetPerformer("Someone");
    int clicks = 0;
    QList<double> asked;
    c.OnClickToPosition = [&](QObject *, double, double np, double, TMouseButton, bool &handled) {
        asked << np;
        handled = true;
    };
    c.OnMouseDown = [&](QObject *, TMouseButton, TShiftState, int, int) { ++clicks; };
    for (const bool levels : {true, false}) {
        // With the level bars every one of these widths leaves no bar beside them.
        c.SetVisibleElements(levels ? 0x3F : 0x1F);
        for (int w : {0, 1, 3, 4, 5, 27, 28, 29}) {
            c.resize(w, 12);
            for (double d : {0.0, 1e-9, 200.0, 1e12}) {
                SCOPED_TRACE(::testing::Message()
                             << (levels ? "levels, " : "") << "width " << w << ", length " << d);
                c.SetDuration(d);
                c.SetPosition(d * 3);
                c.SetCue(d * 2);
                c.SetIntro(-5);
                if (w > 0) {
                    const QImage img = drawOver(c);
                    EXPECT_EQ(count(img, sentinel), 0);
                    // Played past its end: the bar is full, when there is a length and a bar
                    // with an inside.
                    if (!levels && w >= 5) {
                        EXPECT_EQ(count(img, kPlayed) > 0, d > 0);
                    }
                    if (levels || d == 0) {
                        EXPECT_EQ(count(img, kPlayed), 0);
                    }
                }
                asked.clear();
                const int before = clicks;
                c.ClickAt(mbLeft, Shift(ssCtrl), w / 2, 3);
                c.ClickAt(mbRight, Shift(ssCtrl), w, 3);
                EXPECT_EQ(clicks, before + 2);
                // A control of 4 pixels or less beside its levels has no bar to click on.
                EXPECT_EQ(asked.size(), !levels && w > 4 ? 2 : 0);
                for (double np : asked)
                    EXPECT_TRUE(std::isfinite(np)) << np;
            }
        }
    }
    // A time left that cannot be written: the caption is left out, the rest is drawn.
    c.SetTimeleftStyle(tsShowPlayed);
    c.SetTimeleftOffset(std::numeric_limits<double>::infinity());
    c.resize(300, 40);
    c.SetDuration(200);
    c.SetPosition(50);
    const QImage img = drawOver(c);
    EXPECT_EQ(count(img, sentinel), 0);
    EXPECT_GT(count(img, kPlayed), 0);

    QString logged;
    QDirIterator it(logs.path(), {"*.log"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly))
            logged += QString::fromUtf8(f.readAll());
    }
    EXPECT_FALSE(logged.contains("TVmkAudioProgress")) << logged.toStdString();
    EXPECT_EQ(diagnostics.exists() ? QFileInfo(diagnostics.filePath()).size() : -1,
              diagnosticsBefore);
    VmkSetLogRootForTests(QString());
}

// ---- Click to position ------------------------------------------------------------------------

namespace {

class ClickFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_player = std::make_unique<TVmkDXPlayer>(&m_owner);
        m_player->SetAudioDeviceIndex(0);
        m_player->SetAutoCue(false);
        // 200 s of quiet mono at 8 kHz.
        m_long = m_dir.filePath("long.wav");
        ASSERT_TRUE(audiotest::WriteWav(m_long, 8000, 1, std::vector<int16_t>(8000 * 200, 3)));
        m_player->Open(m_long);
        ASSERT_NEAR(m_player->LengthSecs(), 200, 1e-6);
        m_c.resize(300, 40);
        m_c.SetPlayer(m_player.get());
        m_c.SetDuration(200);
        m_c.OnClickToPosition = [this](QObject *sender, double, double np, double dur,
                                       TMouseButton b, bool &handled) {
            EXPECT_EQ(sender, &m_c);
            EXPECT_EQ(dur, m_c.Duration());
            m_asked << np;
            m_buttons << b;
            handled = m_handle;
        };
        m_c.OnMouseDown = [this](QObject *, TMouseButton, TShiftState, int, int) { ++m_downs; };
    }
    void TearDown() override { m_player.reset(); }

    QTemporaryDir m_dir;
    QWidget m_owner;
    std::unique_ptr<TVmkDXPlayer> m_player;
    QString m_long;
    TVmkAudioProgress m_c;
    QList<double> m_asked;
    QList<TMouseButton> m_buttons;
    bool m_handle = false;
    int m_downs = 0;
};

} // namespace

TEST_F(ClickFixture, AClickWithItsKeysMovesThePlayer)
{
    // Ctrl and a left click at x = 148 of 296 pixels of bar: the middle, 100 s.
    m_c.ClickAt(mbLeft, Shift(ssCtrl) | Shift(ssLeft), 148, 20);
    ASSERT_EQ(m_asked, QList<double>{100.0});
    EXPECT_NEAR(m_player->PositionSecs(), 100, 1e-3);
    EXPECT_EQ(m_downs, 1);

    // Without Ctrl only the mouse-down notice.
    m_c.ClickAt(mbLeft, Shift(ssLeft), 10, 20);
    EXPECT_EQ(m_asked.size(), 1);
    EXPECT_NEAR(m_player->PositionSecs(), 100, 1e-3);
    EXPECT_EQ(m_downs, 2);

    // A right click: half a second before the player's cue point, or its end without one.
    m_c.ClickAt(mbRight, Shift(ssCtrl), 10, 20);
    EXPECT_NEAR(m_player->PositionSecs(), 199.5, 1e-3);
    m_player->SetCuePoint(50);
    m_c.ClickAt(mbRight, Shift(ssCtrl), 10, 20);
    EXPECT_NEAR(m_player->PositionSecs(), 149.5, 1e-3);
    EXPECT_EQ(m_buttons.last(), mbRight);

    // A handler that takes the click over stops the seek.
    m_handle = true;
    m_c.ClickAt(mbLeft, Shift(ssCtrl), 148 / 2, 20);
    EXPECT_EQ(m_asked.last(), 50.0);
    EXPECT_NEAR(m_player->PositionSecs(), 149.5, 1e-3);
    m_handle = false;

    // No keys required: any click; clicks switched off: none.
    m_c.SetChangePositionShiftButtons(0);
    m_c.ClickAt(mbLeft, 0, 74, 20);
    EXPECT_NEAR(m_player->PositionSecs(), 50, 1e-3);
    m_c.SetAllowChangePosition(false);
    m_c.ClickAt(mbLeft, 0, 148, 20);
    EXPECT_NEAR(m_player->PositionSecs(), 50, 1e-3);
    m_c.SetAllowChangePosition(true);

    // A real press: the event's keys and buttons make the shift state.
    m_c.SetChangePositionShiftButtons(Shift(ssCtrl));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(222, 20), QPointF(222, 20), Qt::LeftButton,
                      Qt::LeftButton, Qt::ControlModifier);
    QCoreApplication::sendEvent(&m_c, &press);
    EXPECT_NEAR(m_player->PositionSecs(), 150, 1e-3);
}

TEST_F(ClickFixture, ClicksThatLeadNowhereAreIgnored)
{
    // A control four pixels wide has no bar to click on.
    m_c.resize(4, 40);
    m_player->Seek(10);
    m_c.ClickAt(mbLeft, Shift(ssCtrl), 2, 20);
    EXPECT_TRUE(m_asked.isEmpty());
    EXPECT_EQ(m_downs, 1);
    EXPECT_NEAR(m_player->PositionSecs(), 10, 1e-3);

    // A right click on a file shorter than half a second would go below the start.
    m_c.resize(300, 40);
    const QString tiny = m_dir.filePath("tiny.wav");
    ASSERT_TRUE(audiotest::WriteWav(tiny, 8000, 1, std::vector<int16_t>(2400, 3)));
    m_player->Open(tiny);
    ASSERT_NE(m_player->Stream(), 0u) << m_player->Error().toStdString();
    m_c.SetDuration(m_player->LengthSecs());
    m_player->Seek(0.1);
    m_c.ClickAt(mbRight, Shift(ssCtrl), 10, 20);
    EXPECT_NEAR(m_player->PositionSecs(), 0.1, 1e-3);
    EXPECT_EQ(m_buttons.last(), mbRight);
}
