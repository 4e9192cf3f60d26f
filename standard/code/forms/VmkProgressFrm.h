// The shared progress window: one row (caption and gauge) per nested task, stacked from the
// top, with an optional Cancel button that callers poll. Reached through ShowProgress and its
// companions in vmkUtilsGui.h; main thread only.
#pragma once

#include "BaseVariables.h"

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <vector>

// A horizontal bar gauge that shows the percentage done as text over the bar.
class TVmkGauge : public QWidget {
    Q_OBJECT

public:
    explicit TVmkGauge(QWidget *parent = nullptr);

    int MaxValue() const { return m_maxValue; }
    int Progress() const { return m_progress; }
    TColor ForeColor() const { return m_foreColor; }
    // Whole percent done, rounded down; 0 for an empty range.
    int PercentDone() const;

    // A maximum below 0 is taken as 0; the position is kept within 0 and the maximum.
    void SetMaxValue(int value);
    void SetProgress(int value);
    void AddProgress(int delta);
    void SetForeColor(TColor value);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_maxValue = 100;
    int m_progress = 0;
    TColor m_foreColor = 0x800000;
};

class TVmkfrmProgress : public QWidget {
    Q_OBJECT

public:
    explicit TVmkfrmProgress(QWidget *parent = nullptr);
    ~TVmkfrmProgress() override;

    QPushButton *btnCancelar = nullptr;

    // Adds a task: returns its row index (the number of tasks before it) and adds a row unless
    // the window already has as many rows as the largest Rows asked for so far. Max below 0 or
    // Rows below 1 throws EAssertionFailed and adds nothing.
    int AddBar(int Max, const QString &Caption, int Rows, bool StayOnTop, bool ShowCancel);
    // An Index outside the rows does nothing in each of these.
    void StepBar(int Index, int Delta, const QString &Text);
    void SetBarCaption(int Index, const QString &Text);
    void SetBarMax(int Index, int Max);
    // Removes the rows from the last down to row Level; the window keeps its size.
    void RemoveBars(int Level);
    void SetStayOnTop(bool Value);

    int WantedRows() const { return m_wantedRows; }
    int Level() const { return m_level; }
    bool StayOnTop() const { return m_stayOnTop; }
    // Set by the Cancel button; long work polls it.
    bool Cancelled() const { return m_cancelled; }
    int RowCount() const { return int(m_gauges.size()); }
    TVmkGauge *Gauge(int row) const { return m_gauges.at(row); }
    QLabel *RowLabel(int row) const { return m_labels.at(row); }

private slots:
    void FormCreate();
    void btnCancelarClick();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void SetClientSize(int width, int height);
    void KeepButtonCentred();

    int m_wantedRows = 0;
    std::vector<TVmkGauge *> m_gauges; // owned, with their labels, through the widget tree
    std::vector<QLabel *> m_labels;
    std::vector<int> m_gaugeRightMargins; // anchored right: the margin kept on resize
    int m_level = 0;
    bool m_stayOnTop = false;
    bool m_cancelled = false;
};
