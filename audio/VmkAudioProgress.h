// TVmkAudioProgress: the progress bar of one audio file linked to a TVmkDXPlayer. Left end the
// start of the file, right end its end; from back to front: intro, middle and cue zones, the
// played part, the waveform in the lower half, the fade and cue-in marks, the captions
// (performer, title, time left, intro time left, cue time), the border and two level bars at
// the right end. A click with the configured keys held moves the player's position.
//
// The player pushes everything shown (length, position every 33 ms, captions, cue, intro,
// fade, levels, wave samples); the control reads back from the player only its length, cue
// point and cue-in settings, and asks it to seek. Main thread only. No exception leaves a
// paint or mouse event.
//
// Geometry follows the drawing conventions the layout was designed against: a rectangle holds
// its left column and top row but not its right column and bottom row, and a line leaves out
// its end point.
#pragma once

#include "BaseVariables.h"
#include "VmkColors.h"
#include "VmkLists.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

class QPainter;
class TVmkDXPlayer;

enum TTimeleftStyle : std::uint8_t { tsShowRemaining, tsShowPlayed };
enum TVisibleElements : std::uint8_t {
    veIntro,
    veCue,
    veTimeLeft,
    veIntroTimeLeft,
    veCueTime,
    veLevels
};
// A set of TVisibleElements, bit n for the n-th value.
using TProgressElementsSet = std::uint8_t;
constexpr TProgressElementsSet Element(TVisibleElements e)
{
    return TProgressElementsSet(1u << e);
}
enum TAudioProgressStyle : std::uint8_t { asSingle, asMulti };

// Keys and mouse buttons held during a click.
enum TShiftStateItem : std::uint8_t { ssShift, ssAlt, ssCtrl, ssLeft, ssRight, ssMiddle, ssDouble };
using TShiftState = std::uint8_t;
constexpr TShiftState Shift(TShiftStateItem s)
{
    return TShiftState(1u << s);
}
enum TMouseButton : std::uint8_t { mbLeft, mbRight, mbMiddle };

// Asked before a click seeks; setting Handled stops the control's own seek.
using TClickToPositionEvent =
    std::function<void(QObject *Sender, double ACurrentPosition, double ANewPosition,
                       double ADuration, TMouseButton AButton, bool &Handled)>;
// The mouse-down notice that follows every press.
using TMouseEvent =
    std::function<void(QObject *Sender, TMouseButton Button, TShiftState Shift, int X, int Y)>;

class TVmkAudioProgress : public QWidget
{
    Q_OBJECT

public:
    explicit TVmkAudioProgress(QWidget *parent = nullptr);
    ~TVmkAudioProgress() override;

    // --- What the player pushes ---------------------------------------------------------
    void SetDuration(double Secs) { m_Duration = Secs; }
    // Stores the position, the intro time left and the pixel of the played part; repaints.
    void SetPosition(double Secs);
    virtual void SetTitle(const QString &Value);
    virtual void SetPerformer(const QString &Value);
    virtual void SetAuthor(const QString &Value);
    void SetCode(const QString &Value);
    // Cue time before the end and its caption "nn:ss.zz"; repaints.
    virtual void SetCue(double Secs);
    virtual void SetIntro(double Secs);
    // Clamped to MinLevelValue..MaxLevelValue; repaints when the level bars are shown.
    void SetLeftLevel(int Value);
    void SetRightLevel(int Value);
    // True when the level bars are among the visible elements.
    bool ShowAudioLevel() const { return (m_VisibleElements & Element(veLevels)) != 0; }
    // The control's own list; the player clears it. The writer copies List into it.
    TIntegerList *WaveSamples() const { return m_WaveSamples.get(); }
    void SetWaveSamples(const TIntegerList &List);
    TVmkDXPlayer *Player() const { return m_Player; }
    virtual void SetPlayer(TVmkDXPlayer *Value);

    // --- Published properties ---------------------------------------------------------------
    TTimeleftStyle TimeleftStyle() const { return m_TimeleftStyle; }
    void SetTimeleftStyle(TTimeleftStyle Value);
    // Added to the played time with tsShowPlayed, in days.
    double TimeleftOffset() const { return m_TimeleftOffset; }
    void SetTimeleftOffset(double Value);
    bool AllowChangePosition() const { return m_AllowChangePosition; }
    void SetAllowChangePosition(bool Value) { m_AllowChangePosition = Value; }
    TShiftState ChangePositionShiftButtons() const { return m_ChangePositionShiftButtons; }
    void SetChangePositionShiftButtons(TShiftState Value) { m_ChangePositionShiftButtons = Value; }
    int CaptionGutter() const { return m_CaptionGutter; }
    void SetCaptionGutter(int Value);
    TColor Color() const { return m_Color; }
    void SetColor(TColor Value);
    TColor CueColor() const { return m_CueColor; }
    void SetCueColor(TColor Value);
    TColor IntroColor() const { return m_IntroColor; }
    void SetIntroColor(TColor Value);
    TColor ProgressColor() const { return m_ProgressColor; }
    void SetProgressColor(TColor Value);
    TAudioProgressStyle Style() const { return m_Style; }
    void SetStyle(TAudioProgressStyle Value) { m_Style = Value; }
    TProgressElementsSet VisibleElements() const { return m_VisibleElements; }
    void SetVisibleElements(TProgressElementsSet Value);
    TColor LevelBackgroundColor() const { return m_LevelBackgroundColor; }
    void SetLevelBackgroundColor(TColor Value);
    int MaxLevelValue() const { return m_MaxLevelValue; }
    void SetMaxLevelValue(int Value);
    int MinLevelValue() const { return m_MinLevelValue; }
    void SetMinLevelValue(int Value);
    TColor HiLevelColor() const { return m_HiLevelColor; }
    void SetHiLevelColor(TColor Value);
    TColor LowLevelColor() const { return m_LowLevelColor; }
    void SetLowLevelColor(TColor Value);
    TColor MidLevelColor() const { return m_MidLevelColor; }
    void SetMidLevelColor(TColor Value);
    int HiLevelPercent() const { return m_HiLevelPercent; }
    void SetHiLevelPercent(int Value);
    int MidLevelPercent() const { return m_MidLevelPercent; }
    void SetMidLevelPercent(int Value);
    int LevelsWidth() const { return m_LevelsWidth; }
    void SetLevelsWidth(int Value);
    bool ShowWave() const { return m_ShowWave; }
    virtual void SetShowWave(bool Value);
    bool LevelBorder() const { return m_LevelBorder; }
    void SetLevelBorder(bool Value);
    TColor WaveColor() const { return m_WaveColor; }
    void SetWaveColor(TColor Value);
    // A sunken 3D border (true) or a flat black frame.
    bool Ctl3D() const { return m_Ctl3D; }
    void SetCtl3D(bool Value);
    int FadeTimeMS() const { return m_FadeTimeMS; }
    void SetFadeTimeMS(int Value);
    bool PaintFadeTime() const { return m_PaintFadeTime; }
    void SetPaintFadeTime(bool Value);
    bool PaintCueIn() const { return m_PaintCueIn; }
    void SetPaintCueIn(bool Value);
    TColor CueInColor() const { return m_CueInColor; }
    void SetCueInColor(TColor Value);
    TColor FadeColor() const { return m_FadeColor; }
    void SetFadeColor(TColor Value);

    TClickToPositionEvent OnClickToPosition;
    TMouseEvent OnMouseDown;

    // --- State, for the owner and the tests ------------------------------------------------
    double Duration() const { return m_Duration; }
    double Position() const { return m_Position; }
    const QString &Title() const { return m_Title; }
    const QString &Performer() const { return m_Performer; }
    const QString &Author() const { return m_Author; }
    const QString &Code() const { return m_Code; }
    double CueSecs() const { return m_CueSecs; }
    const QString &CueCaption() const { return m_CueCaption; }
    double IntroSecs() const { return m_IntroSecs; }
    double IntroTimeLeft() const { return m_IntroTimeLeft; }
    int PositionX() const { return m_PositionX; }
    int LeftLevel() const { return m_LeftLevel; }
    int RightLevel() const { return m_RightLevel; }
    // The wave reduced to one value per column, created empty on first use.
    TIntegerList *ScaledWave();

    // Width of the progress area: the client width less the level area when it is shown.
    virtual int ProgressWidth() const;
    // Where a level bar lies.
    virtual void GetLevelRect(bool ALeft, int &X, int &Top, int &Width, int &Height) const;
    // Added to centred captions and to the marks and level bars; 0 here.
    virtual int CaptionOffset() const { return 0; }

    // A click to position at X as the mouse-down handler takes it (the tests drive it).
    void ClickAt(TMouseButton Button, TShiftState Shift, int X, int Y);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

    virtual void DrawBorder(QPainter &p);
    virtual void DrawLevelsBackground(QPainter &p);

private:
    int SecsToX(double Secs) const;
    double PositionPercent() const;
    int PercentToX(double Percent) const;
    int CueLeft() const;

    void Paint(QPainter &p);
    void DrawBackground(QPainter &p);
    void DrawProgressBar(QPainter &p);
    void DrawWave(QPainter &p);
    void DrawFadeMark(QPainter &p);
    void DrawCueInMark(QPainter &p);
    void DrawCaptions(QPainter &p);
    void DrawLevels(QPainter &p);
    void DrawLevelBar(QPainter &p, int x, int y, int h, int Level, int w);
    void WriteCueCaptionDiagnostic(const QString &Message, int Width, int TimeRow);
    void WaveSamplesChanged();
    void CalcDimColors();
    bool DoClickToPosition(TMouseButton Button, double NewPosition);
    void Repaint() { update(); }

    TTimeleftStyle m_TimeleftStyle = tsShowRemaining;
    double m_TimeleftOffset = 0;
    bool m_AllowChangePosition = true;
    TShiftState m_ChangePositionShiftButtons = Shift(ssCtrl);
    int m_CaptionGutter = 2;
    TColor m_Color = clSilver;
    TColor m_CueColor = clSilver;
    TColor m_IntroColor = clSilver;
    TColor m_ProgressColor = clLime;
    TAudioProgressStyle m_Style = asMulti;
    TProgressElementsSet m_VisibleElements =
        Element(veIntro) | Element(veCue) | Element(veTimeLeft) | Element(veIntroTimeLeft);
    QPointer<TVmkDXPlayer> m_Player;
    TColor m_LevelBackgroundColor = clBlack;
    std::int16_t m_MaxLevelValue = 90;
    std::int16_t m_MinLevelValue = 0;
    TColor m_HiLevelColor = clRed;
    TColor m_LowLevelColor = clLime;
    TColor m_MidLevelColor = clYellow;
    int m_HiLevelPercent = 25;
    int m_MidLevelPercent = 10;
    int m_LevelsWidth = 10;
    bool m_ShowWave = false;
    bool m_LevelBorder = true;
    TColor m_WaveColor = clBlue;
    std::unique_ptr<TIntegerList> m_WaveSamples;
    bool m_Ctl3D = true;
    int m_FadeTimeMS = 3000;
    bool m_PaintFadeTime = true;
    bool m_PaintCueIn = false;
    TColor m_CueInColor = clRed;
    TColor m_FadeColor = clRed;

    double m_Duration = 0;
    QString m_Title;
    double m_Position = 0;
    QString m_Code;
    double m_CueSecs = 0;
    QString m_CueCaption;
    double m_IntroSecs = 0;
    QString m_Performer;
    double m_IntroTimeLeft = 0;
    std::int32_t m_PositionX = 0;
    std::int16_t m_LeftLevel = 0;
    std::int16_t m_RightLevel = 0;
    TColor m_DimLowLevelColor = 0;
    TColor m_DimMidLevelColor = 0;
    TColor m_DimHiLevelColor = 0;
    QString m_Author;
    std::unique_ptr<TIntegerList> m_ScaledWave;
    bool m_PaintingWave = false;
};
