// The item model over a dataset: records paged in, values as display text, edits posted back.
#include "DataSetModel.h"

#include "DbFilter.h"

namespace
{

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
    endResetModel();
    if (!dataSet)
        return;
    connect(dataSet, &TDataSet::DataReset, this, &TDataSetModel::Reset);
    connect(dataSet, &QObject::destroyed, this, [this] {
        beginResetModel();
        m_DataSet = nullptr;
        m_Shown = 0;
        endResetModel();
    });
    connect(dataSet, &TDataSet::RowChanged, this, [this](int recNo) {
        const int row = recNo - 1;
        if (row >= 0 && row < m_Shown)
            emit dataChanged(index(row, 0), index(row, columnCount() - 1));
    });
    connect(dataSet, &TDataSet::RowInserted, this, [this](int recNo) {
        const int row = recNo - 1;
        if (row < 0 || row > m_Shown)
            return;
        beginInsertRows(QModelIndex(), row, row);
        ++m_Shown;
        endInsertRows();
    });
    connect(dataSet, &TDataSet::RowRemoved, this, [this](int recNo) {
        const int row = recNo - 1;
        if (row < 0 || row >= m_Shown)
            return;
        beginRemoveRows(QModelIndex(), row, row);
        --m_Shown;
        endRemoveRows();
    });
}

void TDataSetModel::SetReadOnly(bool value)
{
    if (m_ReadOnly == value)
        return;
    m_ReadOnly = value;
    if (m_Shown > 0)
        emit dataChanged(index(0, 0), index(m_Shown - 1, columnCount() - 1));
}

int TDataSetModel::Available() const
{
    return m_DataSet && m_DataSet->Active() ? m_DataSet->RecordCount() : 0;
}

void TDataSetModel::Reset()
{
    beginResetModel();
    m_Shown = qMin(kPage, Available());
    endResetModel();
}

TField *TDataSetModel::FieldOf(int column) const
{
    if (!m_DataSet || !m_DataSet->Active() || column < 0 || column >= m_DataSet->FieldCount())
        return nullptr;
    return m_DataSet->Fields(column);
}

int TDataSetModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_Shown;
}

int TDataSetModel::columnCount(const QModelIndex &parent) const
{
    if (parent.isValid() || !m_DataSet || !m_DataSet->Active())
        return 0;
    return m_DataSet->FieldCount();
}

QVariant TDataSetModel::data(const QModelIndex &index, int role) const
{
    TField *field = FieldOf(index.column());
    if (!field || index.row() < 0 || index.row() >= m_Shown ||
        index.row() >= m_DataSet->RecordCount())
        return {};
    if (role == Qt::TextAlignmentRole)
        return IsNumeric(field->DataType()) ? QVariant(int(Qt::AlignRight | Qt::AlignVCenter))
                                            : QVariant();
    if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::UserRole)
        return {};
    const std::optional<QByteArray> raw = m_DataSet->RawValue(index.row() + 1, index.column());
    if (role == Qt::UserRole)
        return DbTextToValue(field->DataType(), raw);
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
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Vertical)
        return section + 1;
    TField *field = FieldOf(section);
    return field ? QVariant(field->FieldName()) : QVariant();
}

Qt::ItemFlags TDataSetModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    TField *field = FieldOf(index.column());
    if (!m_ReadOnly && field && !field->ReadOnly())
        f |= Qt::ItemIsEditable;
    return f;
}

bool TDataSetModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    TField *field = FieldOf(index.column());
    if (role != Qt::EditRole || m_ReadOnly || !field || field->ReadOnly() || index.row() >= m_Shown)
        return false;
    TDataSet *ds = m_DataSet;
    try {
        ds->SetRecNo(index.row() + 1);
        ds->Edit();
        // An emptied cell of a column that is not text stores NULL.
        const bool text = field->DataType() == ftString || field->DataType() == ftMemo;
        if (!text && value.typeId() == QMetaType::QString && value.toString().isEmpty())
            field->Clear();
        else
            field->SetValue(value);
        ds->Post();
        return true;
    } catch (const std::exception &e) {
        ds->Cancel();
        emit EditFailed(QString::fromUtf8(e.what()));
    } catch (...) {
        ds->Cancel();
        emit EditFailed(QStringLiteral("unknown error"));
    }
    return false;
}

bool TDataSetModel::canFetchMore(const QModelIndex &parent) const
{
    return !parent.isValid() && m_Shown < Available();
}

void TDataSetModel::fetchMore(const QModelIndex &parent)
{
    if (parent.isValid())
        return;
    const int more = qMin(kPage, Available() - m_Shown);
    if (more <= 0)
        return;
    beginInsertRows(QModelIndex(), m_Shown, m_Shown + more - 1);
    m_Shown += more;
    endInsertRows();
}
