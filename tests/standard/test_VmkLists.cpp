// TIntegerList: its change notification, its largest item and the plain list operations.
#include "VmkLists.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

namespace {

// Records every notification: who sent it and how many items the list held at that moment.
struct ChangeRecorder {
    // Borrowed pointers, used for counting and identity checks. In the destruction test the stored
    // one outlives its list, so an entry must not be dereferenced after the callback.
    std::vector<TIntegerList *> senders;
    std::vector<int> counts;

    // The handler holds the address of this recorder, so the recorder must neither move nor die
    // before the list. Changes made before attaching are not recorded.
    void Attach(TIntegerList &list)
    {
        list.OnChange = [this](TIntegerList *sender) {
            senders.push_back(sender);
            counts.push_back(sender->Count());
        };
    }
};

TEST(TIntegerListTest, MaxStartsFromZero)
{
    // For {-5, -3} the expected value is 0, not -3, so a result of 0 does not prove that the list
    // holds a 0.
    const struct {
        std::vector<int32_t> values;
        int32_t expected;
    } cases[] = {
        {{}, 0},
        {{-5, -3}, 0},
        {{3, 7, 2}, 7},
        {{INT32_MIN, 1, INT32_MAX, -1}, INT32_MAX},
    };
    for (const auto &c : cases) {
        TIntegerList list;
        for (const int32_t v : c.values)
            list.Add(v);
        EXPECT_EQ(list.Max(), c.expected) << "values: " << c.values.size();
    }
}

TEST(TIntegerListTest, EveryAddNotifiesOnceWithTheListAsSender)
{
    ChangeRecorder recorder;
    TIntegerList list;
    recorder.Attach(list);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(list.Add(i * 3), i);
    // Stops the test here on a wrong count, because front() and back() on an empty vector are
    // undefined.
    ASSERT_EQ(recorder.senders.size(), 1000u);
    EXPECT_EQ(recorder.senders.front(), &list);
    // The listener sees the value already appended.
    EXPECT_EQ(recorder.counts.front(), 1);
    EXPECT_EQ(recorder.counts.back(), 1000);
    EXPECT_EQ(list.Items(999), 2997);
}

TEST(TIntegerListTest, ClearNotifiesButPlainListOperationsDoNot)
{
    ChangeRecorder recorder; // outlives the list, which notifies once more when destroyed
    TIntegerList list;
    for (const int32_t v : {10, 20, 30, 40})
        list.Add(v);
    // Attached after the four Adds, so their notifications stay out of the record.
    recorder.Attach(list);

    list.Insert(0, 5);   // 5 10 20 30 40
    list.Insert(5, 50);  // at Count: appends
    list.Delete(2);      // 5 10 30 40 50
    list.Exchange(0, 4); // 50 10 30 40 5
    list.SetCapacity(100);
    EXPECT_TRUE(recorder.senders.empty());
    ASSERT_EQ(list.Count(), 5);
    const int32_t expected[] = {50, 10, 30, 40, 5};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(list[i], expected[i]);

    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    // Nothing was recorded before Clear, so this single entry is its own; the count of 0 shows
    // that the items were already gone when it was sent.
    ASSERT_EQ(recorder.counts.size(), 1u);
    EXPECT_EQ(recorder.counts[0], 0);
}

TEST(TIntegerListTest, AssignNotifiesOnceWhileTheTargetIsStillEmpty)
{
    TIntegerList source;
    for (int i = 1; i <= 10; ++i)
        source.Add(i * i);
    ChangeRecorder recorder;
    TIntegerList target;
    // Two old items make the moment of the notification visible: a count of 2 would mean before
    // clearing, 10 after copying, and 0 means in between.
    target.Add(-1);
    target.Add(-2);
    recorder.Attach(target);

    target.Assign(source);
    ASSERT_EQ(recorder.counts.size(), 1u);
    EXPECT_EQ(recorder.counts[0], 0);
    ASSERT_EQ(target.Count(), 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(target[i], (i + 1) * (i + 1));
    EXPECT_EQ(source.Count(), 10);
}

TEST(TIntegerListTest, AssigningAListToItselfKeepsItsItems)
{
    ChangeRecorder recorder;
    TIntegerList list;
    list.Add(4);
    list.Add(9);
    recorder.Attach(list);
    // Clearing the target before copying would empty the source too, as both are the same object.
    // The silent recorder shows that no such clearing took place.
    list.Assign(list);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list[1], 9);
    EXPECT_TRUE(recorder.senders.empty());
}

TEST(TIntegerListTest, DestroyingTheListNotifiesTheAttachedListenerLastly)
{
    ChangeRecorder recorder;
    auto list = std::make_unique<TIntegerList>();
    list->Add(1);
    recorder.Attach(*list);
    // The handler calls Count() on the sender, so the notification has to arrive while the list
    // can still answer, with its item already removed.
    list.reset();
    ASSERT_EQ(recorder.counts.size(), 1u);
    EXPECT_EQ(recorder.counts[0], 0);
}

TEST(TIntegerListTest, IndexOutsideTheListIsAListError)
{
    TIntegerList list;
    list.Add(7);
    // With one item the only valid index is 0. Insert also accepts Count, so its first refused
    // index is 2, and a capacity of 0 is refused because it lies below the item count.
    EXPECT_THROW(list.Items(-1), EListError);
    EXPECT_THROW(list.Items(1), EListError);
    EXPECT_THROW(list.Delete(1), EListError);
    EXPECT_THROW(list.Insert(2, 0), EListError);
    EXPECT_THROW(list.Exchange(0, 1), EListError);
    EXPECT_THROW(list.SetCapacity(0), EListError);
    // The refused calls must leave the list as it was.
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list[0], 7);
}

} // namespace
