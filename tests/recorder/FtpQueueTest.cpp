// The upload queue's file: what a restart finds after appends and removals,
// the line format other tools see, and a queue that cannot be saved.
#include "FtpQueue.h"
#include "FileTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(FtpQueue, SurvivesRestartInOrderWithCrLfLines)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(TFtpQueue::kFileName);

    TFtpQueue queue(path);
    queue.Load(); // no file yet: empty, and nothing is created
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_FALSE(QFile::exists(path));

    queue.Append("/rec/XH111/2024 05/XH111_20240513_140000.mp3");
    queue.Append("/rec/XE ñandú/2024 05/XE ñandú_20240513_150000.m4a");
    queue.Append("/rec/XH111/2024 05/XH111_20240513_150000.mp3");
    EXPECT_EQ(ReadAll(path), QByteArray("/rec/XH111/2024 05/XH111_20240513_140000.mp3\r\n"
                                        "/rec/XE ñandú/2024 05/XE ñandú_20240513_150000.m4a\r\n"
                                        "/rec/XH111/2024 05/XH111_20240513_150000.mp3\r\n"));

    queue.RemoveAt(0);
    TFtpQueue restarted(path);
    restarted.Load();
    EXPECT_EQ(restarted.Items(), QStringList({"/rec/XE ñandú/2024 05/XE ñandú_20240513_150000.m4a",
                                              "/rec/XH111/2024 05/XH111_20240513_150000.mp3"}));

    restarted.Clear();
    EXPECT_EQ(ReadAll(path), QByteArray());
    TFtpQueue again(path);
    again.Load();
    EXPECT_TRUE(again.IsEmpty());
    // No temporary file is left behind by the saves.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({TFtpQueue::kFileName}));
}

TEST(FtpQueue, ReadsFilesWrittenByOtherEditors)
{
    struct Case {
        const char *text;
        QStringList lines;
    };
    const Case cases[] = {
        {"", {}},
        {"a.mp3", {"a.mp3"}},
        {"a.mp3\nb.mp3\n", {"a.mp3", "b.mp3"}},
        {"a.mp3\r\nb.mp3", {"a.mp3", "b.mp3"}},
        {"a.mp3\r\n\r\nb.mp3\r\n", {"a.mp3", "", "b.mp3"}},
        {"a.mp3\rb.mp3\r", {"a.mp3", "b.mp3"}},
    };
    QTemporaryDir dir;
    const QString path = dir.filePath(TFtpQueue::kFileName);
    for (const Case &c : cases) {
        WriteAll(path, c.text);
        TFtpQueue queue(path);
        queue.Load();
        EXPECT_EQ(queue.Items(), c.lines) << "file text: " << c.text;
    }
}

TEST(FtpQueue, FailedSaveKeepsEntryInMemory)
{
    QTemporaryDir dir;
    // A regular file stands where the queue's folder should be.
    const QString notADir = dir.filePath("bin");
    WriteAll(notADir, "x");
    TFtpQueue queue(notADir + "/" + TFtpQueue::kFileName);
    try {
        queue.Append("/rec/A/2024 05/A_20240513_140000.mp3");
        FAIL() << "the save should have failed";
    } catch (const EFtpQueueException &e) {
        EXPECT_TRUE(e.Message().contains(TFtpQueue::kFileName)) << e.what();
    }
    EXPECT_EQ(queue.Items(), QStringList({"/rec/A/2024 05/A_20240513_140000.mp3"}));
}

TEST(FtpQueue, LoadRemovesWhatAnInterruptedSaveLeft)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(TFtpQueue::kFileName);
    WriteAll(path, "/rec/A/A_1.mp3\r\n");
    struct Case {
        const char *name;
        bool removed;
    };
    const Case cases[] = {
        {"FtpFiles.txt.a1B2c3", true}, // a save's new file, never renamed
        {"FtpFiles.txt.bak", false},    {"FtpFiles.txt.a1B2c3d", false},
        {"ftpfiles.txt.a1B2c3", false}, {"Otro.txt.a1B2c3", false},
    };
    for (const Case &c : cases)
        WriteAll(dir.filePath(c.name), "/rec/A/A_2.mp3\r\n");

    TFtpQueue queue(path);
    queue.Load();
    EXPECT_EQ(queue.Items(), QStringList{"/rec/A/A_1.mp3"});
    for (const Case &c : cases)
        EXPECT_EQ(QFile::exists(dir.filePath(c.name)), !c.removed) << c.name;
}

TEST(FtpQueue, AFileThatCouldNotBeReadIsNeverSavedOver)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(TFtpQueue::kFileName);
    ASSERT_TRUE(QDir().mkdir(path)); // exists, and cannot be read as a file
    TFtpQueue queue(path);
    EXPECT_THROW(queue.Load(), EFtpQueueException);
    EXPECT_FALSE(queue.Saved());
    // Whatever becomes of the file meanwhile, this queue never knew what it held.
    ASSERT_TRUE(QDir(path).removeRecursively());
    EXPECT_THROW(queue.Append("/rec/A/A_1.mp3"), EFtpQueueException);
    EXPECT_EQ(queue.Items(), QStringList{"/rec/A/A_1.mp3"}) << "kept in memory";
    EXPECT_FALSE(QFile::exists(path));
    // Read once it can be: saves go on.
    queue.Load();
    queue.Append("/rec/A/A_2.mp3");
    EXPECT_TRUE(queue.Saved());
    EXPECT_EQ(ReadAll(path), QByteArray("/rec/A/A_2.mp3\r\n"));
}
