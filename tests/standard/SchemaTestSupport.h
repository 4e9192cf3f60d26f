// Shared by the tests of the schema checker and the activity log: a database of the test's own
// on the MariaDB test server, the library's account set to the server's, the log and DEBUG files
// in a folder of the test's own, and every message box answered without showing it.
#pragma once

#include "BaseVariables.h"
#include "DbTestSupport.h"
#include "RevisaDBMySQL.h"
#include "VmkDialogs.h"
#include "vmkDebugUtils.h"
#include "vmkUtilsGui.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <functional>

class LibraryDbTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Root.isValid());
        VmkSetLogRootForTests(m_Root.path());
        QV_REQUIRE_MARIADB();
        m_Db = std::make_unique<dbtest::TestDatabase>();
        m_Conn = dbtest::Connect(m_Db->Name());
        DBUser = dbtest::User();
        AdminPassword = dbtest::Password();
        ReiniciaDatosDBPrograma();
        ResetTerminateForTests();
        SetDialogResponderForTests([this](const TDialogRequest &r, QString &value) {
            return m_Answer ? m_Answer(r, value) : int(mrOk);
        });
        ClearDialogsShownForTests();
    }
    void TearDown() override
    {
        SetDialogResponderForTests({});
        ClearDialogsShownForTests();
        ResetTerminateForTests();
        ReiniciaDatosDBPrograma();
        DBUser = QStringLiteral("vormak");
        AdminPassword.clear();
        VmkSetLogRootForTests(QString());
    }

    // The schema changes the checker has sent, as its log lines give them.
    QStringList Cambios() const
    {
        QStringList out;
        QDirIterator it(m_Root.path() + "/LOGS", {"*.log"}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (!f.open(QIODevice::ReadOnly))
                continue;
            for (const QString &line : QString::fromUtf8(f.readAll()).split("\r\n")) {
                const qsizetype at = line.indexOf("RevisaDBMySQL: ");
                if (at >= 0)
                    out << line.mid(at + 15);
            }
        }
        return out;
    }

    std::unique_ptr<TZQuery> Abre(const QString &sql)
    {
        auto q = std::make_unique<TZQuery>();
        q->SetConnection(m_Conn.get());
        q->SetSQL(sql);
        q->Open();
        return q;
    }
    QString Valor(const QString &sql) { return Abre(sql)->Fields(0)->AsString(); }

    QTemporaryDir m_Root;
    std::unique_ptr<dbtest::TestDatabase> m_Db;
    std::unique_ptr<TZConnection> m_Conn;
    // Answers the boxes; OK to each when not set.
    std::function<int(const TDialogRequest &, QString &)> m_Answer;
};
