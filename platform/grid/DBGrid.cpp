// The data grid: the view and its options, the navigator's actions, the column editors and the
// header's column menu.
#include "DBGrid.h"

#include "DataSet.h"
#include "DataSetModel.h"

#include <QApplication>
#include <QDateEdit>
#include <QDateTimeEdit>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <limits>

namespace
{

// An editor chosen by the column's field type.
class TColumnDelegate : public QStyledItemDelegate
{
public:
    // The kind decides which widget opens; the field type only matters for ceDate, where it
    // separates a date with a time from a plain date.
    TColumnDelegate(TColumnEditor kind, TFieldType type, QObject *parent)
        : QStyledItemDelegate(parent), m_Kind(kind), m_Type(type)
    {
    }

    // Returns the widget for one cell. setEditorData and setModelData later recognise it by its
    // class, not by m_Kind, so a new editor class needs a branch in both of them or it falls to
    // the base delegate.
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override
    {
        switch (m_Kind) {
        case ceText:
            return new QLineEdit(parent);
        case ceCurrency: {
            auto *e = new QDoubleSpinBox(parent);
            e->setDecimals(2);
            // A spin box otherwise stops at 0 to 99.99, so without this range a stored -5 or 1500
            // would be clamped as it is loaded and written back changed.
            e->setRange(-std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
            e->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            e->setButtonSymbols(QAbstractSpinBox::NoButtons);
            return e;
        }
        case ceDate: {
            // QDateEdit derives from QDateTimeEdit, so one pointer type serves both cases here,
            // and the single cast in setEditorData and setModelData matches either widget.
            QDateTimeEdit *e = m_Type == ftDateTime
                                   ? new QDateTimeEdit(parent)
                                   : static_cast<QDateTimeEdit *>(new QDateEdit(parent));
            e->setCalendarPopup(true);
            e->setDisplayFormat(m_Type == ftDateTime ? QStringLiteral("dd/MM/yyyy HH:mm:ss")
                                                     : QStringLiteral("dd/MM/yyyy"));
            return e;
        }
        case ceBlob:
            // A null editor tells the view not to open one.
            return nullptr; // shown by its size; not changed in the grid
        case ceDefault:
            break;
        }
        return QStyledItemDelegate::createEditor(parent, option, index);
    }

    void setEditorData(QWidget *editor, const QModelIndex &index) const override
    {
        // The number and date editors take the typed value from Qt::UserRole instead of parsing
        // displayed text. The other editors go to the base delegate, which reads the model by its
        // own rules.
        const QVariant value = index.data(Qt::UserRole);
        if (auto *e = qobject_cast<QDoubleSpinBox *>(editor)) {
            e->setValue(value.toDouble());
        } else if (auto *e = qobject_cast<QDateTimeEdit *>(editor)) {
            // The stored type selects the setter. A value that is neither a date nor a date-time,
            // such as that of an empty cell, starts the editor at today's date with time 00:00.
            if (value.typeId() == QMetaType::QDateTime)
                e->setDateTime(value.toDateTime());
            else if (value.typeId() == QMetaType::QDate)
                e->setDate(value.toDate());
            else
                e->setDateTime(QDateTime(QDate::currentDate(), QTime(0, 0)));
        } else {
            QStyledItemDelegate::setEditorData(editor, index);
        }
    }

    // Writes the typed value back: a double, a QDateTime for ftDateTime fields, or a bare QDate
    // for other date columns, so no midnight time is added to a field that holds only a date.
    void setModelData(QWidget *editor, QAbstractItemModel *model,
                      const QModelIndex &index) const override
    {
        if (auto *e = qobject_cast<QDoubleSpinBox *>(editor)) {
            model->setData(index, e->value());
        } else if (auto *e = qobject_cast<QDateTimeEdit *>(editor)) {
            if (m_Type == ftDateTime)
                model->setData(index, e->dateTime());
            else
                model->setData(index, e->date());
        } else {
            QStyledItemDelegate::setModelData(editor, model, index);
        }
    }

private:
    TColumnEditor m_Kind;
    TFieldType m_Type;
};

// The navigator's pictures: triangles and bars for moving, signs for editing.
QIcon ButtonPicture(TNavigatorButton button)
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(30, 60, 140);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    // Both helpers draw a triangle 5 wide and 10 high whose leftmost edge or tip is at x. For
    // nbFirst the bar covers x 3 to 5 and left(6) covers 6 to 11, which leaves a gap of one pixel.
    const auto left = [&](qreal x) {
        p.drawPolygon(QPolygonF({QPointF(x + 5, 3), QPointF(x + 5, 13), QPointF(x, 8)}));
    };
    const auto right = [&](qreal x) {
        p.drawPolygon(QPolygonF({QPointF(x, 3), QPointF(x, 13), QPointF(x + 5, 8)}));
    };
    switch (button) {
    case nbFirst:
        p.drawRect(QRectF(3, 3, 2, 10));
        left(6);
        break;
    case nbPriorPage:
        left(2);
        left(8);
        break;
    case nbPrior:
        left(5);
        break;
    case nbNext:
        right(6);
        break;
    case nbNextPage:
        right(3);
        right(9);
        break;
    case nbLast:
        right(5);
        p.drawRect(QRectF(11, 3, 2, 10));
        break;
    case nbInsert:
    case nbAppend:
        p.drawRect(QRectF(7, 3, 2, 10));
        p.drawRect(QRectF(3, 7, 10, 2));
        // Append shares the plus sign with Insert and adds a line beneath it, the only difference
        // between the two pictures.
        if (button == nbAppend)
            p.drawRect(QRectF(3, 13, 10, 1.5));
        break;
    case nbDelete:
        p.setBrush(QColor(190, 20, 20));
        p.drawRect(QRectF(3, 7, 10, 2));
        break;
    case nbEdit:
        p.setPen(QPen(ink, 2));
        p.drawLine(QPointF(4, 12), QPointF(12, 4));
        break;
    case nbPost:
        p.setPen(QPen(QColor(0, 130, 0), 2.2, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
        break;
    case nbCancel:
        p.setPen(QPen(QColor(190, 20, 20), 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(4, 4), QPointF(12, 12));
        p.drawLine(QPointF(12, 4), QPointF(4, 12));
        break;
    case nbRefresh: {
        p.setPen(QPen(ink, 2));
        p.setBrush(Qt::NoBrush);
        // Qt measures arcs in sixteenths of a degree, counterclockwise from three o'clock. This
        // one starts at the top (90) and runs 270 degrees, leaving the upper right quarter open
        // for the arrowhead.
        p.drawArc(QRectF(3, 3, 10, 10), 90 * 16, 270 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawPolygon(QPolygonF({QPointF(8, 0.5), QPointF(8, 5.5), QPointF(11.5, 3)}));
        break;
    }
    case nbSaveBookmark:
    case nbGotoBookmark:
        p.drawRect(QRectF(5, 2, 6, 12));
        break;
    case nbFilter:
        p.drawPolygon(QPolygonF({QPointF(2, 3), QPointF(14, 3), QPointF(9, 8), QPointF(9, 13),
                                 QPointF(7, 13), QPointF(7, 8)}));
        break;
    case nbButtonCount:
        break;
    }
    return QIcon(pm);
}

// Takes the exception's text as UTF-8, for the Failed signal.
QString Message(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

TDBGrid::TDBGrid(QWidget *parent) : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_View = new QTableView(this);
    // The model is created once without a dataset and stays for the grid's whole life; SetDataSet
    // only changes what it reads.
    m_Model = new TDataSetModel(nullptr, this);
    m_View->setModel(m_Model);
    m_View->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // This height is also what PageRows divides by, so the row height and the page step change
    // together.
    m_View->verticalHeader()->setDefaultSectionSize(m_View->fontMetrics().height() + 6);
    m_View->horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
    m_View->horizontalHeader()->setSectionsClickable(true);
    m_View->horizontalHeader()->setHighlightSections(false);
    // Mouse presses go to the viewport, not to the table view itself, so the filter has to be
    // installed there for eventFilter to see them.
    m_View->viewport()->installEventFilter(this);
    column->addWidget(m_View, 1);

    m_Navigator = new QWidget(this);
    m_Navigator->setObjectName(QStringLiteral("Navigator"));
    auto *bar = new QHBoxLayout(m_Navigator);
    bar->setContentsMargins(2, 2, 2, 2);
    bar->setSpacing(1);
    // Each button's position in m_Buttons equals its TNavigatorButton value. Every lookup by
    // button relies on that, so none may be skipped or reordered here.
    for (int i = 0; i < nbButtonCount; ++i) {
        auto *b = new QToolButton(m_Navigator);
        b->setIcon(ButtonPicture(TNavigatorButton(i)));
        b->setAutoRaise(true);
        b->setFixedSize(22, 22);
        // A click leaves the focus where it is, so an open cell editor stays open. That is why
        // nbPost has to move the focus itself.
        b->setFocusPolicy(Qt::NoFocus);
        connect(b, &QToolButton::clicked, this, [this, i] { ClickNavigator(TNavigatorButton(i)); });
        bar->addWidget(b);
        m_Buttons.push_back(b);
    }
    m_ButtonShown.assign(nbButtonCount, true);
    bar->addStretch(1);
    column->addWidget(m_Navigator);

    connect(m_View->horizontalHeader(), &QHeaderView::sectionClicked, this,
            &TDBGrid::ColumnHeaderClicked);
    connect(m_View->horizontalHeader(), &QWidget::customContextMenuRequested, this,
            &TDBGrid::ShowHeaderMenu);
    // setModel creates the selection model, so this must come after it. Calling setModel again
    // would replace the selection model and lose this connection.
    connect(m_View->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { SyncRecord(); });
    connect(m_Model, &TDataSetModel::EditFailed, this, &TDBGrid::Failed);
    connect(m_Model, &TDataSetModel::FetchFailed, this, &TDBGrid::Failed);
    // Loading, adding or removing rows can change whether the current row is the first or last,
    // even though the current index stays put.
    connect(m_Model, &QAbstractItemModel::modelReset, this, &TDBGrid::UpdateButtons);
    connect(m_Model, &QAbstractItemModel::rowsInserted, this, &TDBGrid::UpdateButtons);
    connect(m_Model, &QAbstractItemModel::rowsRemoved, this, &TDBGrid::UpdateButtons);
    SetCellSelect(true);
    UpdateButtons();
}

// The model holds the only reference the grid uses; it is null until a dataset is set.
TDataSet *TDBGrid::DataSet() const
{
    return m_Model->DataSet();
}

void TDBGrid::SetDataSet(TDataSet *dataSet)
{
    // The old dataset is reachable only through the model, so it is disconnected before the model
    // switches. Otherwise its signals would go on reaching this grid.
    if (DataSet())
        disconnect(DataSet(), nullptr, this, nullptr);
    m_Model->SetDataSet(dataSet);
    // Sized after the switch, because the column count comes from the new dataset.
    m_Editors.assign(size_t(m_Model->columnCount()), ceDefault);
    if (dataSet) {
        connect(dataSet, &TDataSet::StateChanged, this, &TDBGrid::UpdateButtons);
        connect(dataSet, &TDataSet::DataReset, this, &TDBGrid::UpdateButtons);
    }
    UpdateButtons();
}

// --- Options ------------------------------------------------------------------------------------

bool TDBGrid::NavigatorVisible() const
{
    // isHidden reports the bar's own setting. isVisible would also be false while the grid's
    // window has not been shown yet.
    return !m_Navigator->isHidden();
}

void TDBGrid::SetAppending(bool value)
{
    m_Appending = value;
    UpdateButtons();
}

void TDBGrid::SetInserting(bool value)
{
    m_Inserting = value;
    UpdateButtons();
}

void TDBGrid::SetDeleting(bool value)
{
    m_Deleting = value;
    UpdateButtons();
}

// Switches the model's read-only state and the view's edit triggers together, so that the view
// does not offer editing that the model refuses.
void TDBGrid::SetEditing(bool value)
{
    m_Editing = value;
    m_Model->SetReadOnly(!value);
    m_View->setEditTriggers(value ? QAbstractItemView::DoubleClicked |
                                        QAbstractItemView::EditKeyPressed |
                                        QAbstractItemView::AnyKeyPressed
                                  : QAbstractItemView::NoEditTriggers);
    UpdateButtons();
}

void TDBGrid::SetCellSelect(bool value)
{
    m_CellSelect = value;
    m_View->setSelectionBehavior(value ? QAbstractItemView::SelectItems
                                       : QAbstractItemView::SelectRows);
    // One item at a time in both modes: a single cell, or a single row when cell selection is off.
    m_View->setSelectionMode(QAbstractItemView::SingleSelection);
}

void TDBGrid::SetNavigatorVisible(bool value)
{
    m_Navigator->setVisible(value);
}

// The button must be a real one, below nbButtonCount, as the index is not checked.
QAbstractButton *TDBGrid::NavigatorButton(TNavigatorButton button) const
{
    return m_Buttons[size_t(button)];
}

void TDBGrid::SetNavigatorHints(const std::vector<std::pair<TNavigatorButton, QString>> &hints)
{
    for (const auto &[button, hint] : hints)
        m_Buttons[size_t(button)]->setToolTip(hint);
}

void TDBGrid::SetNavigatorButtonVisible(TNavigatorButton button, bool visible)
{
    m_ButtonShown[size_t(button)] = visible;
    m_Buttons[size_t(button)]->setVisible(visible);
}

// --- Columns ------------------------------------------------------------------------------------

void TDBGrid::ClearColumns()
{
    // The view does not own its column delegates, so each is taken off the view and then deleted.
    // The loop's bound is the old editor list, so it has to run before that list is rebuilt below.
    for (int c = int(m_Editors.size()) - 1; c >= 0; --c) {
        QAbstractItemDelegate *d = m_View->itemDelegateForColumn(c);
        m_View->setItemDelegateForColumn(c, nullptr);
        delete d;
    }
    m_Model->ClearKeptColumns();
    m_Editors.assign(size_t(m_Model->columnCount()), ceDefault);
    m_Model->ClearFieldAlignments();
}

// Installs an editor for one field and keeps its column in the model. The field index doubles as
// the view's column number. An index without a field is ignored.
void TDBGrid::CreateColumn(int fieldIndex, TColumnEditor editor)
{
    TField *field = m_Model->FieldOf(fieldIndex);
    if (!field)
        return;
    // Growing the list keeps the editors already chosen for other columns and makes the index
    // below valid.
    if (m_Editors.size() < size_t(m_Model->columnCount()))
        m_Editors.resize(size_t(m_Model->columnCount()), ceDefault);
    m_Editors[size_t(fieldIndex)] = editor;
    m_Model->KeepColumn(fieldIndex);
    // Calling this twice for a column replaces the earlier delegate, which is freed here. With
    // ceDefault none is installed and the view's own delegate takes over.
    delete m_View->itemDelegateForColumn(fieldIndex);
    m_View->setItemDelegateForColumn(
        fieldIndex,
        editor == ceDefault ? nullptr : new TColumnDelegate(editor, field->DataType(), m_View));
    // Lines the displayed amounts up with the right-aligned spin box, so the number does not jump
    // sides when editing starts.
    if (editor == ceCurrency)
        m_Model->SetFieldAlignment(field->FieldName(), Qt::AlignRight | Qt::AlignVCenter);
}

TColumnEditor TDBGrid::ColumnEditor(int column) const
{
    // A column outside the list counts as ceDefault, so callers may pass -1.
    return column >= 0 && column < int(m_Editors.size()) ? m_Editors[size_t(column)] : ceDefault;
}

void TDBGrid::ApplyBestFit()
{
    // In Stretch mode the header sets the widths itself and ignores requested sizes, so it goes
    // back to Interactive first. Automatic width stays off afterwards.
    SetColumnAutoWidth(false);
    m_View->resizeColumnsToContents();
}

void TDBGrid::SetColumnAutoWidth(bool value)
{
    m_AutoWidth = value;
    m_View->horizontalHeader()->setSectionResizeMode(value ? QHeaderView::Stretch
                                                           : QHeaderView::Interactive);
}

void TDBGrid::ShowHeaderMenu(const QPoint &pos)
{
    QMenu menu(this);
    // Hidden columns are listed too, unchecked, which is how the user gets them back.
    for (int c = 0; c < m_Model->columnCount(); ++c) {
        QAction *a = menu.addAction(m_Model->headerData(c, Qt::Horizontal).toString());
        a->setCheckable(true);
        // Set before toggled is connected, so filling the menu does not itself change any column.
        a->setChecked(!m_View->isColumnHidden(c));
        connect(a, &QAction::toggled, this,
                [this, c](bool on) { m_View->setColumnHidden(c, !on); });
    }
    menu.exec(m_View->horizontalHeader()->mapToGlobal(pos));
}

// --- Clicks and the current record --------------------------------------------------------------

bool TDBGrid::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_View->viewport() && event->type() == QEvent::MouseButtonPress) {
        const QModelIndex index =
            m_View->indexAt(static_cast<QMouseEvent *>(event)->position().toPoint());
        // Sent before the view handles the press, so the current index may still be the previous
        // cell; listeners should use the column given. A press outside the cells gives -1.
        emit CellClicked(index.isValid() ? index.column() : -1);
    }
    // The base class returns false, which lets the view go on to select the cell as usual.
    return QWidget::eventFilter(watched, event);
}

// The dataset follows the view's current row.
void TDBGrid::SyncRecord()
{
    TDataSet *ds = DataSet();
    const int row = m_View->currentIndex().row();
    // The pending insert row has no record to move to yet. Moving the dataset while the view
    // stands on it would take it away from the record being entered.
    if (!ds || !ds->Active() || row < 0 || row == m_Model->InsertRow()) {
        UpdateButtons();
        return;
    }
    const int recNo = m_Model->RecNoOf(row);
    // Record numbers start at 1. Skipping an equal number avoids a needless move when the dataset
    // is already there.
    if (recNo > 0 && recNo != ds->RecNo()) {
        try {
            ds->SetRecNo(recNo);
        } catch (const std::exception &e) {
            // This runs as a slot, and exceptions must not pass through Qt's signal delivery, so
            // the error is reported as a signal.
            emit Failed(Message(e));
        }
    }
    UpdateButtons();
}

// Whole rows that fit in the viewport: 300 pixels with rows of 22 give 13. The inner qMax prevents
// division by zero; the outer one makes a page step move at least one row in a very low window.
int TDBGrid::PageRows() const
{
    const int h = m_View->verticalHeader()->defaultSectionSize();
    return qMax(1, m_View->viewport()->height() / qMax(1, h));
}

// Moves the view only; the dataset follows because setCurrentIndex fires currentRowChanged, which
// runs SyncRecord.
void TDBGrid::GoToRow(int row)
{
    // Rows load in portions, so the target may not exist yet. With 100 rows loaded and a target of
    // 120, fetching continues until row 120 exists or no more come; if the data ends at 110 rows,
    // the bound below gives 109.
    while (row >= m_Model->rowCount() && m_Model->canFetchMore({}))
        m_Model->fetchMore({});
    row = qBound(0, row, m_Model->rowCount() - 1);
    if (row < 0)
        return;
    // Keeps the user's column while moving between rows; without a current cell the first column
    // is used.
    const int column = qMax(0, m_View->currentIndex().column());
    const QModelIndex index = m_Model->index(row, column);
    m_View->setCurrentIndex(index);
    m_View->scrollTo(index);
}

// --- Navigator ----------------------------------------------------------------------------------

void TDBGrid::UpdateButtons()
{
    TDataSet *ds = DataSet();
    const bool open = ds && ds->Active();
    const bool changing = open && (ds->State() == dsEdit || ds->State() == dsInsert);
    const bool modifiable = open && ds->CanModify();
    const int row = m_View->currentIndex().row();
    const int rows = m_Model->rowCount();
    const bool atTop = row <= 0;
    // The last loaded row is not the end while more can be fetched: on row 99 of 100 loaded rows,
    // Next stays enabled and GoToRow fetches the rest.
    const bool atEnd = row >= rows - 1 && !m_Model->canFetchMore({});
    // Indexed by TNavigatorButton, so the entries must stay in the order of that enum; a new
    // button needs its entry at the matching place.
    const bool enabled[nbButtonCount] = {
        open && !atTop,
        open && !atTop,
        open && !atTop,
        open && !atEnd,
        open && !atEnd,
        open && !atEnd,
        modifiable && m_Inserting,
        modifiable && m_Appending,
        modifiable && m_Deleting && rows > 0,
        modifiable && m_Editing && !changing && rows > 0,
        changing,
        changing,
        open,
        false,
        false,
        open,
    };
    for (int i = 0; i < nbButtonCount; ++i)
        m_Buttons[size_t(i)]->setEnabled(enabled[i]);
}

void TDBGrid::ClickNavigator(TNavigatorButton button)
{
    // A disabled button sends no clicks, but this method can also be called directly, and then the
    // same conditions must hold.
    if (!m_Buttons[size_t(button)]->isEnabled())
        return;
    try {
        Navigate(button);
    } catch (const std::exception &e) {
        // Dataset errors end here as a Failed signal, since they must not travel into Qt's event
        // loop. The buttons are refreshed afterwards in either case.
        emit Failed(Message(e));
    } catch (...) {
        emit Failed(QStringLiteral("unknown error"));
    }
    UpdateButtons();
}

void TDBGrid::Navigate(TNavigatorButton button)
{
    TDataSet *ds = DataSet();
    if (!ds)
        return;
    const int row = qMax(0, m_View->currentIndex().row());
    switch (button) {
    case nbFirst:
        GoToRow(0);
        break;
    case nbPriorPage:
        GoToRow(row - PageRows());
        break;
    case nbPrior:
        GoToRow(row - 1);
        break;
    case nbNext:
        GoToRow(row + 1);
        break;
    case nbNextPage:
        GoToRow(row + PageRows());
        break;
    case nbLast: {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        // The destructor restores the cursor on every way out, including an exception from
        // FetchAll. Each setOverrideCursor needs exactly one restore.
        struct Restore {
            ~Restore() { QApplication::restoreOverrideCursor(); }
        } restore;
        ds->FetchAll();
        // A row beyond any real count, which GoToRow reduces to the last one.
        GoToRow(std::numeric_limits<int>::max() - 1);
        break;
    }
    case nbInsert:
    case nbAppend: {
        // Insert takes no position, so the dataset is first brought to the row highlighted in the
        // view.
        SyncRecord();
        if (button == nbInsert)
            ds->Insert();
        else
            ds->Append();
        const int pending = m_Model->InsertRow();
        if (pending >= 0) {
            const QModelIndex index =
                m_Model->index(pending, qMax(0, m_View->currentIndex().column()));
            // Making the pending row current triggers SyncRecord, which recognises it and leaves
            // the dataset alone.
            m_View->setCurrentIndex(index);
            m_View->scrollTo(index);
        }
        break;
    }
    case nbDelete:
        SyncRecord();
        ds->Delete();
        break;
    case nbEdit:
        if (m_View->currentIndex().isValid())
            m_View->edit(m_View->currentIndex());
        break;
    case nbPost:
        // An open cell editor hands its value over as it loses the focus.
        m_View->setFocus();
        // If the focus is still on some other widget, it is cleared there. Both steps come before
        // Post, or the value being typed would miss the record.
        if (QWidget *editor = QApplication::focusWidget(); editor && editor != m_View)
            editor->clearFocus();
        ds->Post();
        break;
    case nbCancel:
        ds->Cancel();
        break;
    case nbRefresh:
        // Reads the data again by closing and reopening. If Open throws, Close has already run,
        // and ClickNavigator then refreshes the buttons from the state that is left.
        ds->Close();
        ds->Open();
        break;
    case nbSaveBookmark:
    case nbGotoBookmark:
    case nbFilter:
    case nbButtonCount:
        break;
    }
}
