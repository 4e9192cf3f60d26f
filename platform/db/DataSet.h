// Datasets of the database layer: fields with their types, the records of a result held on the
// client, navigation, editing, filtering and the notifications that grids follow. The query on a
// server connection (TZQuery, ZQuery.h) is a dataset; see DbLayer.h for the conventions.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

// A failure of the database layer itself: a closed dataset, an unknown field, a value that does
// not convert, a filter that does not parse, an edit that cannot be sent.
class EDatabaseError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
    explicit EDatabaseError(const QString &message);
};

// The types of fields, named as FieldTypeName gives them.
enum TFieldType {
    ftUnknown,
    ftString,
    ftSmallint,
    ftInteger,
    ftWord,
    ftBoolean,
    ftFloat,
    ftCurrency,
    ftBCD,
    ftDate,
    ftTime,
    ftDateTime,
    ftBytes,
    ftVarBytes,
    ftAutoInc,
    ftBlob,
    ftMemo,
    ftLargeint,
};

// "String", "Integer", "Currency", ... : the type's name without its "ft".
QString FieldTypeName(TFieldType type);

enum TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert };

// What a result says about one of its columns.
struct TFieldDef {
    QString Name; // the column's label in the result
    TFieldType DataType = ftUnknown;
    int Size = 0; // display width in characters (bytes for binary columns)
    int Decimals = 0;
    QString OriginDatabase; // where an updatable column comes from; empty for computed ones
    QString OriginTable;
    QString OriginName;
    bool PrimaryKey = false;
    bool AutoIncrement = false;
    bool Required = false; // NOT NULL
    bool Unsigned = false;
    bool Binary = false;
    bool Bit = false; // a BIT column: its value is kept as the number, in decimal
};

class TDataSet;

// One column of a dataset. Reading gives the value of the current record (the edit buffer while
// the dataset is in edit or insert state); writing needs edit or insert state. Values are held in
// the server's text form, so AsString gives exactly what the server sent.
class TField
{
public:
    const QString &FieldName() const { return m_Def.Name; }
    TFieldType DataType() const { return m_Def.DataType; }
    const TFieldDef &Def() const { return m_Def; }
    int Index() const { return m_Index; }
    int Size() const { return m_Def.Size; }
    bool ReadOnly() const { return m_ReadOnly; }
    void SetReadOnly(bool value) { m_ReadOnly = value; }
    TDataSet *DataSet() const { return m_DataSet; }

    bool IsNull() const;
    // NULL gives "" and 0; a text that is not a number (or date) of the asked kind throws
    // EDatabaseError.
    QString AsString() const;
    int AsInteger() const;
    qint64 AsLargeInt() const;
    double AsFloat() const;
    bool AsBoolean() const;
    QDateTime AsDateTime() const; // a date alone at midnight; a time alone on 1899-12-30
    QByteArray AsBytes() const;
    // The value by the field's type (qint64, double, QString, QDate, QTime, QDateTime,
    // QByteArray); a null QVariant for NULL.
    QVariant Value() const;

    void SetAsString(const QString &value);
    void SetAsInteger(int value);
    void SetAsLargeInt(qint64 value);
    void SetAsFloat(double value);
    void SetAsBoolean(bool value);
    void SetAsDateTime(const QDateTime &value);
    void SetAsBytes(const QByteArray &value);
    // A null or invalid QVariant stores NULL.
    void SetValue(const QVariant &value);
    void Clear(); // NULL

private:
    friend class TDataSet;
    TField(TDataSet *dataSet, int index, const TFieldDef &def);
    std::optional<QByteArray> Raw() const;
    void SetRaw(std::optional<QByteArray> value);

    TDataSet *m_DataSet;
    int m_Index;
    TFieldDef m_Def;
    bool m_ReadOnly = false;
};

class TFilterExpr;

// A result held on the client. Records are numbered 1..RecordCount among those the filter lets
// through. Opening positions on the first record; Eof is true on an empty dataset and after Next
// on the last record, Bof on an empty dataset and after Prior on the first.
//
// A large result can be read a page at a time (SetFetchRows): opening then reads the first page
// only, and the rest is read as it is asked for. RecordCount, RecNo, the filter and editing cover
// the records read so far; Next past the last one read, SetRecNo beyond it, Last and Append read
// on (Last and Append to the end).
//
// Notifications (Qt signals) let grids follow the dataset; while DisableControls is in force
// they are held back, and the last EnableControls sends one DataReset.
class TDataSet : public QObject
{
    Q_OBJECT

public:
    explicit TDataSet(QObject *owner = nullptr);
    ~TDataSet() override;

    // What a form does with the dataset when it is created (0 takes the form's connection and is
    // opened, 1 takes the connection only, 2 is opened only, any other value is left alone).
    int Tag() const { return m_Tag; }
    void SetTag(int value) { m_Tag = value; }
    QString Name() const { return objectName(); }

    void Open();
    void Close();

    // Records read when the dataset opens, and at each later read: 0 (the default) reads the
    // whole result at once; n > 0 reads n at a time. Takes effect at the next Open.
    int FetchRows() const { return m_FetchRows; }
    void SetFetchRows(int value) { m_FetchRows = qMax(0, value); }
    // Whether every record of the result has been read (true while closed).
    bool AllFetched() const { return !m_MoreRows; }
    // Reads up to count further records of the result; returns how many were read. A failure to
    // read throws, and the dataset keeps the records read before it (and reads no more).
    int FetchMore(int count);
    void FetchAll();
    bool Active() const { return m_State != dsInactive; }
    void SetActive(bool value);
    TDataSetState State() const { return m_State; }

    // Fields
    int FieldCount() const { return int(m_Fields.size()); }
    TField *Fields(int index) const;                // throws EDatabaseError out of range
    TField *FindField(const QString &name) const;   // case ignored; null when missing
    TField *FieldByName(const QString &name) const; // throws EDatabaseError when missing
    QStringList FieldNames() const;

    // Records
    int RecordCount() const { return int(m_View.size()); }
    int RecNo() const;        // 1-based; 0 when empty or inactive
    void SetRecNo(int value); // clamped to 1..RecordCount
    bool IsEmpty() const { return m_View.empty(); }
    bool Eof() const { return m_Eof; }
    bool Bof() const { return m_Bof; }
    void First();
    void Last();
    void Next();
    void Prior();
    // The value of field `field` in record `recNo` (1-based) as the server's text, without moving.
    std::optional<QByteArray> RawValue(int recNo, int field) const;

    // Editing. Edit puts the current record into edit state, Append starts a new record at the
    // end, Insert before the current one; Post stores the change (a query sends it to the
    // server first: a failure throws and the dataset stays in its state), Cancel drops it.
    // Delete removes the current record. A dataset left in edit or insert state by navigation
    // posts first, as grids expect.
    void Edit();
    void Append();
    void Insert();
    void Post();
    void Cancel();
    void Delete();
    bool CanModify() const;

    // Filtering: an expression over the fields ("ID > 3 AND Nombre = 'RADIO*'", LIKE with % and
    // _, IS [NOT] NULL, NOT, parentheses); field names ignore case, texts compare exactly, and a
    // text ending in "*" compared with = matches every value that begins with the rest. A filter
    // is parsed when it takes effect: setting Filter while Filtered, or switching Filtered on,
    // throws EDatabaseError for a text that does not parse and changes nothing.
    QString Filter() const { return m_Filter; }
    void SetFilter(const QString &value);
    bool Filtered() const { return m_Filtered; }
    void SetFiltered(bool value);

    void DisableControls();
    void EnableControls();

    // One record's values (NULL as nullopt) packed as datasets hold them.
    static QByteArray PackRow(const std::vector<std::optional<QByteArray>> &values);
    static std::vector<std::optional<QByteArray>> UnpackRow(const QByteArray &packed,
                                                            int fieldCount);
    bool ControlsDisabled() const { return m_DisableCount > 0; }

signals:
    // The records or fields changed as a whole (open, close, filter, EnableControls).
    void DataReset();
    void RowChanged(int recNo);  // a posted edit
    void RowInserted(int recNo); // a posted new record
    void RowRemoved(int recNo);  // a deleted record
    void StateChanged();
    void CurrentChanged(int recNo);
    // Further records of a result read a page at a time were read (FetchMore).
    void RecordsFetched();

protected:
    // Runs the dataset's source and hands over its fields and records (SetResult); throws on
    // failure. The base dataset has no source and opens empty.
    virtual void InternalOpen();
    virtual void InternalClose() {}
    // Reads up to count further records of the open result into rows (packed); returns whether
    // more may remain. Called only after SetResult said more remain. The base dataset has none.
    virtual bool InternalFetch(int count, std::vector<QByteArray> &rows);
    // Sends a change before it is kept: values are the record's whole new buffer (server text
    // form), changed marks the fields set since Edit or Append. An insert may fill values in
    // (an auto-increment key). The base dataset keeps changes on the client only.
    virtual void ApplyUpdate(int row, const std::vector<std::optional<QByteArray>> &values,
                             const std::vector<bool> &changed);
    virtual void ApplyInsert(std::vector<std::optional<QByteArray>> &values,
                             const std::vector<bool> &changed);
    virtual void ApplyDelete(int row);

    // Called from InternalOpen: the result's columns and records. Each record is the values of
    // all fields, NULL as nullopt. more: the source holds further records (InternalFetch).
    void SetResult(const std::vector<TFieldDef> &defs, std::vector<QByteArray> packedRows,
                   bool more = false);
    std::optional<QByteArray> RowValue(int row, int field) const;
    // The stored record `row` (an index into all records, not the filtered numbering).
    std::vector<std::optional<QByteArray>> RowValues(int row) const;

private:
    friend class TField;
    void CheckActive() const;
    void CheckBrowse();
    void RebuildView();
    // Reads on until some record passes the filter or the result ends.
    void FetchFirstVisible();
    // RebuildView and FetchFirstVisible, then the grids hear of it (also when reading fails).
    void RefreshView();
    bool RowPasses(int row) const;
    void SetState(TDataSetState state);
    void NotifyReset();
    void NotifyCurrent();
    std::optional<QByteArray> CurrentValue(int field) const;
    void SetCurrentValue(int field, std::optional<QByteArray> value);
    std::unique_ptr<TFilterExpr> ParseFilter(const QString &text) const;

    int m_Tag = 0;
    TDataSetState m_State = dsInactive;
    std::vector<std::unique_ptr<TField>> m_Fields;
    std::vector<QByteArray> m_Rows; // every record, packed
    std::vector<int> m_View;        // the records the filter lets through, in order
    int m_Cur = -1;                 // position in m_View
    bool m_Bof = true;
    bool m_Eof = true;
    std::vector<std::optional<QByteArray>> m_Buffer; // edit or insert buffer
    std::vector<bool> m_Changed;
    int m_InsertAt = 0; // position in m_View the new record takes
    QString m_Filter;
    bool m_Filtered = false;
    std::unique_ptr<TFilterExpr> m_FilterExpr;
    int m_DisableCount = 0;
    bool m_ResetPending = false;
    int m_FetchRows = 0;
    bool m_MoreRows = false; // the source holds records not read yet
};
