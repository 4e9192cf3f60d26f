// A data grid over a dataset: a table view on the dataset's item model (TDataSetModel), a
// navigator bar under it, and an editor per column chosen by the column's field type. The
// developer tools show their results and the datasets they inspect in it.
//
// Conventions the callers rely on:
// - The grid's options follow a table view's usual switches: appending, inserting, deleting and
//   editing (each off by default), whether the navigator shows, and whether single cells can be
//   selected (otherwise whole rows are).
// - The view's current row is the dataset's current record: moving to another row moves the
//   dataset (which posts a record being edited or inserted first, as a data grid does).
// - Nothing is thrown into the view or out of a button: what fails (an edit the server refuses,
//   a record that cannot be read, a navigator action) is reported through Failed.
// - Columns: every field of the dataset shows as a column. CreateColumn gives one its editor;
//   ClearColumns takes every column back to the default editor and frees the columns made. The
//   columns made stay while the dataset is closed (or a closed one is set), by their headers and
//   without rows, until ClearColumns.
//
// Choices made where a caller could not tell:
// - A binary column's editor shows its size and cannot change it in the grid.
// - Date and date-and-time columns edit with a calendar; a NULL one starts at today.
// - The header's context menu shows and hides columns (quick customisation).
#pragma once

#include <QPointer>
#include <QWidget>

#include <utility>
#include <vector>

class QAbstractButton;
class QTableView;
class TDataSet;
class TDataSetModel;

enum TColumnEditor { ceDefault, ceText, ceCurrency, ceDate, ceBlob };

// The navigator's buttons, in their order on the bar.
enum TNavigatorButton {
    nbFirst,
    nbPriorPage,
    nbPrior,
    nbNext,
    nbNextPage,
    nbLast,
    nbInsert,
    nbAppend,
    nbDelete,
    nbEdit,
    nbPost,
    nbCancel,
    nbRefresh,
    nbSaveBookmark,
    nbGotoBookmark,
    nbFilter,
    nbButtonCount
};

class TDBGrid : public QWidget
{
    Q_OBJECT

public:
    explicit TDBGrid(QWidget *parent = nullptr);

    QTableView *View() const { return m_View; }
    TDataSetModel *Model() const { return m_Model; }
    TDataSet *DataSet() const;
    void SetDataSet(TDataSet *dataSet);

    bool Appending() const { return m_Appending; }
    bool Inserting() const { return m_Inserting; }
    bool Deleting() const { return m_Deleting; }
    bool Editing() const { return m_Editing; }
    bool CellSelect() const { return m_CellSelect; }
    bool NavigatorVisible() const;
    void SetAppending(bool value);
    void SetInserting(bool value);
    void SetDeleting(bool value);
    void SetEditing(bool value);
    void SetCellSelect(bool value);
    void SetNavigatorVisible(bool value);

    // The navigator's button, its hint (tool tip) and whether it shows. A hidden button keeps
    // its hint for when it shows.
    QAbstractButton *NavigatorButton(TNavigatorButton button) const;
    void SetNavigatorHints(const std::vector<std::pair<TNavigatorButton, QString>> &hints);
    void SetNavigatorButtonVisible(TNavigatorButton button, bool visible);
    // Runs a navigator button's action as a click would (when the button can be used).
    void ClickNavigator(TNavigatorButton button);

    void ClearColumns();
    void CreateColumn(int fieldIndex, TColumnEditor editor);
    TColumnEditor ColumnEditor(int column) const;
    // Every column sized to its content, the view no longer sharing out its width.
    void ApplyBestFit();
    // The columns share the view's width.
    void SetColumnAutoWidth(bool value);
    bool ColumnAutoWidth() const { return m_AutoWidth; }

signals:
    void ColumnHeaderClicked(int column);
    // A click on a cell: its column, or -1 when the click was on no cell.
    void CellClicked(int column);
    void Failed(const QString &message);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Navigate(TNavigatorButton button);
    void UpdateButtons();
    void SyncRecord();
    int PageRows() const;
    void GoToRow(int row);
    void ShowHeaderMenu(const QPoint &pos);

    QTableView *m_View = nullptr;
    TDataSetModel *m_Model = nullptr;
    QWidget *m_Navigator = nullptr;
    std::vector<QAbstractButton *> m_Buttons;
    std::vector<bool> m_ButtonShown;
    std::vector<TColumnEditor> m_Editors;
    bool m_Appending = false;
    bool m_Inserting = false;
    bool m_Deleting = false;
    bool m_Editing = false;
    bool m_CellSelect = true;
    bool m_AutoWidth = false;
};
