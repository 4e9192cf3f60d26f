// Shared by the database tests: the private MariaDB server that tests/scripts/service-mariadb.sh
// starts (its address and account from the environment), and a database of the test's own that
// is created empty and dropped afterwards.
#pragma once

#include "DbLayer.h"
#include "ServiceSupport.h"

#include <QCoreApplication>
#include <QString>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <unistd.h>

namespace dbtest
{

inline bool HaveServer()
{
    return !qEnvironmentVariableIsEmpty("QV_MARIADB_PORT");
}

// "127.0.0.1:port": a host text that names the test server's port.
inline QString Host()
{
    return qEnvironmentVariable("QV_MARIADB_HOST", QStringLiteral("127.0.0.1")) + ':' +
           qEnvironmentVariable("QV_MARIADB_PORT");
}
inline QString User()
{
    return qEnvironmentVariable("QV_MARIADB_USER");
}
inline QString Password()
{
    return qEnvironmentVariable("QV_MARIADB_PASSWORD");
}

// A connected connection to the test server, on `database` (none when empty).
inline std::unique_ptr<TZConnection> Connect(const QString &database = QString())
{
    auto c = std::make_unique<TZConnection>();
    c->SetHostName(Host());
    c->SetUser(User());
    c->SetPassword(Password());
    c->SetDatabase(database);
    c->SetProtocol(QStringLiteral("mysql-5"));
    c->Connect();
    return c;
}

// A fresh, empty database for one test, dropped when the test ends. Name() is unique across the
// suites that run at the same time.
class TestDatabase
{
public:
    TestDatabase()
    {
        static std::atomic<int> counter{0};
        m_Name = QStringLiteral("qvtest_%1_%2").arg(::getpid()).arg(counter++);
        m_Admin = Connect();
        m_Admin->Execute(QStringLiteral("DROP DATABASE IF EXISTS `%1`").arg(m_Name));
        m_Admin->Execute(QStringLiteral("CREATE DATABASE `%1`").arg(m_Name));
    }
    ~TestDatabase()
    {
        try {
            m_Admin->Execute(QStringLiteral("DROP DATABASE IF EXISTS `%1`").arg(m_Name));
        } catch (...) {
        }
    }
    const QString &Name() const { return m_Name; }
    // Runs statements as the administrator, on this database.
    void Exec(const QString &sql)
    {
        m_Admin->Execute(QStringLiteral("USE `%1`").arg(m_Name));
        m_Admin->Execute(sql);
    }
    TZConnection &Admin() { return *m_Admin; }

private:
    QString m_Name;
    std::unique_ptr<TZConnection> m_Admin;
};

} // namespace dbtest

// Skips the test when the test server is not running.
#define QV_REQUIRE_MARIADB()                                                                       \
    do {                                                                                           \
        if (!dbtest::HaveServer())                                                                 \
            QV_SKIP_WITHOUT("mariadb",                                                             \
                            "no MariaDB test server (tests/scripts/service-mariadb.sh)");          \
    } while (0)
