// The journal of recordings in progress: what it keeps across a restart, and what a start-up
// hands from it to the upload queue.
#include "FtpJournal.h"
#include "FileTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(FtpJournal, KeepsTheRecordingsInProgressOnceEachAcrossARestart)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(TFtpJournal::kFileName);

    TFtpJournal journal(path);
    journal.Remove("/rec/A/a.mp3"); // not listed: nothing is written
    EXPECT_FALSE(QFile::exists(path));
    journal.Add("/rec/A/a.mp3");
    journal.Add("/rec/B ñ/b.m4a");
    journal.Add("/rec/A/a.mp3"); // a second start of the same file
    EXPECT_EQ(ReadAll(path), QByteArray("/rec/A/a.mp3\r\n/rec/B ñ/b.m4a\r\n"));
    journal.Remove("/rec/A/a.mp3");
    EXPECT_EQ(ReadAll(path), QByteArray("/rec/B ñ/b.m4a\r\n"));
    // No temporary file is left behind by the saves.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({TFtpJournal::kFileName}));
}

TEST(FtpJournal, StartUpQueuesWhatAnEarlierRunLeftThatExistsHasDataAndIsNotQueued)
{
    struct Case {
        const char *name;
        QByteArray content; // of the recording; null: no file
        bool queuedBefore;  // the queue already holds it
        bool queued;        // expected in the queue once, after the start-up
    };
    const Case cases[] = {
        {"whole file", QByteArray(4000, 'x'), false, true},
        {"missing file", QByteArray(), false, false},
        {"empty file", QByteArray(""), false, false},
        {"already queued", QByteArray(4000, 'x'), true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString rec = dir.filePath("XH111_20240513_142310.mp3");
        const QString other = dir.filePath("XH111_20240513_130000.mp3");
        if (!c.content.isNull())
            WriteAll(rec, c.content);
        TFtpQueue queue(dir.filePath(TFtpQueue::kFileName));
        queue.Append(other);
        if (c.queuedBefore)
            queue.Append(rec);
        const QString journalPath = dir.filePath(TFtpJournal::kFileName);
        TFtpJournal(journalPath).Add(rec);

        TFtpJournal journal(journalPath);
        const QStringList added = journal.Recover(queue);
        const bool addedNow = c.queued && !c.queuedBefore;
        EXPECT_EQ(added, addedNow ? QStringList{rec} : QStringList());
        EXPECT_EQ(queue.Items(), c.queued ? QStringList({other, rec}) : QStringList{other});
        TFtpQueue reread(queue.FilePath());
        reread.Load();
        EXPECT_EQ(reread.Items(), queue.Items());
        // The journal is cleared: the next start queues nothing again.
        EXPECT_EQ(ReadAll(journalPath), QByteArray());
        EXPECT_TRUE(TFtpJournal(journalPath).Recover(queue).isEmpty());
        EXPECT_EQ(queue.Items().count(rec), c.queued ? 1 : 0);
    }
}

TEST(FtpJournal, AQueueThatCannotBeSavedLeavesTheJournalForTheNextStart)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString rec = dir.filePath("XH111_20240513_142310.mp3");
    WriteAll(rec, QByteArray(4000, 'x'));
    const QString journalPath = dir.filePath(TFtpJournal::kFileName);
    TFtpJournal(journalPath).Add(rec);
    const QByteArray before = ReadAll(journalPath);

    // A folder where the queue file should be.
    const QString queuePath = dir.filePath(TFtpQueue::kFileName);
    ASSERT_TRUE(QDir().mkdir(queuePath));
    TFtpQueue queue(queuePath);
    TFtpJournal journal(journalPath);
    EXPECT_THROW(journal.Recover(queue), EFtpQueueException);
    EXPECT_EQ(ReadAll(journalPath), before);

    ASSERT_TRUE(QDir(queuePath).removeRecursively());
    TFtpQueue fixed(queuePath);
    EXPECT_EQ(TFtpJournal(journalPath).Recover(fixed), QStringList{rec});
    EXPECT_EQ(fixed.Items(), QStringList{rec});
}
