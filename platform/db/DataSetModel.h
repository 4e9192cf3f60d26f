// A Qt item model over a dataset, for grids: one column per field (the header is the field's
// name), one row per record the dataset's filter lets through. A grid's columns outlive the
// opening of its dataset: the columns kept (KeepColumn) still show, by their headers and without
// rows, while the dataset is closed or a closed one is set, until ClearKeptColumns. With no
// dataset there are no columns.
//
// Rows are handed to the view a page at a time (canFetchMore / fetchMore), so a grid over a
// large result opens at once and reads further records as it scrolls; a dataset that reads its
// result a page at a time (TDataSet::SetFetchRows) is asked for more records then, and a
// failure to read is reported through FetchFailed. Edits made in the grid go through the
// dataset (Edit, set the field, Post); a failed post is cancelled and reported through
// EditFailed, never thrown into the view. While the dataset inserts a record (Insert, Append)
// the record shows as a row of its own at its place, and edits of that row stay in the record
// until it is posted. The model follows the dataset's notifications and is reset while the
// dataset's controls are disabled.
#pragma once

#include "DataSet.h"

#include <QAbstractTableModel>
#include <QMap>
#include <QPointer>

class TDataSetModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    static constexpr int kPage = 512;

    explicit TDataSetModel(TDataSet *dataSet = nullptr, QObject *parent = nullptr);

    TDataSet *DataSet() const { return m_DataSet; }
    void SetDataSet(TDataSet *dataSet);
    // Read-only by default: cells are not editable.
    bool ReadOnly() const { return m_ReadOnly; }
    void SetReadOnly(bool value);
    // The field behind a column, or null.
    TField *FieldOf(int column) const;
    // The row of the record being inserted, or -1.
    int InsertRow() const { return m_Pending; }
    // The record number behind a row (0 for the record being inserted or no record).
    int RecNoOf(int row) const;
    // The alignment of a field's values and header (by field name, case ignored); the default
    // puts numbers to the right.
    void SetFieldAlignment(const QString &fieldName, Qt::Alignment alignment);
    void ClearFieldAlignments();
    // Keeps the column of the open dataset's field for when the dataset is closed; drops them.
    void KeepColumn(int column);
    void ClearKeptColumns();

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

signals:
    void EditFailed(const QString &message);
    void FetchFailed(const QString &message);

private:
    void Reset();
    void FollowState();
    int Available() const;
    // The model row of the index-th shown record (0-based).
    int RowOfRecord(int index) const;

    QPointer<TDataSet> m_DataSet;
    bool m_ReadOnly = true;
    int m_Shown = 0;
    int m_Pending = -1;                        // row of the record being inserted
    QMap<QString, Qt::Alignment> m_Alignments; // by field name in capitals
    QStringList m_Columns; // the headers of the columns kept for a closed dataset
};
