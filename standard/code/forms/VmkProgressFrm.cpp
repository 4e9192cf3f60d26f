// The stacked progress window and its gauge.
#include "VmkProgressFrm.h"

#include "VmkColors.h"
#include "vmkUtils.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPainter>
#include <QScreen>

#include <algorithm>

namespace {

// Size of the empty window, also the base for placing the button: KeepButtonCentred shifts
// kButtonLeft by half of what the width has gained over kDesignWidth.
constexpr int kDesignWidth = 271;
constexpr int kDesignHeight = 44;
constexpr int kButtonLeft = 97;

// Without a primary screen a fixed size is returned, so the centring sums below still have numbers
// to work with.
QSize ScreenSize() {
    if (QScreen *screen = QGuiApplication::primaryScreen())
        return screen->size();
    return QSize(1024, 768);
}

// Read when a row is added, so a change of ProgressColor shows only in rows added later.
TColor BarColor() {
    return UseProgressColor ? ProgressColor : clNavy;
}

} // namespace

// --- TVmkGauge --------------------------------------------------------------------------------

TVmkGauge::TVmkGauge(QWidget *parent) : QWidget(parent) {}

int TVmkGauge::PercentDone() const {
    if (m_maxValue <= 0)
        return 0;
    // Multiplied in 64 bits, because a position above about 21 million times 100 would overflow an
    // int. A position of 2 out of 3 gives 66.
    return int((qint64(m_progress) * 100) / m_maxValue);
}

void TVmkGauge::SetMaxValue(int value) {
    // The maximum is settled first: the clamp below needs an upper bound that is not under 0. With
    // position 80, a new maximum of 50 pulls the position back to 50.
    m_maxValue = std::max(0, value);
    m_progress = std::clamp(m_progress, 0, m_maxValue);
    update();
}

void TVmkGauge::SetProgress(int value) {
    const int v = std::clamp(value, 0, m_maxValue);
    // An unchanged position asks for no repaint, which keeps many tiny steps cheap.
    if (v == m_progress)
        return;
    m_progress = v;
    update();
}

void TVmkGauge::AddProgress(int delta) {
    // The sum is made and clamped in 64 bits, so a huge delta stops at the maximum instead of
    // wrapping; a negative one moves back, at most to 0.
    SetProgress(int(std::clamp<qint64>(qint64(m_progress) + delta, 0, m_maxValue)));
}

void TVmkGauge::SetForeColor(TColor value) {
    m_foreColor = value;
    update();
}

void TVmkGauge::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const QRect frame = rect();
    p.fillRect(frame, Qt::black);
    const QRect inner = frame.adjusted(1, 1, -1, -1);
    p.fillRect(inner, Qt::white);
    // An inner width of 200 at position 30 of 120 gives 50 filled pixels. An empty range draws no
    // bar and avoids the division by zero.
    const int filled = m_maxValue > 0 ? int(qint64(inner.width()) * m_progress / m_maxValue) : 0;
    const QRect bar(inner.left(), inner.top(), filled, inner.height());
    const QColor fore = TColorToQColor(m_foreColor);
    p.fillRect(bar, fore);

    // The text reads in the bar's colour over the empty part and in white over the bar.
    const QString text = QString::number(PercentDone()) + QLatin1Char('%');
    // The same text is drawn twice at the same place, each time clipped to one side of the bar's
    // edge, so a digit that straddles the edge changes colour in the middle.
    p.setClipRect(inner.adjusted(filled, 0, 0, 0));
    p.setPen(fore);
    p.drawText(inner, Qt::AlignCenter, text);
    p.setClipRect(bar);
    p.setPen(Qt::white);
    p.drawText(inner, Qt::AlignCenter, text);
}

// --- TVmkfrmProgress --------------------------------------------------------------------------

TVmkfrmProgress::TVmkfrmProgress(QWidget *parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("VmkfrmProgress"));
    setWindowTitle(QStringLiteral("Por favor espere..."));
    QFont f = font();
    f.setPixelSize(11);
    setFont(f);

    btnCancelar = new QPushButton(QStringLiteral("Cancelar"), this);
    btnCancelar->setObjectName(QStringLiteral("btnCancelar"));
    btnCancelar->setGeometry(kButtonLeft, 0, 75, 25);
    // Hidden explicitly, so that showing the window does not show it too; AddBar shows it once a
    // task asks for it.
    btnCancelar->hide();
    connect(btnCancelar, &QPushButton::clicked, this, &TVmkfrmProgress::btnCancelarClick);

    SetClientSize(kDesignWidth, kDesignHeight);
    // The gauges are sized from the outer width, which is only known once the native window
    // exists.
    (void)winId();
    const QSize screen = ScreenSize();
    move((screen.width() - width()) / 2, (screen.height() - height()) / 2);
    FormCreate();
}

// Deleting a child widget takes it out of its parent's list, so the QWidget destructor does not
// delete it a second time.
TVmkfrmProgress::~TVmkfrmProgress() {
    // Rows first, then the rest of the window.
    for (TVmkGauge *g : m_gauges)
        delete g;
    for (QLabel *l : m_labels)
        delete l;
    m_gauges.clear();
    m_labels.clear();
}

void TVmkfrmProgress::FormCreate() {
    m_gauges.clear();
    m_labels.clear();
    m_gaugeRightMargins.clear();
    m_level = 0;
    m_cancelled = false;
}

// Only records the wish: the work goes on until its code polls Cancelled(). The flag stays set and
// the button disabled for the rest of this window's life.
void TVmkfrmProgress::btnCancelarClick() {
    btnCancelar->setEnabled(false);
    m_cancelled = true;
}

void TVmkfrmProgress::SetClientSize(int width, int height) {
    setFixedSize(width, height);
}

void TVmkfrmProgress::KeepButtonCentred() {
    // Anchored to the top only: the button keeps its place relative to the middle.
    btnCancelar->move(kButtonLeft + (width() - kDesignWidth) / 2, btnCancelar->y());
}

void TVmkfrmProgress::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    for (size_t i = 0; i < m_gauges.size(); ++i) {
        TVmkGauge *g = m_gauges[i];
        // Left edge and right margin stay, the width gives way. The margins run parallel to
        // m_gauges, so both lists must grow and shrink together.
        g->resize(std::max(0, width() - g->x() - m_gaugeRightMargins[i]), g->height());
    }
    KeepButtonCentred();
}

void TVmkfrmProgress::closeEvent(QCloseEvent *event) {
    // The window belongs to the running tasks: only HideProgress closes it.
    event->ignore();
}

void TVmkfrmProgress::SetStayOnTop(bool Value) {
    m_stayOnTop = Value;
    if (Value == bool(windowFlags() & Qt::WindowStaysOnTopHint))
        return;
    // Read before the flag changes, because setWindowFlag hides the window.
    const bool wasVisible = isVisible();
    const QPoint pos = this->pos();
    // Changing a window flag re-creates the native window: put it back where it was, without
    // taking the focus.
    setWindowFlag(Qt::WindowStaysOnTopHint, Value);
    if (wasVisible) {
        move(pos);
        setAttribute(Qt::WA_ShowWithoutActivating, true);
        show();
        setAttribute(Qt::WA_ShowWithoutActivating, false);
    }
}

// Levels count tasks and rows count gauges, and the two can differ. If two nested tasks both ask
// for 1 row, the second gets index 1 but no row, and its StepBar calls then do nothing.
int TVmkfrmProgress::AddBar(int Max, const QString &Caption, int Rows, bool StayOnTop,
                            bool ShowCancel) {
    SetStayOnTop(StayOnTop);
    // Both checks come before m_level changes, so a refused task leaves the level as it was;
    // ShowProgress relies on that to recognise a refused first task.
    if (Max < 0)
        RaiseAssertion(QStringLiteral("Assertion failure"), QStringLiteral("VmkProgressFrm"), 72);
    if (Rows < 1)
        RaiseAssertion(QStringLiteral("Assertion failure"), QStringLiteral("VmkProgressFrm"), 73);

    // Only ever grows while the window lives; RemoveBars does not lower it.
    m_wantedRows = std::max({RowCount(), Rows, m_wantedRows});
    const int result = m_level;
    ++m_level;
    if (RowCount() >= m_wantedRows)
        return result;

    const int n = RowCount();
    auto *label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);
    label->setText(Caption);
    // Rows are 40 pixels apart: row 1 has its caption at 48 and its gauge at 63.
    label->move(16, 8 + 40 * n);
    label->adjustSize();
    label->show();
    auto *gauge = new TVmkGauge(this);
    const int outerWidth = frameGeometry().width();
    gauge->setGeometry(16, 23 + 40 * n, std::max(0, outerWidth - 32), 16);
    gauge->SetMaxValue(Max);
    gauge->SetProgress(0);
    gauge->SetForeColor(BarColor());
    gauge->show();
    m_labels.push_back(label);
    m_gauges.push_back(gauge);
    // Taken before the window may be widened below, since resizeEvent uses it to stretch the gauge
    // with the window.
    m_gaugeRightMargins.push_back(width() - gauge->x() - gauge->width());

    const QSize screen = ScreenSize();
    if (width() < label->width() + 32) {
        const int w = std::min(label->width() + 32, screen.width());
        SetClientSize(w, height());
        move((screen.width() - w) / 2, y());
    }

    if (ShowCancel)
        btnCancelar->show();

    // One row needs 64; with the button placed at 64 the window becomes 64 + 25 + 16 = 105 high. A
    // second row moves the button to 104 and the height to 145.
    int h = 40 * RowCount() + 24;
    // isHidden and not isVisible: a button inside a window not yet shown counts as invisible even
    // after its own show().
    if (!btnCancelar->isHidden()) {
        if (btnCancelar->y() < h)
            btnCancelar->move(btnCancelar->x(), h);
        h += btnCancelar->height() + 16;
    }
    if (h > height())
        SetClientSize(width(), h);

    move(x(), (screen.height() - height()) / 2);
    show();
    // Lets the new window paint before the first task starts its work.
    if (result == 0)
        QApplication::processEvents();
    return result;
}

void TVmkfrmProgress::StepBar(int Index, int Delta, const QString &Text) {
    if (Index < 0 || Index >= RowCount())
        return;
    m_gauges[Index]->AddProgress(Delta);
    if (!Text.isEmpty())
        SetBarCaption(Index, Text);
    // The working thread is the main thread, so this is where the window repaints and a click on
    // Cancel gets through.
    QApplication::processEvents();
}

void TVmkfrmProgress::SetBarCaption(int Index, const QString &Text) {
    if (Index < 0 || Index >= RowCount())
        return;
    m_labels[Index]->setText(Text);
    // The label takes the new text's size, but the window does not widen for it; only AddBar does
    // that.
    m_labels[Index]->adjustSize();
    QApplication::processEvents();
}

void TVmkfrmProgress::SetBarMax(int Index, int Max) {
    if (Index < 0 || Index >= RowCount())
        return;
    m_gauges[Index]->SetMaxValue(Max);
    QApplication::processEvents();
}

void TVmkfrmProgress::RemoveBars(int Level) {
    Level = std::max(0, Level);
    // Level 1 with three rows deletes rows 2 and 1 and keeps row 0.
    while (RowCount() >= Level + 1) {
        delete m_gauges.back();
        delete m_labels.back();
        m_gauges.pop_back();
        m_labels.pop_back();
        m_gaugeRightMargins.pop_back();
        QApplication::processEvents();
    }
    // Set even if no row was removed, so tasks without a row of their own are also closed and the
    // next AddBar returns Level.
    m_level = Level;
}
