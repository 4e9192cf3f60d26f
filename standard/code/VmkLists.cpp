// TIntegerList: a list of 32-bit integers with a change notification and its largest item.
#include "VmkLists.h"

#include <QString>

// Keeps the integers in one QList and sends notifications through Change, which Add and Clear call
// once the data is updated, so a listener reads the new state. Operations that take an index test
// it first and throw EListError before anything is modified. The destructor and Assign both go
// through Clear, which is why each of them can reach the listener.
TIntegerList::~TIntegerList()
{
    // A listener that throws must not take the program down from a destructor.
    try {
        // The qualified name matches what happens during destruction: a derived override of Clear
        // is no longer reachable here.
        TIntegerList::Clear();
    } catch (...) {
    }
}

void TIntegerList::CheckIndex(int Index) const
{
    if (Index < 0 || Index >= Count())
        throw EListError(QStringLiteral("List index out of bounds (%1)").arg(Index).toStdString());
}

int32_t TIntegerList::Items(int Index) const
{
    CheckIndex(Index);
    return m_items.at(Index);
}

int TIntegerList::Add(int32_t Value)
{
    m_items.append(Value);
    // Taken before Change, so a listener that edits the list cannot alter the index being
    // returned.
    const int index = Count() - 1;
    Change();
    return index;
}

void TIntegerList::Clear()
{
    m_items.clear();
    Change();
}

int32_t TIntegerList::Max() const
{
    // Starting at 0 sets the floor: -5 and -2 give 0, while 3 and 7 give 7.
    int32_t result = 0;
    for (const int32_t value : m_items) {
        if (value > result)
            result = value;
    }
    return result;
}

void TIntegerList::SetCapacity(int NewCapacity)
{
    if (NewCapacity < Count())
        throw EListError(
            QStringLiteral("List capacity out of bounds (%1)").arg(NewCapacity).toStdString());
    m_items.reserve(NewCapacity);
}

void TIntegerList::Delete(int Index)
{
    CheckIndex(Index);
    m_items.removeAt(Index);
}

void TIntegerList::Insert(int Index, int32_t Value)
{
    // Inserting at Count() appends.
    if (Index < 0 || Index > Count())
        throw EListError(QStringLiteral("List index out of bounds (%1)").arg(Index).toStdString());
    m_items.insert(Index, Value);
}

void TIntegerList::Exchange(int Index1, int Index2)
{
    CheckIndex(Index1);
    CheckIndex(Index2);
    m_items.swapItemsAt(Index1, Index2);
}

void TIntegerList::Assign(const TIntegerList &Source)
{
    // Without this test, Clear would empty the source before it is copied.
    if (&Source == this)
        return;
    Clear();
    m_items.reserve(Source.Count());
    for (const int32_t value : Source.m_items)
        m_items.append(value);
}

void TIntegerList::Change()
{
    if (OnChange)
        OnChange(this);
}
