// The item model over a dataset: records paged in, values as display text, edits posted back.
#include "DataSetModel.h"

#include "DbFilter.h"

namespace
{

// Shows a dataset's records as table rows and writes cell edits back through it. Two numbers map
// rows to records: m_Shown, how many records the view has been given, and m_Pending, the extra row
// of a record being inserted, or -1. RowOfRecord and RecNoOf convert between the two sides, and
// the handlers connected in SetDataSet keep both numbers in step with the dataset. Each change to
// them sits between the matching begin and end calls of the Qt model, or views would hold stale
// indexes. Field access goes through FieldOf, which yields null while the dataset is closed.
bool IsNumeric(TFieldType t)
{
    switch (t) {
    case ftSmallint:
    case ftInteger:
    case ftWord:
    case ftFloat:
    case ftCurrency:
    case ftBCD:
    case ftAutoInc:
    case ftLargeint:
        return true;
    default:
        return false;
    }
}

} // namespace

TDataSetModel::TDataSetModel(TDataSet *dataSet, QObject *parent) : QAbstractTableModel(parent)
{
    SetDataSet(dataSet);
}

void TDataSetModel::SetDataSet(TDataSet *dataSet)
{
    if (m_DataSet == dataSet)
        return;
    if (m_DataSet)
        disconnect(m_DataSet, nullptr, this, nullptr);
    beginResetModel();
    m_DataSet = dataSet;
    m_Shown = qMin(kPage, Available());
    m_Pending = -1;
    endResetModel();
    if (!dataSet)
        return;
    // Comes after the reset because it announces a row insertion of its own: a dataset that is
    // already inserting gets its extra row here, without waiting for a StateChanged.
    FollowState();
    connect(dataSet, &TDataSet::DataReset, this, &TDataSetModel::Reset);
    connect(dataSet, &TDataSet::StateChanged, this, &TDataSetModel::FollowState);
    // destroyed is emitted by the QObject destructor, when the TDataSet part is already gone, so
    // this handler touches the model's own members only.
    connect(dataSet, &QObject::destroyed, this, [this] {
        beginResetModel();
        m_DataSet = nullptr;
        m_Shown = 0;
        m_Pending = -1;
        m_Columns.clear();
        endResetModel();
    });
    connect(dataSet, &TDataSet::RowChanged, this, [this](int recNo) {
        const int index = recNo - 1;
        // Record numbers start at 1, indexes at 0. A record past m_Shown has no row yet, so there
        // is nothing to repaint.
        if (index >= 0 && index < m_Shown) {
            const int row = RowOfRecord(index);
            emit dataChanged(this->index(row, 0), this->index(row, columnCount() - 1));
        }
    });
    connect(dataSet, &TDataSet::RowInserted, this, [this](int recNo) {
        const int index = recNo - 1;
        // An index equal to m_Shown is accepted: the record directly follows the last shown one.
        // Anything further on is left for fetchMore to bring in.
        if (index < 0 || index > m_Shown)
            return;
        const int row = RowOfRecord(index);
        beginInsertRows(QModelIndex(), row, row);
        ++m_Shown;
        // A record that lands above the insert row pushes it down. With m_Pending 3, index 2 takes
        // row 2 and m_Pending becomes 4; index 3 takes row 4 and m_Pending stays.
        if (m_Pending >= row)
            ++m_Pending;
        endInsertRows();
    });
    connect(dataSet, &TDataSet::RowRemoved, this, [this](int recNo) {
        const int index = recNo - 1;
        if (index < 0 || index >= m_Shown)
            return;
        const int row = RowOfRecord(index);
        beginRemoveRows(QModelIndex(), row, row);
        --m_Shown;
        if (m_Pending > row)
            --m_Pending;
        endRemoveRows();
    });
}

void TDataSetModel::SetReadOnly(bool value)
{
    if (m_ReadOnly == value)
        return;
    m_ReadOnly = value;
    // Editability is part of flags(), so views are told that all cells changed and ask again. The
    // test avoids building an index for row -1.
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

void TDataSetModel::SetFieldAlignment(const QString &fieldName, Qt::Alignment alignment)
{
    m_Alignments.insert(fieldName.toUpper(), alignment);
    if (columnCount() > 0)
        emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
}

void TDataSetModel::ClearFieldAlignments()
{
    m_Alignments.clear();
}

void TDataSetModel::KeepColumn(int column)
{
    TField *field = FieldOf(column);
    if (!field)
        return;
    // Pads with empty names so that a position in the list equals the column number: keeping
    // column 3 first gives three empty entries and then the name.
    while (m_Columns.size() <= column)
        m_Columns << QString();
    m_Columns[column] = field->FieldName();
}

void TDataSetModel::ClearKeptColumns()
{
    if (m_Columns.isEmpty())
        return;
    // The kept headers are what columnCount reports only while a dataset is set but closed. In
    // other states dropping them changes nothing a view can see, so no reset is made.
    const bool shown = m_DataSet && !m_DataSet->Active();
    if (shown)
        beginResetModel();
    m_Columns.clear();
    if (shown)
        endResetModel();
}

int TDataSetModel::Available() const
{
    return m_DataSet && m_DataSet->Active() ? m_DataSet->RecordCount() : 0;
}

int TDataSetModel::RowOfRecord(int index) const
{
    // Records at or after the insert row sit one row lower. With m_Pending 2, index 1 is row 1 and
    // index 2 is row 3.
    return m_Pending >= 0 && index >= m_Pending ? index + 1 : index;
}

int TDataSetModel::RecNoOf(int row) const
{
    if (row < 0 || row == m_Pending)
        return 0;
    // The inverse of RowOfRecord, plus one for the record number. With m_Pending 2, row 3 is index
    // 2 and so record 3.
    const int index = m_Pending >= 0 && row > m_Pending ? row - 1 : row;
    return index < m_Shown ? index + 1 : 0;
}

void TDataSetModel::Reset()
{
    beginResetModel();
    m_Shown = qMin(kPage, Available());
    m_Pending = -1;
    // Set inside the reset, so no separate insertion is announced. m_Shown has to be computed
    // first, as it is the upper bound: a current record beyond the shown ones puts the insert row
    // at the end, and a RecNo of 0 puts it at the top.
    if (m_DataSet && m_DataSet->Active() && m_DataSet->State() == dsInsert)
        m_Pending = qBound(0, m_DataSet->RecNo() - 1, m_Shown);
    endResetModel();
}

// The record being inserted gets a row of its own while it is.
void TDataSetModel::FollowState()
{
    const bool inserting = m_DataSet && m_DataSet->Active() && m_DataSet->State() == dsInsert;
    // Comparing with m_Pending makes repeated calls harmless: a state change that neither starts
    // nor ends an insertion announces nothing.
    if (inserting && m_Pending < 0) {
        const int row = qBound(0, m_DataSet->RecNo() - 1, m_Shown);
        beginInsertRows(QModelIndex(), row, row);
        m_Pending = row;
        endInsertRows();
    } else if (!inserting && m_Pending >= 0) {
        beginRemoveRows(QModelIndex(), m_Pending, m_Pending);
        m_Pending = -1;
        endRemoveRows();
    }
}

TField *TDataSetModel::FieldOf(int column) const
{
    if (!m_DataSet || !m_DataSet->Active() || column < 0 || column >= m_DataSet->FieldCount())
        return nullptr;
    return m_DataSet->Fields(column);
}

int TDataSetModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_Shown + (m_Pending >= 0 ? 1 : 0);
}

int TDataSetModel::columnCount(const QModelIndex &parent) const
{
    if (parent.isValid() || !m_DataSet)
        return 0;
    // While the dataset is closed its fields are not consulted; the kept names alone give the
    // number of columns.
    return m_DataSet->Active() ? m_DataSet->FieldCount() : int(m_Columns.size());
}

QVariant TDataSetModel::data(const QModelIndex &index, int role) const
{
    TField *field = FieldOf(index.column());
    if (!field || index.row() < 0 || index.row() >= rowCount())
        return {};
    if (role == Qt::TextAlignmentRole) {
        const auto it = m_Alignments.constFind(field->FieldName().toUpper());
        if (it != m_Alignments.constEnd())
            return QVariant(int(*it));
        return IsNumeric(field->DataType()) ? QVariant(int(Qt::AlignRight | Qt::AlignVCenter))
                                            : QVariant();
    }
    if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::UserRole)
        return {};
    std::optional<QByteArray> raw;
    if (index.row() == m_Pending) {
        if (!field->IsNull())
            raw = field->AsBytes(); // the record being inserted
    } else {
        const int recNo = RecNoOf(index.row());
        // Rejects the 0 that RecNoOf gives for no record, and also a row the model still counts
        // although the dataset now holds fewer records.
        if (recNo < 1 || recNo > m_DataSet->RecordCount())
            return {};
        raw = m_DataSet->RawValue(recNo, index.column());
    }
    // The typed value, converted by the same function the filter uses; NULL becomes an invalid
    // QVariant.
    if (role == Qt::UserRole)
        return DbTextToValue(field->DataType(), raw);
    // NULL is an empty text for an editor, but no value at all for display.
    if (!raw)
        return role == Qt::EditRole ? QVariant(QString()) : QVariant();
    switch (field->DataType()) {
    case ftBlob:
    case ftBytes:
    case ftVarBytes:
        return role == Qt::DisplayRole ? QVariant(QStringLiteral("(%1 bytes)").arg(raw->size()))
                                       : QVariant(*raw);
    default:
        return QString::fromUtf8(*raw);
    }
}

QVariant TDataSetModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::TextAlignmentRole) {
        TField *field = FieldOf(section);
        if (!field)
            return {};
        const auto it = m_Alignments.constFind(field->FieldName().toUpper());
        // Only an alignment that was set explicitly counts here; the right alignment data() gives
        // numbers is not applied to their headers.
        return it != m_Alignments.constEnd() ? QVariant(int(*it)) : QVariant();
    }
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Vertical) {
        // The insert row has no record number. With m_Pending 2 the rows read 1, 2, *, 3.
        if (section == m_Pending)
            return QStringLiteral("*");
        const int recNo = RecNoOf(section);
        return recNo > 0 ? QVariant(recNo) : QVariant();
    }
    TField *field = FieldOf(section);
    if (field)
        return field->FieldName();
    return section >= 0 && section < columnCount() ? QVariant(m_Columns.value(section))
                                                   : QVariant();
}

Qt::ItemFlags TDataSetModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    TField *field = FieldOf(index.column());
    if (!m_ReadOnly && field && !field->ReadOnly())
        f |= Qt::ItemIsEditable;
    return f;
}

namespace
{

// An emptied cell of a column that is not text stores NULL.
void StoreCell(TField *field, const QVariant &value)
{
    const bool text = field->DataType() == ftString || field->DataType() == ftMemo;
    // Only an empty QString counts as emptied; an empty QByteArray for a binary field goes to
    // SetValue.
    if (!text && value.typeId() == QMetaType::QString && value.toString().isEmpty())
        field->Clear();
    else
        field->SetValue(value);
}

QString Message(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

bool TDataSetModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    TField *field = FieldOf(index.column());
    if (role != Qt::EditRole || m_ReadOnly || !field || field->ReadOnly() ||
        index.row() >= rowCount())
        return false;
    TDataSet *ds = m_DataSet;
    if (index.row() == m_Pending) {
        // The record being inserted keeps the value until it is posted.
        try {
            // Nothing is posted on this path, so the repaint is signalled here.
            StoreCell(field, value);
            emit dataChanged(index, index);
            return true;
        } catch (const std::exception &e) {
            emit EditFailed(Message(e));
        } catch (...) {
            emit EditFailed(QStringLiteral("unknown error"));
        }
        return false;
    }
    if (ds->State() == dsInsert) {
        // Another row: the record being inserted is posted first; it keeps its typed values
        // when the server refuses it. Its row then shows the posted record, so the rows keep
        // their places.
        try {
            ds->Post();
        } catch (const std::exception &e) {
            emit EditFailed(Message(e));
            return false;
        }
    }
    // Worked out after the Post above, whose notifications can change m_Pending and m_Shown. With
    // m_Pending 2, row 4 is record 4 before it and record 5 once the posted record is counted.
    const int recNo = RecNoOf(index.row());
    if (recNo < 1)
        return false;
    try {
        // The field writes to the current record, so the dataset has to stand on the right one and
        // be in edit state before StoreCell.
        ds->SetRecNo(recNo);
        ds->Edit();
        StoreCell(field, value);
        ds->Post();
        return true;
    } catch (const std::exception &e) {
        ds->Cancel();
        emit EditFailed(Message(e));
    } catch (...) {
        ds->Cancel();
        emit EditFailed(QStringLiteral("unknown error"));
    }
    return false;
}

bool TDataSetModel::canFetchMore(const QModelIndex &parent) const
{
    if (parent.isValid() || !m_DataSet || !m_DataSet->Active())
        return false;
    // More rows can come from records already read but not shown, or from the part of the result
    // not read yet.
    return m_Shown < Available() || !m_DataSet->AllFetched();
}

void TDataSetModel::fetchMore(const QModelIndex &parent)
{
    if (parent.isValid() || !m_DataSet || !m_DataSet->Active())
        return;
    // Asks only for what is missing from a full page: with 512 shown and 600 available, 88 are in
    // hand and 424 are requested. If the read fails, the records in hand are still shown below.
    if (Available() - m_Shown < kPage && !m_DataSet->AllFetched()) {
        try {
            m_DataSet->FetchMore(kPage - (Available() - m_Shown));
        } catch (const std::exception &e) {
            emit FetchFailed(Message(e));
        } catch (...) {
            emit FetchFailed(QStringLiteral("unknown error"));
        }
    }
    const int more = qMin(kPage, Available() - m_Shown);
    if (more <= 0)
        return;
    // After the last shown record: before the record being inserted when that one stands last.
    const int first = m_Pending >= 0 && m_Pending < m_Shown ? m_Shown + 1 : m_Shown;
    beginInsertRows(QModelIndex(), first, first + more - 1);
    m_Shown += more;
    // An insert row standing last moves down with the new rows: with m_Shown and m_Pending both
    // 512 and 88 more records, rows 512 to 599 are added and m_Pending becomes 600. One higher up
    // stays put.
    if (m_Pending >= first)
        m_Pending += more;
    endInsertRows();
}
