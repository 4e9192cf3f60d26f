// TIntegerList: a growable list of 32-bit integers that tells one listener when its own Add or
// Clear has changed it. The player and its waveform reader carry peak values in it, and the
// waveform control redraws on its notification.
#pragma once

#include <QList>

#include <cstdint>
#include <functional>
#include <stdexcept>

class TIntegerList;

// The list's change notification: receives the list that changed as its sender.
using TIntegerListChangeEvent = std::function<void(TIntegerList *Sender)>;

// An index outside 0 .. Count() - 1.
class EListError : public std::out_of_range
{
public:
    using std::out_of_range::out_of_range;
};

// Not thread-safe: one thread fills a list at a time, and the notification runs on the thread
// that changed the list.
class TIntegerList
{
public:
    TIntegerList() = default;
    // Clears the list first, so a listener still attached hears about it one last time.
    virtual ~TIntegerList();

    TIntegerList(const TIntegerList &) = delete;
    TIntegerList &operator=(const TIntegerList &) = delete;

    // Called after every Add and every Clear, on the calling thread; empty at creation.
    TIntegerListChangeEvent OnChange;

    int32_t Items(int Index) const;
    int32_t operator[](int Index) const { return Items(Index); }

    // Appends Value, notifies, and returns the new item's index.
    int Add(int32_t Value);
    // Empties the list, then notifies.
    virtual void Clear();
    // The largest item, never below 0 (an empty or all-negative list gives 0).
    int32_t Max() const;

    // The plain list operations: none of them notifies.
    int Count() const { return static_cast<int>(m_items.size()); }
    int Capacity() const { return static_cast<int>(m_items.capacity()); }
    void SetCapacity(int NewCapacity);
    void Delete(int Index);
    void Insert(int Index, int32_t Value);
    void Exchange(int Index1, int Index2);

    // Copies Source into this list: one notification from Clear while the list is still empty,
    // none for the copied values. Assigning a list to itself leaves it as it is.
    void Assign(const TIntegerList &Source);

protected:
    // Tells the listener, when there is one, that the list changed.
    void Change();

private:
    void CheckIndex(int Index) const;

    QList<int32_t> m_items;
};
