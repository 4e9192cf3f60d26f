// The shared settings' defaults, the rule that an empty administrator password matches nothing,
// and the shared grid styles that live from the program's start to its end.
#include "BaseVariables.h"

#include "GridStyle.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

// Reads the shared settings as they stand before anything is assigned, then sets a password for a
// round of exact-match checks and clears it again, since the global outlives the test.
TEST(BaseVariables, DefaultsAndAdminPassword) {
    EXPECT_EQ(DBUser, QStringLiteral("vormak"));
    EXPECT_TRUE(RegistrySubKey.isEmpty());
    EXPECT_FALSE(UseProgressColor);
    EXPECT_EQ(ProgressColor, 0xF9CA90u);
    EXPECT_EQ(DefaultConnection, nullptr);
    EXPECT_EQ(GridsConfigFile, QStringLiteral("GridsConfig.ini"));

    ASSERT_TRUE(AdminPassword.isEmpty()) << "no password is built in";
    for (const char *typed : {"", " ", "vormak", "admin"})
        EXPECT_FALSE(MatchesAdminPassword(QString::fromUtf8(typed))) << typed;

    AdminPassword = QStringLiteral("s3cret");
    EXPECT_TRUE(MatchesAdminPassword(QStringLiteral("s3cret")));
    // One character short, one too many, other case, last character changed, password doubled.
    for (const char *typed : {"", "s3cre", "s3cret!", "S3CRET", "s3crex", "s3crets3cret"})
        EXPECT_FALSE(MatchesAdminPassword(QString::fromUtf8(typed))) << typed;
    AdminPassword.clear();
}

TEST(BaseVariables, SharedGridStylesLiveFromStartToEndWithoutOwner) {
    ASSERT_NE(SharedStyle1, nullptr);
    ASSERT_NE(SharedStyle2, nullptr);
    EXPECT_NE(SharedStyle1, SharedStyle2);
    EXPECT_EQ(SharedStyle1->parent(), nullptr);
    EXPECT_EQ(SharedStyle2->parent(), nullptr);
    EXPECT_EQ(SharedStyle1->Color(), TcxStyle::kNoColor);

    // The end of a run frees both: a child run of this program says so as it ends.
    if (!qEnvironmentVariableIsEmpty("QV_SHARED_STYLES_CHILD"))
        GTEST_SKIP() << "the child run only notes its end";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString notes = dir.filePath(QStringLiteral("freed.txt"));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QV_SHARED_STYLES_CHILD"), notes);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=BaseVariablesChild.*")});
    ASSERT_TRUE(child.waitForFinished(30000));
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardOutput().toStdString();
    QFile f(notes);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("SharedStyle1\nSharedStyle2\n"));
}

// Runs only as the child of the test above: notes each shared style as it is freed.
TEST(BaseVariablesChild, NotesTheStylesFreed) {
    const QString notes = qEnvironmentVariable("QV_SHARED_STYLES_CHILD");
    if (notes.isEmpty())
        GTEST_SKIP() << "runs only as the child of SharedGridStylesLiveFromStartToEndWithoutOwner";
    const QByteArray path = QFile::encodeName(notes);
    // Written with the C library: the notes are taken while the program's statics go.
    const auto note = [path](const char *text) {
        if (FILE *f = std::fopen(path.constData(), "a")) {
            std::fputs(text, f);
            std::fclose(f);
        }
    };
    QObject::connect(SharedStyle1, &QObject::destroyed, [note] { note("SharedStyle1\n"); });
    QObject::connect(SharedStyle2, &QObject::destroyed, [note] { note("SharedStyle2\n"); });
}
