// A Qt item model over a dataset, for grids: one column per field (the header is the field's
// name), one row per record the dataset's filter lets through.
//
// Rows are handed to the view a page at a time (canFetchMore / fetchMore), so a grid over a
// large result opens at once and reads further records as it scrolls. Edits made in the grid
// go through the dataset (Edit, set the field, Post); a failed post is cancelled and reported
// through EditFailed, never thrown into the view. The model follows the dataset's notifications
// and is reset while the dataset's controls are disabled.
#pragma once

#include "DataSet.h"

#include <QAbstractTableModel>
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

private:
    void Reset();
    int Available() const;

    QPointer<TDataSet> m_DataSet;
    bool m_ReadOnly = true;
    int m_Shown = 0;
};
