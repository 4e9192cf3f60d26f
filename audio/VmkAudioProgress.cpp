// The player's progress, waveform and level control.
#include "VmkAudioProgress.h"

#include "VmkDXPlayer.h"
#include "VmkDialogs.h"
#include "VmkLevel.h" // DimColor
#include "vmkDebugUtils.h"
#include "vmkUtils.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace {

// Fills left..right by top..bottom, right and bottom excluded; an empty rectangle draws
// nothing.
void FillBox(QPainter &p, int left, int top, int right, int bottom, TColor color)
{
    if (right <= left || bottom <= top)
        return;
    p.fillRect(QRect(left, top, right - left, bottom - top), TColorToQColor(color));
}

// A one-pixel line from (x0, y0) to (x1, y1), the end point left out.
void Line(QPainter &p, int x0, int y0, int x1, int y1, TColor color)
{
    // The differences are taken in 64 bits because two ints far apart would overflow an int. For a
    // 400 by 50 control the limit is 4 * 450 + 16 = 1816 pixels; a longer line takes the bounded
    // walk, so a wild coordinate cannot make a paint loop for millions of steps.
    const QColor c = TColorToQColor(color);
    const int w = p.device() ? p.device()->width() : 0;
    const int h = p.device() ? p.device()->height() : 0;
    const qint64 ldx = qint64(x1) - x0, ldy = qint64(y1) - y0;
    if (std::max(std::llabs(ldx), std::llabs(ldy)) > 4 * qint64(w + h) + 16) {
        // Far beyond the control (a position or a time out of all proportion): only the
        // stretch that can be seen is walked, along its longer axis.
        const bool alongX = std::llabs(ldx) >= std::llabs(ldy);
        const qint64 a0 = alongX ? x0 : y0, a1 = alongX ? x1 : y1;
        // The walk runs from one pixel before the control to its far edge. The end point still has
        // to be skipped by hand when it falls inside that stretch. a1 never equals a0 here, as the
        // longer axis exceeds the limit, so the division below holds.
        const qint64 lo = std::max<qint64>(std::min(a0, a1), -1);
        const qint64 hi = std::min<qint64>(std::max(a0, a1), alongX ? w : h);
        for (qint64 a = lo; a <= hi; ++a) {
            if (a == a1)
                continue;
            const double t = double(a - a0) / double(a1 - a0);
            // The other coordinate is interpolated along the full line, not the cut stretch, so
            // the slope is kept. Values off the control are held just outside it, where the
            // one-pixel box is clipped and still fits an int.
            const auto b =
                qint64(std::llround((alongX ? y0 : x0) + t * double(alongX ? ldy : ldx)));
            if (alongX)
                p.fillRect(QRect(int(a), int(std::clamp<qint64>(b, -2, h + 1)), 1, 1), c);
            else
                p.fillRect(QRect(int(std::clamp<qint64>(b, -2, w + 1)), int(a), 1, 1), c);
        }
        return;
    }
    const int dx = std::abs(x1 - x0);
    const int dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1;
    const int sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    int x = x0;
    int y = y0;
    // Testing before drawing leaves the end point out, and a line of no length draws nothing. From
    // (0,0) to (3,1) err starts at 2 and the pixels are (0,0), (1,0) and (2,1). DrawBorder relies
    // on this when it joins segments at shared corners.
    while (x != x1 || y != y1) {
        p.fillRect(QRect(x, y, 1, 1), c);
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

// Two connected segments, as a pen moved to the first point and drawn to the other two.
void Polyline3(QPainter &p, QPoint a, QPoint b, QPoint c, TColor color)
{
    Line(p, a.x(), a.y(), b.x(), b.y(), color);
    Line(p, b.x(), b.y(), c.x(), c.y(), color);
}

// Seconds as a time of day ("hh:nn:ss.zzz" and the like, whole days dropped) with the fixed
// formats, cut to Chars characters. False when the value is no time at all.
bool TimeText(double Secs, const QString &Pattern, int Chars, QString &Text)
{
    // The sign is dropped and the value rounded to whole milliseconds before the day is split off.
    // Up to 9.0e15 a double still holds each whole millisecond exactly, and infinities and NaN
    // fail the same test. 90061.5 s leaves 3661500 ms, or 01:01:01.500. The final cut to Chars
    // shortens the text without rounding it.
    const double ms = std::nearbyint(std::fabs(Secs) * 1000.0);
    if (!std::isfinite(ms) || ms > 9.0e15)
        return false;
    const auto inDay = static_cast<int>(std::fmod(ms, 86400000.0));
    Text =
        FormatDateTime(Pattern, QTime::fromMSecsSinceStartOfDay(inDay), FormatoLocal()).left(Chars);
    return true;
}

// Pixels far beyond any control are held at a million, so that no sum overflows.
constexpr double kFarPixels = 1e6;

int ClampToInt(double v)
{
    // Written as a negation so that NaN, which fails any comparison, lands here too and gives
    // minus a million instead of an undefined conversion to int.
    if (!(v > -kFarPixels))
        return int(-kFarPixels);
    if (v > kFarPixels)
        return int(kFarPixels);
    return int(v);
}

int RoundPixels(double v)
{
    // std::clamp hands NaN back unchanged, so it is turned into 0 first.
    return RoundEven(std::isnan(v) ? 0.0 : std::clamp(v, -kFarPixels, kFarPixels));
}

// The font's size in points, taken as a number of pixels by the caption layout.
int FontPoints(const QFont &font)
{
    // Qt reports -1 as the point size of a font set in pixels. Such a size is converted at 96 dots
    // per inch, so 16 pixels give 12; 8 is the fallback when neither size is known.
    if (font.pointSize() > 0)
        return font.pointSize();
    return font.pixelSize() > 0 ? RoundEven(font.pixelSize() * 72.0 / 96.0) : 8;
}

} // namespace

TVmkAudioProgress::TVmkAudioProgress(QWidget *parent)
    : QWidget(parent), m_WaveSamples(std::make_unique<TIntegerList>())
{
    m_WaveSamples->OnChange = [this](TIntegerList *) { WaveSamplesChanged(); };
    // The dimmed colours start as 0 in the header, so they are derived from the default level
    // colours before the first paint.
    CalcDimColors();
    // Repaints every 33 ms while playing: the whole control is drawn by Paint, off screen
    // first (Qt widgets are double-buffered).
    setAttribute(Qt::WA_OpaquePaintEvent);
}

TVmkAudioProgress::~TVmkAudioProgress()
{
    // The list tells its listener when it goes; this object is past listening by then.
    m_WaveSamples->OnChange = nullptr;
    m_WaveSamples.reset();
    m_ScaledWave.reset();
}

// ---- Geometry -------------------------------------------------------------------------------

int TVmkAudioProgress::ProgressWidth() const
{
    // The level area takes two bars and 8 pixels of gaps. At 400 wide with bars of 10, the
    // progress area is 372 wide and GetLevelRect puts the bars at 376..386 and 388..398. In a very
    // narrow control the result can be zero or negative, so callers that divide by it or loop over
    // it test it first.
    return ShowAudioLevel() ? width() - 2 * m_LevelsWidth - 8 : width();
}

int TVmkAudioProgress::SecsToX(double Secs) const
{
    // An unknown, negative or NaN length gives 0, without the 2-pixel margin. Otherwise the time
    // is spread over the width less 2 pixels at each end: with a width of 404 and a length of 200
    // s, 50 s lies at 400 * 50 / 200 + 2 = 102.
    if (!(m_Duration > 0))
        return 0;
    return RoundPixels((ProgressWidth() - 4) * Secs / m_Duration) + 2;
}

double TVmkAudioProgress::PositionPercent() const
{
    return m_Duration != 0 ? m_Position * 100.0 / m_Duration : 0;
}

int TVmkAudioProgress::PercentToX(double Percent) const
{
    // Rounding up makes the smallest progress visible: 0.1 percent of 400 pixels is 0.4, which
    // becomes 1, plus the margin of 2.
    return ClampToInt(std::ceil((ProgressWidth() - 4) * Percent / 100.0)) + 2;
}

int TVmkAudioProgress::CueLeft() const
{
    // The cue time counts back from the end of the file. With a width of 404, a length of 200 s
    // and a cue of 10 s, SecsToX gives 22 and the zone starts at 380. Without a cue, or before the
    // length is known, the result is the inner right edge, pw - 2.
    const int pw = ProgressWidth();
    if ((m_VisibleElements & Element(veCue)) && m_CueSecs > 0)
        return pw - 2 - SecsToX(m_CueSecs);
    return pw - 2;
}

void TVmkAudioProgress::GetLevelRect(bool ALeft, int &X, int &Top, int &Width, int &Height) const
{
    const int w = width();
    X = ALeft ? w - 2 * m_LevelsWidth - 4 : w - m_LevelsWidth - 2;
    Top = 0;
    Width = m_LevelsWidth;
    Height = height();
}

// ---- Data from the player ----------------------------------------------------------------------

void TVmkAudioProgress::SetPosition(double Secs)
{
    // The intro time left and the pixel are worked out here and kept, so the length and the intro
    // time must be set before the position for them to count. A later change of length or width
    // reaches m_PositionX with the next call.
    m_Position = Secs;
    m_IntroTimeLeft = Secs <= m_IntroSecs ? m_IntroSecs - Secs : 0;
    m_PositionX = PercentToX(PositionPercent());
    Repaint();
}

void TVmkAudioProgress::SetTitle(const QString &Value)
{
    m_Title = Value;
    Repaint();
}

void TVmkAudioProgress::SetPerformer(const QString &Value)
{
    m_Performer = Value;
    Repaint();
}

void TVmkAudioProgress::SetAuthor(const QString &Value)
{
    m_Author = Value;
    Repaint();
}

void TVmkAudioProgress::SetCode(const QString &Value)
{
    m_Code = Value;
    Repaint();
}

void TVmkAudioProgress::SetCue(double Secs)
{
    // The caption is built once here and DrawCaptions only measures and places it. A time that
    // cannot be shown leaves it empty rather than stale.
    m_CueSecs = Secs;
    // Minutes, seconds and hundredths: 83.456 s read 01:23.45.
    if (!TimeText(Secs, QStringLiteral("nn:ss.zzz"), 8, m_CueCaption))
        m_CueCaption.clear();
    Repaint();
}

void TVmkAudioProgress::SetIntro(double Secs)
{
    m_IntroSecs = Secs;
    Repaint();
}

void TVmkAudioProgress::SetLeftLevel(int Value)
{
    // The clamp comes before the narrowing to 16 bits, so a large value cannot wrap: 70000 becomes
    // 90 with the default range. The level is stored even while the bars are hidden, ready for
    // when they are shown.
    m_LeftLevel = std::int16_t(Value < m_MinLevelValue   ? m_MinLevelValue
                               : Value > m_MaxLevelValue ? m_MaxLevelValue
                                                         : Value);
    if (ShowAudioLevel())
        Repaint();
}

void TVmkAudioProgress::SetRightLevel(int Value)
{
    m_RightLevel = std::int16_t(Value < m_MinLevelValue   ? m_MinLevelValue
                                : Value > m_MaxLevelValue ? m_MaxLevelValue
                                                          : Value);
    if (ShowAudioLevel())
        Repaint();
}

void TVmkAudioProgress::SetWaveSamples(const TIntegerList &List)
{
    // The direct call drops the cached columns after the copy whether or not Assign raises
    // OnChange. A second run would only clear an empty list and ask for one more update.
    m_WaveSamples->Assign(List);
    WaveSamplesChanged();
}

TIntegerList *TVmkAudioProgress::ScaledWave()
{
    // The control owns the list, and DrawWave may replace it after a failure, so the returned
    // pointer should not be kept across paints.
    if (!m_ScaledWave)
        m_ScaledWave = std::make_unique<TIntegerList>();
    return m_ScaledWave.get();
}

void TVmkAudioProgress::WaveSamplesChanged()
{
    // An empty cache no longer matches the progress width, and that mismatch is what makes
    // DrawWave scale the samples again. It is cleared even while the wave is hidden, so showing it
    // later starts from the current samples.
    ScaledWave()->Clear();
    if (m_ShowWave)
        Repaint();
}

void TVmkAudioProgress::SetPlayer(TVmkDXPlayer *Value)
{
    // This test ends the mutual calls. m_Player is changed before either player is told, so when
    // the new player calls back with itself, the call returns here. A player already destroyed
    // reads as null through the QPointer and is never called.
    if (Value == m_Player)
        return;
    TVmkDXPlayer *old = m_Player;
    m_Player = Value;
    // The player's writer does the same: each side unlinks its old partner only while that
    // partner still points back.
    if (old && old->AudioProgress() == this)
        old->SetAudioProgress(nullptr);
    if (Value && Value->AudioProgress() != this)
        Value->SetAudioProgress(this);
}

// ---- Property writers
// -----------------------------------------------------------------------------

void TVmkAudioProgress::SetTimeleftStyle(TTimeleftStyle Value)
{
    // Like the writers below, this one only asks for an update. Qt merges the requests made before
    // the next paint event, so setting several properties in a row costs one paint.
    m_TimeleftStyle = Value;
    Repaint();
}

void TVmkAudioProgress::SetTimeleftOffset(double Value)
{
    m_TimeleftOffset = Value;
    Repaint();
}

void TVmkAudioProgress::SetCaptionGutter(int Value)
{
    m_CaptionGutter = Value;
    Repaint();
}

void TVmkAudioProgress::SetColor(TColor Value)
{
    m_Color = Value;
    Repaint();
}

void TVmkAudioProgress::SetCueColor(TColor Value)
{
    m_CueColor = Value;
    Repaint();
}

void TVmkAudioProgress::SetIntroColor(TColor Value)
{
    m_IntroColor = Value;
    Repaint();
}

void TVmkAudioProgress::SetProgressColor(TColor Value)
{
    m_ProgressColor = Value;
    Repaint();
}

void TVmkAudioProgress::SetVisibleElements(TProgressElementsSet Value)
{
    m_VisibleElements = Value;
    Repaint();
}

void TVmkAudioProgress::SetLevelBackgroundColor(TColor Value)
{
    m_LevelBackgroundColor = Value;
    Repaint();
}

void TVmkAudioProgress::SetMaxLevelValue(int Value)
{
    m_MaxLevelValue = std::int16_t(Value);
    if (ShowAudioLevel())
        Repaint();
}

void TVmkAudioProgress::SetMinLevelValue(int Value)
{
    m_MinLevelValue = std::int16_t(Value);
    if (ShowAudioLevel())
        Repaint();
}

void TVmkAudioProgress::CalcDimColors()
{
    // DrawLevelBar paints the unlit part of each zone in these colours, so they have to follow the
    // bright ones.
    m_DimLowLevelColor = DimColor(m_LowLevelColor);
    m_DimMidLevelColor = DimColor(m_MidLevelColor);
    m_DimHiLevelColor = DimColor(m_HiLevelColor);
}

void TVmkAudioProgress::SetHiLevelColor(TColor Value)
{
    if (Value == m_HiLevelColor)
        return;
    m_HiLevelColor = Value;
    if (ShowAudioLevel()) {
        CalcDimColors();
        Repaint();
    }
}

void TVmkAudioProgress::SetLowLevelColor(TColor Value)
{
    if (Value == m_LowLevelColor)
        return;
    m_LowLevelColor = Value;
    if (ShowAudioLevel()) {
        CalcDimColors();
        Repaint();
    }
}

void TVmkAudioProgress::SetMidLevelColor(TColor Value)
{
    if (Value == m_MidLevelColor)
        return;
    m_MidLevelColor = Value;
    if (ShowAudioLevel()) {
        CalcDimColors();
        Repaint();
    }
}

void TVmkAudioProgress::SetHiLevelPercent(int Value)
{
    if (Value == m_HiLevelPercent)
        return;
    m_HiLevelPercent = Value;
    if (ShowAudioLevel())
        Repaint();
}

void TVmkAudioProgress::SetMidLevelPercent(int Value)
{
    if (Value == m_MidLevelPercent)
        return;
    m_MidLevelPercent = Value;
    if (ShowAudioLevel())
        Repaint();
}

void TVmkAudioProgress::SetLevelsWidth(int Value)
{
    m_LevelsWidth = Value;
    Repaint();
}

void TVmkAudioProgress::SetShowWave(bool Value)
{
    m_ShowWave = Value;
    Repaint();
}

void TVmkAudioProgress::SetLevelBorder(bool Value)
{
    m_LevelBorder = Value;
    Repaint();
}

void TVmkAudioProgress::SetWaveColor(TColor Value)
{
    m_WaveColor = Value;
    Repaint();
}

void TVmkAudioProgress::SetCtl3D(bool Value)
{
    m_Ctl3D = Value;
    Repaint();
}

void TVmkAudioProgress::SetFadeTimeMS(int Value)
{
    // Zero and negative times are both kept as 0, with which DrawFadeMark draws an upright line at
    // the cue's left edge instead of a slanted one.
    m_FadeTimeMS = Value < 1 ? 0 : Value;
    Repaint();
}

void TVmkAudioProgress::SetPaintFadeTime(bool Value)
{
    m_PaintFadeTime = Value;
    Repaint();
}

void TVmkAudioProgress::SetPaintCueIn(bool Value)
{
    m_PaintCueIn = Value;
    Repaint();
}

void TVmkAudioProgress::SetCueInColor(TColor Value)
{
    m_CueInColor = Value;
    Repaint();
}

void TVmkAudioProgress::SetFadeColor(TColor Value)
{
    m_FadeColor = Value;
    Repaint();
}

// ---- Painting
// -------------------------------------------------------------------------------------

void TVmkAudioProgress::paintEvent(QPaintEvent *)
{
    // The painter is made outside the try block, so it is still alive while a failure is logged
    // and ends when the handler returns. Qt does not support exceptions passing through its event
    // delivery, so they must stop here.
    QPainter p(this);
    try {
        Paint(p);
    } catch (const std::exception &e) {
        // What was drawn stays; the rest of this paint is lost, the next one tries again.
        Log(QStringLiteral("TVmkAudioProgress.Paint: ") + QString::fromLocal8Bit(e.what()));
    } catch (...) {
        Log(QStringLiteral("TVmkAudioProgress.Paint: error desconocido"));
    }
}

void TVmkAudioProgress::Paint(QPainter &p)
{
    // The background as a window control erases it before painting.
    FillBox(p, 0, 0, width(), height(), m_Color);
    // The order is back to front: each step may cover the ones before it. The captions come after
    // the bar, the wave and the marks to stay readable, and the border after them to cover
    // whatever touched the edge.
    DrawBackground(p);
    DrawProgressBar(p);
    DrawWave(p);
    DrawFadeMark(p);
    DrawCueInMark(p);
    DrawCaptions(p);
    DrawBorder(p);
    DrawLevelsBackground(p);
    if (ShowAudioLevel())
        DrawLevels(p);
}

void TVmkAudioProgress::DrawBackground(QPainter &p)
{
    const int h = height();
    // A hidden intro ends at 2, where its box begins, so that box is empty. When intro and cue
    // overlap, the middle box is empty and the cue, filled last, wins. Without a cue the last box
    // only fills the right margin.
    const int introRight = (m_VisibleElements & Element(veIntro)) ? SecsToX(m_IntroSecs) : 2;
    const int cueLeft = CueLeft();
    FillBox(p, 2, 2, introRight, h - 2, m_IntroColor);
    FillBox(p, introRight, 2, cueLeft, h - 2, m_Color);
    FillBox(p, cueLeft, 1, ProgressWidth(), h - 1, m_CueSecs > 0 ? m_CueColor : m_Color);
}

void TVmkAudioProgress::DrawProgressBar(QPainter &p)
{
    const int inset = m_Ctl3D ? 2 : 1;
    const int bottom = m_Ctl3D ? height() - 2 : height() - 1;
    // At position 0 the stored pixel is 2, which with a flat frame would still fill the column at
    // 1, hence the test. It also covers an unknown length, where the percentage is 0.
    if (PositionPercent() > 0)
        FillBox(p, inset, inset, m_PositionX, bottom, m_ProgressColor);
}

void TVmkAudioProgress::DrawWave(QPainter &p)
{
    // The flag keeps a nested call from rebuilding the scaled list while an outer one is using it.
    // The guard object clears it on each way out, the early return for an empty list and
    // exceptions included.
    if (!m_ShowWave || m_PaintingWave)
        return;
    m_PaintingWave = true;
    struct Guard {
        bool &flag;
        ~Guard() { flag = false; }
    } guard{m_PaintingWave};
    try {
        int maxValue = 0;
        const int h = height();
        const int half = h / 2;
        if (m_WaveSamples->Count() == 0)
            return;
        const int pw = ProgressWidth();
        TIntegerList *scaled = ScaledWave();
        // The cached columns are reused while their count equals the progress width. A resize
        // changes the width and new samples empty the list, so either one leads to a new scaling.
        if (scaled->Count() == pw) {
            maxValue = scaled->Max();
        } else {
            // One value per column: the largest of the samples after the previous column's
            // last one up to this column's last one.
            scaled->Clear();
            if (pw > 0) {
                const int count = m_WaveSamples->Count();
                const double ratio = double(count) / double(pw);
                for (int c = 1; c <= pw; ++c) {
                    // With 10 samples on 4 columns the ratio is 2.5 and the columns take samples
                    // 1..2, 3..5, 6..7 and 8..9. With fewer samples than columns, first would pass
                    // last and is pulled back to it, so a column repeats a sample: 2 samples on 4
                    // columns give 0, 1, 1, 1.
                    const int last = int(std::min<qint64>(qint64(c * ratio), count - 1));
                    int first = int(qint64((c - 1) * ratio)) + 1;
                    first = std::max(0, std::min(first, last));
                    // Starting from 0 makes negative samples count as silence; their magnitude is
                    // not used.
                    int v = 0;
                    for (int i = first; i <= last; ++i)
                        v = std::max(v, int(m_WaveSamples->Items(i)));
                    scaled->Add(v);
                    if (v >= maxValue)
                        maxValue = v;
                }
            }
        }
        const int n = scaled->Count();
        for (int i = 0; i < n; ++i) {
            int x = 0;
            int y = 0;
            // The loudest column reaches half the height: with h 40 and a maximum of 200, a value
            // of 50 is 50 * 20 / 200 = 5 pixels tall, from the bottom up to y = 35. If all columns
            // are zero there is nothing to divide by, and the lines fall on column 0, which the
            // border drawn later covers.
            if (n != 0 && maxValue != 0) {
                x = int(qint64(pw) * i / n);
                y = h - int(qint64(std::int16_t(scaled->Items(i))) * half / maxValue);
            }
            Line(p, x, h, x, y, m_WaveColor);
        }
    } catch (...) {
        // The wave of this paint stays incomplete; the next paint scales it again.
        try {
            ScaledWave()->Clear();
        } catch (...) {
            m_ScaledWave = std::make_unique<TIntegerList>();
        }
    }
}

void TVmkAudioProgress::DrawFadeMark(QPainter &p)
{
    const int a = m_FadeTimeMS > 0 ? SecsToX(m_FadeTimeMS / 1000.0) : 0;
    if (!m_PaintFadeTime)
        return;
    const int cueLeft = CueLeft();
    // The mark slants from the cue's left edge at the top to the end of the fade at the bottom,
    // held inside the right margin. With a width of 404, a length of 200 s, a cue of 10 s and a
    // fade of 3000 ms it runs from x = 380 to 380 + 8 = 388.
    const int e = std::min(cueLeft + a, ProgressWidth() - 2);
    const int off = CaptionOffset();
    Line(p, off + cueLeft, off, off + e, off + height(), m_FadeColor);
}

void TVmkAudioProgress::DrawCueInMark(QPainter &p)
{
    TVmkDXPlayer *player = m_Player;
    // The last test is a negation so that a NaN cue-in time is refused along with zero and
    // negative ones.
    if (!player || !m_PaintCueIn || !player->CueInEnabled() || !(player->CueInSecs() > 0))
        return;
    const int x = SecsToX(player->CueInSecs());
    const int off = CaptionOffset();
    Line(p, off + x, off + 4, off + x, off + height() - 4, m_CueInColor);
}

void TVmkAudioProgress::DrawCaptions(QPainter &p)
{
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics fm(font());
    const int h = height();
    const int pw = ProgressWidth();
    const int off = CaptionOffset();
    const int timeRow = m_Style == asMulti ? 3 : 2;
    int rows = 1;
    if (m_Style == asMulti && !m_Title.isEmpty())
        ++rows;
    if (m_VisibleElements & Element(veTimeLeft))
        ++rows;
    // Doubling the rows squeezes the captions into the upper half and leaves the lower half to the
    // wave. With a height of 64, a font of 8 points and three rows, the row height is 20, the
    // padding 6 and the tops 8, 28 and 48; with the wave shown they are 3, 13 and 23.
    if (m_ShowWave)
        rows *= 2;
    const double rowHeight = double(h - 4) / rows;
    const int s = FontPoints(font());
    // When a row is lower than the font the padding is held at 0, so the text starts at the top of
    // its row and not above it.
    const int pad = std::max(0, ClampToInt(std::trunc((rowHeight - s) / 2)));
    const auto captionTop = [&](int row) {
        return ClampToInt(std::trunc((row - 1) * rowHeight)) + 2 + pad;
    };
    const auto captionLeft = [&](const QString &text) {
        // Integer division truncating toward zero.
        return std::max(3, off + (pw - fm.horizontalAdvance(text)) / 2);
    };
    const auto fit = [&](QString text) {
        // Characters go from the end until the text fits, and the loop stops at an empty text if
        // none does. captionLeft is given the uncut text, so a caption wider than the area starts
        // at the left limit of 3 and loses its tail.
        while (!text.isEmpty() && fm.horizontalAdvance(text) > pw - 3)
            text.chop(1);
        return text;
    };
    // Text drawn from the top-left corner of its cell, without a background.
    const auto textOut = [&](int x, int y, const QString &text) {
        // drawText takes the baseline as y, so the ascent is added to turn the top of the cell
        // into it.
        if (!text.isEmpty())
            p.drawText(x, y + fm.ascent(), text);
    };

    if (m_Style == asMulti) {
        textOut(captionLeft(m_Performer), captionTop(1), fit(m_Performer));
        textOut(captionLeft(m_Title), captionTop(2), fit(m_Title));
    } else {
        const QString sep =
            !m_Performer.isEmpty() && !m_Title.isEmpty() ? QStringLiteral(" - ") : QString();
        const QString text = m_Performer + sep + m_Title;
        textOut(captionLeft(text), captionTop(1), fit(text));
    }

    // The value is held in days to match m_TimeleftOffset and turned back into seconds for
    // TimeText. With tsShowPlayed, an offset of 0.5 and a position of 60 s the caption reads
    // 12:01:00.0, which can serve as a clock time.
    double t = m_TimeleftStyle == tsShowRemaining ? (m_Duration - m_Position) / 86400.0
                                                  : m_Position / 86400.0 + m_TimeleftOffset;
    QString timeText;
    QString introText;
    // If either time cannot be shown, both captions are blanked and t is set to 0, so that the
    // test below skips the time left. That test also hides a negative time, which TimeText would
    // show without its sign.
    if (!TimeText(t * 86400.0, QStringLiteral("hh:nn:ss.zzz"), 10, timeText) ||
        !TimeText(m_IntroTimeLeft, QStringLiteral("nn:ss.zzz"), 7, introText)) {
        t = 0;
        timeText.clear();
        introText.clear();
    }
    if ((m_VisibleElements & Element(veTimeLeft)) && t > 0)
        textOut(captionLeft(timeText), captionTop(timeRow), timeText);
    if ((m_VisibleElements & Element(veIntroTimeLeft)) && m_IntroTimeLeft > 0 && m_IntroSecs > 0)
        textOut(4, captionTop(timeRow), introText);
    // The caption ends 4 pixels before the right edge of the progress area. A failure is written
    // to the diagnostic file and thrown again, so that paintEvent still logs it and the rest of
    // the paint is dropped.
    if ((m_VisibleElements & Element(veCueTime)) && m_CueSecs > 0) {
        try {
            textOut(pw - 4 - fm.horizontalAdvance(m_CueCaption), captionTop(timeRow), m_CueCaption);
        } catch (const std::exception &e) {
            WriteCueCaptionDiagnostic(QString::fromLocal8Bit(e.what()), pw, timeRow);
            throw;
        }
    }
}

void TVmkAudioProgress::WriteCueCaptionDiagnostic(const QString &Message, int Width, int TimeRow)
{
    // The entry is appended to a file beside the executable that shares its base name. If opening
    // or flushing it fails, the error thrown here replaces the caption's own on its way to
    // paintEvent.
    const QFileInfo exe(ExeFilePath());
    QFile f(exe.path() + QLatin1Char('/') + exe.completeBaseName() + QStringLiteral(".log"));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append))
        throw std::runtime_error(f.errorString().toStdString());
    const QStringList lines = {
        FormatDateTime(QString(), QDateTime::currentDateTime(), FormatoLocal()),
        Message,
        QStringLiteral(
            "textout(ProgressWidth - 4 - Canvas.TextWidth(FCueCaption),lCaptionTop(lTimeRow),"
            "FCueCaption);"),
        QStringLiteral("ProgressWidth: ") + QString::number(Width),
        QStringLiteral("FCueCaption: ") + m_CueCaption,
        QStringLiteral("lTimeRow: ") + QString::number(TimeRow),
        QStringLiteral("------------------------"),
    };
    for (const QString &line : lines)
        f.write((line + QStringLiteral("\r\n")).toLocal8Bit());
    if (!f.flush())
        throw std::runtime_error(f.errorString().toStdString());
}

void TVmkAudioProgress::DrawBorder(QPainter &p)
{
    const int w = ProgressWidth();
    const int h = height();
    if (m_Ctl3D) {
        // A sunken edge, two pixels wide, inside (0, 0, w, h).
        Polyline3(p, {0, h - 2}, {0, 0}, {w - 1, 0}, clGray);
        // The end x of -1 is needed to colour column 0, because the end point is left out. This
        // second pair of segments also supplies the top right corner that the first one stops
        // short of.
        Polyline3(p, {w - 1, 0}, {w - 1, h - 1}, {-1, h - 1}, clWhite);
        Polyline3(p, {1, h - 3}, {1, 1}, {w - 2, 1}, 0x404040);
        Polyline3(p, {w - 2, 1}, {w - 2, h - 2}, {1, h - 2}, 0xC8D0D4);
    } else {
        // The outline of (0, 0, w + 1, h): its right line lies on x = w.
        FillBox(p, 0, 0, w + 1, 1, clBlack);
        FillBox(p, 0, h - 1, w + 1, h, clBlack);
        FillBox(p, 0, 0, 1, h, clBlack);
        FillBox(p, w, 0, w + 1, h, clBlack);
    }
}

void TVmkAudioProgress::DrawLevelsBackground(QPainter &p)
{
    // It starts one column after the progress area, where the flat border has its right line. With
    // the bars hidden the left side lies past the right one, so nothing is filled.
    FillBox(p, ProgressWidth() + 1, 0, width(), height(), m_LevelBackgroundColor);
}

void TVmkAudioProgress::DrawLevels(QPainter &p)
{
    const int off = CaptionOffset();
    int x, top, w, h;
    GetLevelRect(true, x, top, w, h);
    DrawLevelBar(p, off + x, off + top, h, m_LeftLevel, w);
    GetLevelRect(false, x, top, w, h);
    DrawLevelBar(p, off + x, off + top, h, m_RightLevel, w);
}

void TVmkAudioProgress::DrawLevelBar(QPainter &p, int x, int y, int h, int Level, int w)
{
    // The bar has three zones, high at the top, then middle, then low. With y 0, h 102, a border,
    // a range of 0..90 and the default 25 and 10 percent, hiEnd is 26 and midEnd 36, and the
    // thresholds are tMid 67.5 and tLow 58.5. A level of 63 gives levelTop 33: the low zone is
    // fully lit, the middle one is lit from 33 to 36 and dim above, and the high one is dim.
    const int b = m_LevelBorder ? 1 : 0;
    const auto range = std::int16_t(m_MaxLevelValue - m_MinLevelValue);
    const auto v = std::int16_t(Level - m_MinLevelValue);
    const int n = h - 2 * b;
    const int innerLeft = x + b;
    const int innerRight = x + w - b;
    const int innerTop = y + b;
    const int innerBottom = y + h - b;
    // Plus h rather than n: with a border the lit part comes out two pixels short.
    const int levelTop =
        range > 0 ? y + b + h - RoundEven(double(n * int(v)) / double(range)) : y + b;
    const int hiEnd =
        m_HiLevelPercent > 0 ? y + b + RoundEven(double(n * m_HiLevelPercent) / 100.0) : y + b;
    const int midEnd =
        m_MidLevelPercent > 0
            ? y + b + RoundEven(double(n * (m_HiLevelPercent + m_MidLevelPercent)) / 100.0)
            : hiEnd;
    const double tMid = double((100 - m_HiLevelPercent) * int(range)) / 100.0;
    const double tLow = double((100 - m_HiLevelPercent - m_MidLevelPercent) * int(range)) / 100.0;

    if (m_LevelBorder) {
        // The zones cover the inside; only the outline stays.
        FillBox(p, x, y, x + w, y + 1, clBlack);
        FillBox(p, x, y + h - 1, x + w, y + h, clBlack);
        FillBox(p, x, y, x + 1, y + h, clBlack);
        FillBox(p, x + w - 1, y, x + w, y + h, clBlack);
    }
    const auto band = [&](int top, int bottom, TColor color) {
        FillBox(p, innerLeft, top, innerRight, bottom, color);
    };
    // Each zone is either filled bright, once the level has passed it, or filled dim with the lit
    // part laid over it. The dim fill must come first or it would hide the lit part.
    if (v >= tLow) {
        band(midEnd, innerBottom, m_LowLevelColor);
    } else {
        band(midEnd, innerBottom, m_DimLowLevelColor);
        if (v > 0)
            band(levelTop, innerBottom, m_LowLevelColor);
    }
    if (v >= tMid) {
        band(hiEnd, midEnd, m_MidLevelColor);
    } else {
        band(hiEnd, midEnd, m_DimMidLevelColor);
        // Just above the threshold levelTop can lie below the zone's end, and the empty box then
        // draws nothing. In the same bar a level of 59 gives 37 against a midEnd of 36, so the
        // middle zone stays dim.
        if (v > tLow)
            band(levelTop, midEnd, m_MidLevelColor);
    }
    if (v >= range) {
        band(innerTop, hiEnd, m_HiLevelColor);
    } else {
        band(innerTop, hiEnd, m_DimHiLevelColor);
        if (v >= tMid)
            band(levelTop, hiEnd, m_HiLevelColor);
    }
}

// ---- Click to position -------------------------------------------------------------------------

bool TVmkAudioProgress::DoClickToPosition(TMouseButton Button, double NewPosition)
{
    // The listener sets this through the reference. Without a listener it stays false and ClickAt
    // goes on to seek.
    bool handled = false;
    if (OnClickToPosition)
        OnClickToPosition(this, m_Position, NewPosition, m_Duration, Button, handled);
    return handled;
}

void TVmkAudioProgress::ClickAt(TMouseButton Button, TShiftState Shift, int X, int Y)
{
    // Each required key must be held, but others may be held as well; an empty set accepts a plain
    // click. The default asks for Ctrl.
    const TShiftState need = m_ChangePositionShiftButtons;
    const int span = ProgressWidth() - 4;
    // A control of 4 pixels or less has no bar to click on.
    if (m_AllowChangePosition && (need == 0 || (Shift & need) == need) && span > 0) {
        // With a progress width of 404 and a length of 200 s, a click at x = 100 asks for 100 *
        // 200 / 400 = 50 s.
        const double newPosition = X * m_Duration / span;
        const bool handled = DoClickToPosition(Button, newPosition);
        // The player is read after the listener has run, since the listener may have unlinked or
        // destroyed it. A left click seeks to the place clicked. A right click ignores that place:
        // with a length of 200 s and a cue point of 10 s it goes to 189.5 s. A middle click is
        // offered to the listener but never seeks.
        if (TVmkDXPlayer *player = m_Player; !handled && player) {
            if (Button == mbLeft)
                player->Seek(newPosition);
            else if (Button == mbRight)
                // Half a second before the player's own cue point; the player goes nowhere
                // below the start.
                player->Seek(player->LengthSecs() - (player->CuePoint() + 0.5));
        }
    }
    // This notice does not depend on the test above, so it also comes when the keys do not match
    // or the click was handled.
    if (OnMouseDown)
        OnMouseDown(this, Button, Shift, X, Y);
}

void TVmkAudioProgress::mousePressEvent(QMouseEvent *event)
{
    TMouseButton button;
    switch (event->button()) {
    case Qt::LeftButton:
        button = mbLeft;
        break;
    case Qt::RightButton:
        button = mbRight;
        break;
    case Qt::MiddleButton:
        button = mbMiddle;
        break;
    default:
        // Other buttons have no TMouseButton value, so they raise neither event and go straight to
        // the base class.
        QWidget::mousePressEvent(event);
        return;
    }
    TShiftState shift = 0;
    const Qt::KeyboardModifiers mods = event->modifiers();
    // buttons() includes the button just pressed, so a plain left click already carries ssLeft.
    // ClickAt compares the required set against this value.
    const Qt::MouseButtons buttons = event->buttons();
    if (mods & Qt::ShiftModifier)
        shift |= Shift(ssShift);
    if (mods & Qt::AltModifier)
        shift |= Shift(ssAlt);
    if (mods & Qt::ControlModifier)
        shift |= Shift(ssCtrl);
    if (buttons & Qt::LeftButton)
        shift |= Shift(ssLeft);
    if (buttons & Qt::RightButton)
        shift |= Shift(ssRight);
    if (buttons & Qt::MiddleButton)
        shift |= Shift(ssMiddle);
    const QPoint at = event->position().toPoint();
    // The listeners and the player's seek run inside this call, and no exception of theirs may
    // reach Qt's event delivery. The base class comes afterwards; it ignores the press, so the
    // parent widget gets it too.
    GuardSlot([&] { ClickAt(button, shift, at.x(), at.y()); });
    QWidget::mousePressEvent(event);
}
