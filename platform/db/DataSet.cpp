// Datasets: records held packed on the client, fields read in the server's text form,
// navigation over the filtered records, the edit and insert buffer, and the notifications.
#include "DataSet.h"

#include "DbFilter.h"

#include <QDate>
#include <QTime>

#include <cstring>

// Holds a query result on the client and gives its fields, navigation, filtering and editing.
// Packed records collect in m_Rows, where an index stays valid until the next open or close;
// m_View lists the indices the filter lets through, and m_Cur is a position in m_View, not in
// m_Rows. Opening takes fields and records from InternalOpen through SetResult, parses the filter
// against those fields and builds the view, and FetchMore appends later pages to both. Fields read
// and write through the dataset, which answers from the edit buffer in edit or insert state and
// from the packed record otherwise. Post passes the buffer to the Apply hooks before it stores
// anything, so a refused change leaves the records as they were.
EDatabaseError::EDatabaseError(const QString &message) : std::runtime_error(message.toStdString())
{
}

QString FieldTypeName(TFieldType type)
{
    // Indexed by the enumerator's value, so the order must follow TFieldType exactly: ftCurrency
    // is 7 and finds "Currency" at index 7. A type added to the enum needs its name at the same
    // place here.
    static const char *const kNames[] = {
        "Unknown", "String",   "Smallint", "Integer", "Word", "Boolean",
        "Float",   "Currency", "BCD",      "Date",    "Time", "DateTime",
        "Bytes",   "VarBytes", "AutoInc",  "Blob",    "Memo", "Largeint",
    };
    const int i = int(type);
    if (i < 0 || i >= int(sizeof kNames / sizeof kNames[0]))
        return QStringLiteral("Unknown");
    return QLatin1String(kNames[i]);
}

// --- Records ------------------------------------------------------------------------------------
// A packed record: one 32-bit length per field (-1 for NULL), then the values back to back.

QByteArray TDataSet::PackRow(const std::vector<std::optional<QByteArray>> &values)
{
    // The values "ab", NULL and "" take three lengths (2, -1, 0) and two bytes of data, 14 bytes
    // in all.
    qsizetype total = qsizetype(values.size() * sizeof(qint32));
    for (const auto &v : values)
        if (v)
            total += v->size();
    // The buffer may start uninitialized because the lengths and values written below fill exactly
    // total bytes.
    QByteArray row(total, Qt::Uninitialized);
    char *p = row.data();
    char *data = p + values.size() * sizeof(qint32);
    for (const auto &v : values) {
        // An empty text gets length 0 and NULL gets -1; neither has data bytes, so the length
        // alone keeps them apart.
        const qint32 len = v ? qint32(v->size()) : -1;
        std::memcpy(p, &len, sizeof len);
        p += sizeof len;
        if (v && len > 0) {
            std::memcpy(data, v->constData(), size_t(len));
            data += len;
        }
    }
    return row;
}

// The packed form carries no field count, so fieldCount must be the number of values that were
// packed: it decides where the lengths end and the data begins.
std::vector<std::optional<QByteArray>> TDataSet::UnpackRow(const QByteArray &packed, int fieldCount)
{
    std::vector<std::optional<QByteArray>> out;
    out.reserve(size_t(qMax(fieldCount, 0)));
    const char *p = packed.constData();
    size_t offset = size_t(qMax(fieldCount, 0)) * sizeof(qint32);
    for (int i = 0; i < fieldCount; ++i) {
        qint32 len = 0;
        std::memcpy(&len, p + size_t(i) * sizeof(qint32), sizeof len);
        if (len < 0) {
            out.emplace_back(std::nullopt);
            continue;
        }
        out.emplace_back(QByteArray(p + offset, len));
        offset += size_t(len);
    }
    return out;
}

// Finds a value by adding up the lengths of the fields before it. With lengths 2, -1, 3 the data
// starts at 12, and field 2 is the 3 bytes from offset 14. The row must not be a deleted one,
// whose packed record is empty and has no lengths to read; RowPasses keeps those out of m_View.
std::optional<QByteArray> TDataSet::RowValue(int row, int field) const
{
    const QByteArray &r = m_Rows[size_t(row)];
    const char *p = r.constData();
    const size_t n = m_Fields.size();
    size_t offset = n * sizeof(qint32);
    qint32 len = 0;
    for (int i = 0; i <= field; ++i) {
        std::memcpy(&len, p + size_t(i) * sizeof(qint32), sizeof len);
        // A NULL's -1 must not be added, or the offset would move back by a byte.
        if (i < field && len > 0)
            offset += size_t(len);
    }
    if (len < 0)
        return std::nullopt;
    return QByteArray(p + offset, len);
}

std::vector<std::optional<QByteArray>> TDataSet::RowValues(int row) const
{
    std::vector<std::optional<QByteArray>> out;
    out.reserve(m_Fields.size());
    for (int i = 0; i < FieldCount(); ++i)
        out.push_back(RowValue(row, i));
    return out;
}

// --- Dataset ------------------------------------------------------------------------------------

TDataSet::TDataSet(QObject *owner) : QObject(owner) {}

TDataSet::~TDataSet() = default;

void TDataSet::InternalOpen()
{
    SetResult({}, {});
}

void TDataSet::ApplyUpdate(int, const std::vector<std::optional<QByteArray>> &,
                           const std::vector<bool> &)
{
}

void TDataSet::ApplyInsert(std::vector<std::optional<QByteArray>> &, const std::vector<bool> &) {}

void TDataSet::ApplyDelete(int) {}

bool TDataSet::InternalFetch(int, std::vector<QByteArray> &)
{
    // Returning false clears m_MoreRows in FetchMore, which ends the reading loops.
    return false;
}

// Replaces the field objects, so a TField pointer kept from an earlier open is no longer valid.
// The view is not touched here; Open rebuilds it once the filter is parsed.
void TDataSet::SetResult(const std::vector<TFieldDef> &defs, std::vector<QByteArray> packedRows,
                         bool more)
{
    m_Fields.clear();
    // TField's constructor is private and open to TDataSet as a friend; std::make_unique could not
    // call it.
    for (size_t i = 0; i < defs.size(); ++i)
        m_Fields.push_back(std::unique_ptr<TField>(new TField(this, int(i), defs[i])));
    m_Rows = std::move(packedRows);
    m_MoreRows = more;
}

int TDataSet::FetchMore(int count)
{
    CheckActive();
    if (!m_MoreRows || count <= 0)
        return 0;
    std::vector<QByteArray> rows;
    try {
        m_MoreRows = InternalFetch(count, rows);
    } catch (...) {
        // With the flag cleared, later navigation stays within the records already held and does
        // not ask the source again.
        m_MoreRows = false;
        throw;
    }
    if (rows.empty())
        return 0;
    // Taken before the new records join the view, to tell below whether the dataset has just
    // gained its first visible record.
    const bool wasEmpty = m_View.empty();
    for (QByteArray &row : rows) {
        m_Rows.push_back(std::move(row));
        const int index = int(m_Rows.size()) - 1;
        // A record the filter rejects still stays in m_Rows, so a later filter can bring it in
        // without reading it again.
        if (RowPasses(index))
            m_View.push_back(index);
    }
    // An empty view had no current record, so the first one to appear becomes it. In insert state
    // the position is left alone, as Post sets it from m_InsertAt.
    if (wasEmpty && !m_View.empty() && m_State != dsInsert) {
        m_Cur = 0;
        m_Bof = true;
        m_Eof = false;
        NotifyCurrent();
    }
    if (!ControlsDisabled())
        emit RecordsFetched();
    // Counts the records read, not those that became visible: a page the filter rejects whole
    // still returns its size. Callers waiting for a visible record must look at m_View.
    return int(rows.size());
}

void TDataSet::FetchAll()
{
    CheckActive();
    // Reading to the end uses pages of at least 4096 records: a page size of 100 becomes 4096, one
    // of 10000 stays.
    const int page = m_FetchRows > 0 ? qMax(m_FetchRows, 4096) : 4096;
    while (m_MoreRows)
        FetchMore(page);
}

void TDataSet::FetchFirstVisible()
{
    // One page may hold no match. With 50 records held and full pages of 50, a first match at
    // record 120 takes two more reads. The count is at least 1 because SetFetchRows(0) may be
    // called while records remain, and FetchMore(0) reads nothing, so the loop would never end.
    while (m_View.empty() && m_MoreRows)
        FetchMore(qMax(m_FetchRows, 1));
}

void TDataSet::RefreshView()
{
    RebuildView();
    try {
        FetchFirstVisible();
    } catch (...) {
        // The view was already rebuilt when the read failed, so listeners must hear of it before
        // the exception goes on.
        NotifyReset();
        throw;
    }
    NotifyReset();
}

void TDataSet::Open()
{
    if (Active())
        return;
    m_Fields.clear();
    m_Rows.clear();
    m_MoreRows = false;
    // If this throws, the state is still dsInactive and the dataset counts as closed. The filter
    // can only be parsed afterwards, since it is checked against the fields this call delivers.
    InternalOpen();
    m_FilterExpr.reset();
    if (m_Filtered && !m_Filter.trimmed().isEmpty()) {
        try {
            m_FilterExpr = ParseFilter(m_Filter);
        } catch (...) {
            // A filter that no longer fits the fields: open unfiltered, and say so.
            m_Filtered = false;
            // m_FilterExpr is null here, so every record passes. The exception then reaches the
            // caller with the dataset open in browse state.
            RebuildView();
            SetState(dsBrowse);
            NotifyReset();
            throw;
        }
    }
    // The state must change before RefreshView, because FetchMore refuses to read for an inactive
    // dataset.
    SetState(dsBrowse);
    RefreshView();
}

// A pending edit or insert is dropped here, not posted. The filter text and m_Filtered survive, so
// the next Open applies them again.
void TDataSet::Close()
{
    if (!Active())
        return;
    m_MoreRows = false;
    InternalClose();
    m_Buffer.clear();
    m_Changed.clear();
    m_Rows.clear();
    m_View.clear();
    m_Fields.clear();
    m_FilterExpr.reset();
    m_Cur = -1;
    m_Bof = m_Eof = true;
    SetState(dsInactive);
    NotifyReset();
}

void TDataSet::SetActive(bool value)
{
    if (value)
        Open();
    else
        Close();
}

void TDataSet::CheckActive() const
{
    if (!Active())
        throw EDatabaseError(
            QStringLiteral("%1: Cannot perform this operation on a closed dataset").arg(Name()));
}

// Navigation and filtering leave edit or insert state by posting, as data-aware grids do.
void TDataSet::CheckBrowse()
{
    CheckActive();
    // A failing Post throws out of the caller as well. Navigation and filtering call this before
    // they change anything, so the position and the buffer stay as they were.
    if (m_State == dsEdit || m_State == dsInsert)
        Post();
}

TField *TDataSet::Fields(int index) const
{
    if (index < 0 || index >= FieldCount())
        throw EDatabaseError(
            QStringLiteral("%1: List index out of bounds (%2)").arg(Name()).arg(index));
    return m_Fields[size_t(index)].get();
}

// Where two columns share a name, the first in result order is found; the other can be reached
// only by index.
TField *TDataSet::FindField(const QString &name) const
{
    for (const auto &f : m_Fields)
        if (f->FieldName().compare(name, Qt::CaseInsensitive) == 0)
            return f.get();
    return nullptr;
}

TField *TDataSet::FieldByName(const QString &name) const
{
    TField *f = FindField(name);
    if (!f)
        throw EDatabaseError(QStringLiteral("%1: Field '%2' not found").arg(Name(), name));
    return f;
}

QStringList TDataSet::FieldNames() const
{
    QStringList names;
    for (const auto &f : m_Fields)
        names << f->FieldName();
    return names;
}

int TDataSet::RecNo() const
{
    if (!Active() || m_View.empty())
        return 0;
    // The new record is not in m_View yet, so its future place is given: Append on 5 records
    // reports 6. On an empty view the test above has already returned 0.
    if (m_State == dsInsert)
        return m_InsertAt + 1;
    return m_Cur + 1;
}

void TDataSet::SetRecNo(int value)
{
    CheckBrowse();
    // Asks for the shortfall or a page, whichever is larger: record 250 with 100 visible and pages
    // of 50 asks for 150. It loops because the filter may reject some of what arrives.
    while (value > int(m_View.size()) && m_MoreRows)
        FetchMore(qMax(m_FetchRows, value - int(m_View.size())));
    if (m_View.empty())
        return;
    m_Cur = qBound(0, value - 1, int(m_View.size()) - 1);
    m_Bof = m_Eof = false;
    NotifyCurrent();
}

void TDataSet::First()
{
    CheckBrowse();
    m_Cur = m_View.empty() ? -1 : 0;
    m_Bof = true;
    m_Eof = m_View.empty();
    NotifyCurrent();
}

void TDataSet::Last()
{
    CheckBrowse();
    FetchAll();
    // On an empty view this gives -1, the value that stands for no current record.
    m_Cur = int(m_View.size()) - 1;
    m_Eof = true;
    m_Bof = m_View.empty();
    NotifyCurrent();
}

void TDataSet::Next()
{
    CheckBrowse();
    m_Bof = false;
    // Goes on reading while the pages bring nothing the filter lets through; a count of at least 1
    // keeps the loop moving when m_FetchRows is 0.
    while (m_Cur + 1 >= int(m_View.size()) && m_MoreRows)
        FetchMore(qMax(m_FetchRows, 1));
    if (m_Cur + 1 < int(m_View.size())) {
        ++m_Cur;
        NotifyCurrent();
    } else {
        // The position stays on the last record and no CurrentChanged is sent; only the flag tells
        // a loop over the records to stop.
        m_Eof = true;
    }
}

void TDataSet::Prior()
{
    CheckBrowse();
    m_Eof = false;
    if (m_Cur > 0) {
        --m_Cur;
        NotifyCurrent();
    } else {
        m_Bof = true;
    }
}

// Reads the stored record even while it is being edited, so changes in the buffer show here only
// after Post.
std::optional<QByteArray> TDataSet::RawValue(int recNo, int field) const
{
    CheckActive();
    if (recNo < 1 || recNo > int(m_View.size()) || field < 0 || field >= FieldCount())
        throw EDatabaseError(QStringLiteral("%1: Record %2 or field %3 out of bounds")
                                 .arg(Name())
                                 .arg(recNo)
                                 .arg(field));
    return RowValue(m_View[size_t(recNo - 1)], field);
}

std::optional<QByteArray> TDataSet::CurrentValue(int field) const
{
    // The buffer has one entry per field, and the index comes from a TField of this dataset, so it
    // is in range.
    if (m_State == dsEdit || m_State == dsInsert)
        return m_Buffer[size_t(field)];
    // Without a current record a field reads as NULL and does not throw.
    if (!Active() || m_Cur < 0 || m_Cur >= int(m_View.size()))
        return std::nullopt;
    return RowValue(m_View[size_t(m_Cur)], field);
}

void TDataSet::SetCurrentValue(int field, std::optional<QByteArray> value)
{
    if (m_State != dsEdit && m_State != dsInsert)
        throw EDatabaseError(QStringLiteral("%1: Dataset not in edit or insert mode").arg(Name()));
    m_Buffer[size_t(field)] = std::move(value);
    // Marked even when the new value equals the old one: the flag means set, not different.
    m_Changed[size_t(field)] = true;
}

bool TDataSet::CanModify() const
{
    if (!Active())
        return false;
    for (const auto &f : m_Fields)
        if (!f->ReadOnly())
            return true;
    return false;
}

void TDataSet::Edit()
{
    CheckActive();
    if (m_State == dsEdit || m_State == dsInsert)
        return;
    if (m_View.empty()) {
        Append();
        return;
    }
    // The buffer is a copy of the record, so Cancel only has to drop it.
    m_Buffer = RowValues(m_View[size_t(m_Cur)]);
    m_Changed.assign(m_Fields.size(), false);
    SetState(dsEdit);
}

void TDataSet::Append()
{
    CheckBrowse();
    FetchAll(); // the new record goes after the last one of the result
    m_Buffer.assign(m_Fields.size(), std::nullopt);
    m_Changed.assign(m_Fields.size(), false);
    // One past the last visible record. m_Cur is not moved to it, so after Cancel the current
    // record needs no restoring.
    m_InsertAt = int(m_View.size());
    SetState(dsInsert);
}

void TDataSet::Insert()
{
    CheckBrowse();
    m_Buffer.assign(m_Fields.size(), std::nullopt);
    m_Changed.assign(m_Fields.size(), false);
    // On an empty view m_Cur is -1 and the record goes to position 0. Unlike Append, this needs no
    // further reading, as the place lies before the current record.
    m_InsertAt = m_Cur < 0 ? 0 : m_Cur;
    SetState(dsInsert);
}

void TDataSet::Post()
{
    CheckActive();
    if (m_State == dsEdit) {
        const int row = m_View[size_t(m_Cur)];
        // Must come before the record is replaced: if it throws, the buffer, the stored record and
        // the edit state all remain, and the user can correct the value or cancel. The filter is
        // not run again, so the edited record stays visible until the view is next rebuilt.
        ApplyUpdate(row, m_Buffer, m_Changed);
        m_Rows[size_t(row)] = PackRow(m_Buffer);
        m_Buffer.clear();
        SetState(dsBrowse);
        if (!ControlsDisabled())
            emit RowChanged(m_Cur + 1);
        else
            m_ResetPending = true;
    } else if (m_State == dsInsert) {
        // Runs before packing because it may fill values into the buffer, which must reach the
        // stored record.
        ApplyInsert(m_Buffer, m_Changed);
        m_Rows.push_back(PackRow(m_Buffer));
        // The record goes to the end of m_Rows, so existing indices hold, and only the view shows
        // its place: view 0, 1, 2 with m_InsertAt 1 becomes 0, 3, 1, 2, and RowInserted reports 2.
        // RebuildView follows m_Rows order, so a later filter change moves the record behind those
        // stored before it.
        m_View.insert(m_View.begin() + m_InsertAt, int(m_Rows.size()) - 1);
        m_Cur = m_InsertAt;
        m_Bof = m_Eof = false;
        m_Buffer.clear();
        SetState(dsBrowse);
        if (!ControlsDisabled())
            emit RowInserted(m_Cur + 1);
        else
            m_ResetPending = true;
        NotifyCurrent();
    }
}

void TDataSet::Cancel()
{
    if (m_State != dsEdit && m_State != dsInsert)
        return;
    m_Buffer.clear();
    m_Changed.clear();
    SetState(dsBrowse);
}

void TDataSet::Delete()
{
    CheckActive();
    // The new record was never stored, so dropping the buffer is the whole deletion; the record
    // that was current before stays.
    if (m_State == dsInsert) {
        Cancel();
        return;
    }
    if (m_State == dsEdit)
        Cancel();
    if (m_View.empty())
        throw EDatabaseError(
            QStringLiteral("%1: Cannot perform this operation on an empty dataset").arg(Name()));
    const int row = m_View[size_t(m_Cur)];
    // Called while the record is still whole; if it throws, nothing has been removed.
    ApplyDelete(row);
    // The packed record stays in m_Rows (indices of the others stay valid); it only leaves the
    // view, and an emptied record keeps it out of later filters.
    m_Rows[size_t(row)].clear();
    // Kept for the signal, since m_Cur may change below. Deleting the last of 5 records moves
    // m_Cur from 4 to 3 but reports record 5 as removed. Elsewhere m_Cur keeps its value and so
    // lands on the record that followed.
    const int removed = m_Cur;
    m_View.erase(m_View.begin() + m_Cur);
    if (m_Cur >= int(m_View.size()))
        m_Cur = int(m_View.size()) - 1;
    m_Bof = m_Eof = m_View.empty();
    if (!ControlsDisabled())
        emit RowRemoved(removed + 1);
    else
        m_ResetPending = true;
    NotifyCurrent();
}

// --- Filter -------------------------------------------------------------------------------------

std::unique_ptr<TFilterExpr> TDataSet::ParseFilter(const QString &text) const
{
    // The definitions go in field order, because the expression later asks for values by field
    // number and RowPasses hands that number to RowValue.
    std::vector<TFieldDef> defs;
    for (const auto &f : m_Fields)
        defs.push_back(f->Def());
    return TFilterExpr::Parse(text, defs);
}

bool TDataSet::RowPasses(int row) const
{
    // A packed record with at least one field has at least its 4-byte length, so an empty one can
    // only be deleted. A result without fields has empty records that are real, hence the second
    // test. This must precede the filter, which would read lengths that are not there.
    if (m_Rows[size_t(row)].isEmpty() && !m_Fields.empty())
        return false; // deleted
    if (!m_FilterExpr)
        return true;
    return m_FilterExpr->Passes([this, row](int field) { return RowValue(row, field); });
}

// Goes back to the first visible record and does not look for the one that was current. It sends
// no signal; the callers do that.
void TDataSet::RebuildView()
{
    m_View.clear();
    m_View.reserve(m_Rows.size());
    for (int i = 0; i < int(m_Rows.size()); ++i)
        if (RowPasses(i))
            m_View.push_back(i);
    m_Cur = m_View.empty() ? -1 : 0;
    m_Bof = true;
    m_Eof = m_View.empty();
}

void TDataSet::SetFilter(const QString &value)
{
    if (value == m_Filter)
        return;
    // While no filter is in force only the text is stored; a mistake in it shows when SetFiltered
    // or Open parses it.
    if (m_Filtered && Active()) {
        CheckBrowse();
        std::unique_ptr<TFilterExpr> expr;
        if (!value.trimmed().isEmpty())
            expr = ParseFilter(value); // throws before anything changes
        m_Filter = value;
        // A blank text leaves the expression null, which lets every record through.
        m_FilterExpr = std::move(expr);
        RefreshView();
    } else {
        m_Filter = value;
    }
}

void TDataSet::SetFiltered(bool value)
{
    if (value == m_Filtered)
        return;
    if (!Active()) {
        m_Filtered = value;
        return;
    }
    CheckBrowse();
    std::unique_ptr<TFilterExpr> expr;
    if (value && !m_Filter.trimmed().isEmpty())
        expr = ParseFilter(m_Filter); // throws before anything changes
    m_Filtered = value;
    m_FilterExpr = std::move(expr);
    RefreshView();
}

// --- Notifications ------------------------------------------------------------------------------

void TDataSet::SetState(TDataSetState state)
{
    if (state == m_State)
        return;
    m_State = state;
    if (!ControlsDisabled())
        emit StateChanged();
}

void TDataSet::NotifyReset()
{
    if (ControlsDisabled()) {
        m_ResetPending = true;
        return;
    }
    emit DataReset();
}

// While controls are disabled the move is dropped, not queued; the DataReset from EnableControls
// stands in for it.
void TDataSet::NotifyCurrent()
{
    if (!ControlsDisabled())
        emit CurrentChanged(RecNo());
}

void TDataSet::DisableControls()
{
    ++m_DisableCount;
}

void TDataSet::EnableControls()
{
    // A call without a matching DisableControls is ignored, so the count cannot go below zero.
    if (m_DisableCount == 0)
        return;
    // Calls nest: after two DisableControls the first EnableControls leaves the count at 1 and
    // sends nothing. The one that reaches 0 sends DataReset, whether or not anything changed
    // meanwhile.
    if (--m_DisableCount == 0) {
        m_ResetPending = false;
        emit DataReset();
    }
}

// --- Fields -------------------------------------------------------------------------------------

TField::TField(TDataSet *dataSet, int index, const TFieldDef &def)
    : m_DataSet(dataSet), m_Index(index), m_Def(def)
{
}

std::optional<QByteArray> TField::Raw() const
{
    return m_DataSet->CurrentValue(m_Index);
}

// All setters and Clear end here, so a read-only field refuses NULL too. The check for edit or
// insert state follows in SetCurrentValue.
void TField::SetRaw(std::optional<QByteArray> value)
{
    if (m_ReadOnly)
        throw EDatabaseError(QStringLiteral("Field '%1' cannot be modified").arg(FieldName()));
    m_DataSet->SetCurrentValue(m_Index, std::move(value));
}

bool TField::IsNull() const
{
    return !Raw().has_value();
}

QString TField::AsString() const
{
    const auto r = Raw();
    // NULL and an empty text look the same here; IsNull tells them apart.
    return r ? QString::fromUtf8(*r) : QString();
}

qint64 TField::AsLargeInt() const
{
    const auto r = Raw();
    if (!r)
        return 0;
    const QByteArray t = r->trimmed();
    bool ok = false;
    // Tried before the conversion through double, which holds integers exactly only up to 2^53:
    // 9007199254740993 would come back as 9007199254740992.
    qint64 v = t.toLongLong(&ok);
    if (ok)
        return v;
    const double d = t.toDouble(&ok);
    // Accepts whole numbers written otherwise, such as "12.00" or "1e3", and refuses "12.5". The
    // range test must stand before the cast, because converting a double outside the range of
    // qint64 is undefined; 9.2e18 lies just below the limit of about 9.223e18.
    if (ok && d >= -9.2e18 && d <= 9.2e18 && d == double(qint64(d)))
        return qint64(d);
    throw EDatabaseError(
        QStringLiteral("'%1' is not a valid integer value").arg(QString::fromUtf8(*r)));
}

int TField::AsInteger() const
{
    const qint64 v = AsLargeInt();
    // A value such as 3000000000 throws here and is not cut to its low 32 bits.
    if (v < INT32_MIN || v > INT32_MAX)
        throw EDatabaseError(QStringLiteral("%1 is not a valid 32-bit integer value").arg(v));
    return int(v);
}

double TField::AsFloat() const
{
    const auto r = Raw();
    if (!r)
        return 0;
    bool ok = false;
    const double d = r->trimmed().toDouble(&ok);
    if (!ok)
        throw EDatabaseError(
            QStringLiteral("'%1' is not a valid floating point value").arg(QString::fromUtf8(*r)));
    return d;
}

bool TField::AsBoolean() const
{
    const auto r = Raw();
    if (!r)
        return false;
    const QByteArray t = r->trimmed().toUpper();
    if (t == "TRUE" || t == "T" || t == "Y" || t == "YES")
        return true;
    // An empty text counts as false here, while the number readers throw for it.
    if (t == "FALSE" || t == "F" || t == "N" || t == "NO" || t.isEmpty())
        return false;
    bool ok = false;
    const double d = t.toDouble(&ok);
    if (!ok)
        throw EDatabaseError(
            QStringLiteral("'%1' is not a valid boolean value").arg(QString::fromUtf8(*r)));
    // Any other number decides by being zero or not: "0.00" is false, "2" and "-1" are true.
    return d != 0;
}

QDateTime TField::AsDateTime() const
{
    const auto r = Raw();
    if (!r)
        return {};
    // Date and time fields are read by their own type; every other type, text included, is tried
    // as a full date and time.
    const QVariant v =
        DbTextToValue(DataType() == ftDate || DataType() == ftTime ? DataType() : ftDateTime, r);
    // A QString coming back is taken to mean that the text did not convert. Zero dates then give
    // an invalid QDateTime, as NULL does, and other texts throw.
    if (v.typeId() != QMetaType::QString)
        return DbValueToDateTime(v);
    // MySQL's zero dates ("0000-00-00") have no calendar date.
    if (r->startsWith("0000-00-00"))
        return {};
    throw EDatabaseError(
        QStringLiteral("'%1' is not a valid date and time").arg(QString::fromUtf8(*r)));
}

QByteArray TField::AsBytes() const
{
    const auto r = Raw();
    return r ? *r : QByteArray();
}

QVariant TField::Value() const
{
    return DbTextToValue(DataType(), Raw());
}

void TField::SetAsString(const QString &value)
{
    // An empty string is stored as an empty text, not as NULL; Clear stores NULL.
    SetRaw(value.toUtf8());
}

void TField::SetAsInteger(int value)
{
    SetRaw(QByteArray::number(value));
}

void TField::SetAsLargeInt(qint64 value)
{
    SetRaw(QByteArray::number(value));
}

void TField::SetAsFloat(double value)
{
    // 17 significant digits are enough to read any finite double back unchanged, at the price of
    // longer texts: 0.1 is stored as 0.10000000000000001.
    SetRaw(QByteArray::number(value, 'g', 17));
}

void TField::SetAsBoolean(bool value)
{
    SetRaw(value ? QByteArray("1") : QByteArray("0"));
}

void TField::SetAsDateTime(const QDateTime &value)
{
    if (!value.isValid()) {
        Clear();
        return;
    }
    // The field's type decides what is kept: a date field drops the time, a time field the date,
    // and each form drops fractions of a second.
    switch (DataType()) {
    case ftDate:
        SetRaw(value.date().toString(QStringLiteral("yyyy-MM-dd")).toLatin1());
        break;
    case ftTime:
        SetRaw(value.time().toString(QStringLiteral("HH:mm:ss")).toLatin1());
        break;
    default:
        SetRaw(value.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toLatin1());
        break;
    }
}

void TField::SetAsBytes(const QByteArray &value)
{
    SetRaw(value);
}

void TField::SetValue(const QVariant &value)
{
    if (!value.isValid() || value.isNull()) {
        Clear();
        return;
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        SetAsBoolean(value.toBool());
        break;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::Short:
        SetAsLargeInt(value.toLongLong());
        break;
    case QMetaType::ULongLong:
        // Kept apart from the signed types, since a value above 2^63 - 1 would turn negative on
        // its way through qint64.
        SetRaw(QByteArray::number(value.toULongLong()));
        break;
    case QMetaType::Double:
    case QMetaType::Float:
        SetAsFloat(value.toDouble());
        break;
    case QMetaType::QDate:
        // Midnight makes the value complete for a date-and-time field; a date field drops the time
        // again.
        SetAsDateTime(QDateTime(value.toDate(), QTime(0, 0)));
        break;
    case QMetaType::QTime:
        // Written directly whatever the field's type, because SetAsDateTime would need a date that
        // a QTime does not have.
        SetRaw(value.toTime().toString(QStringLiteral("HH:mm:ss")).toLatin1());
        break;
    case QMetaType::QDateTime:
        SetAsDateTime(value.toDateTime());
        break;
    case QMetaType::QByteArray:
        SetAsBytes(value.toByteArray());
        break;
    default:
        SetAsString(value.toString());
        break;
    }
}

void TField::Clear()
{
    // Goes through the same path as any value, so the field is marked as changed and NULL counts
    // as a value that was set.
    SetRaw(std::nullopt);
}
