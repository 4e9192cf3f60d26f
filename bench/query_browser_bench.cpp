// The query browser on a large result: SELECT * FROM a table of one million rows, the time until
// the first rows are shown in the grid and the memory the program holds then, beside the mariadb
// command-line client running the same query with --quick (rows written as they come) to
// /dev/null.
//
// Figures:
// - browser, paged (as it opens results): time from "Ejecutar" to the first rows painted, the
//   resident memory added by then; then the time and the peak memory once the grid has been
//   scrolled to the last row.
// - browser, whole (the result read in full before anything is shown, as a plain query does):
//   the same figures.
// - mariadb --quick: the time to its first output byte (through a pipe), its total time and peak
//   memory writing to /dev/null.
// Each figure is the median of three runs, each in a fresh process.
//
// It needs a MariaDB server with the QV_MARIADB_* variables that tests/scripts/service-mariadb.sh
// exports, for instance:
//   export QV_TEST_RUNTIME=$(mktemp -d)
//   bash -c 'source tests/scripts/services.sh; source tests/scripts/service-mariadb.sh;
//            build/bin/query_browser_bench; qv_services_stop'
// The table is built in a database of its own, dropped at the end.
#include "BaseVariables.h"
#include "DBGrid.h"
#include "DataSetModel.h"
#include "QryBrowserFrm.h"
#include "VmkDBUtils.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kRows = 1000000;
constexpr int kRuns = 3;
const char *const kQuery = "SELECT * FROM Grabaciones";

QString Env(const char *name)
{
    return qEnvironmentVariable(name);
}

QString Host()
{
    return Env("QV_MARIADB_HOST") + ':' + Env("QV_MARIADB_PORT");
}

QString Database()
{
    return qEnvironmentVariable("QV_BENCH_DB", QStringLiteral("qvbench_%1").arg(getpid()));
}

// VmRSS or VmHWM of this process, in KiB.
long StatusKb(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(strlen(key))).trimmed().split(' ').value(0).toLong();
    return -1;
}

std::unique_ptr<TZConnection> Connect(const QString &database)
{
    auto c = std::make_unique<TZConnection>();
    c->setObjectName(QStringLiteral("conBench"));
    c->SetHostName(Host());
    c->SetUser(Env("QV_MARIADB_USER"));
    c->SetPassword(Env("QV_MARIADB_PASSWORD"));
    c->SetDatabase(database);
    c->SetProtocol(QStringLiteral("mysql-5"));
    c->Connect();
    return c;
}

// One measurement of the browser in this process; prints "key=value" figures.
int MeasureBrowser(bool paged)
{
    auto conn = Connect(Database());
    TFrmQryBrowser b;
    b.AgregaConeccion(conn.get());
    b.cboConnection->setCurrentIndex(0);
    b.cboConnectionCloseUp();
    if (!paged)
        b.ZQuery->SetFetchRows(0);
    b.show();
    b.grab(); // everything painted once before the clock starts
    b.memQry->setPlainText(QString::fromLatin1(kQuery));
    const long before = StatusKb("VmRSS:");

    QElapsedTimer clock;
    clock.start();
    b.btnEjecutar->click();
    b.cxdbtv->viewport()->grab(); // the first rows painted
    const double firstMs = double(clock.nsecsElapsed()) / 1e6;
    const long atFirst = StatusKb("VmRSS:");
    const int shown = b.cxdbtv->model()->rowCount();

    // Scrolled down to the last row.
    QAbstractItemModel *m = b.cxdbtv->model();
    while (m->canFetchMore({}))
        m->fetchMore({});
    b.cxdbtv->scrollToBottom();
    b.cxdbtv->viewport()->grab();
    const double allMs = double(clock.nsecsElapsed()) / 1e6;
    std::printf("first_ms=%.1f first_rows=%d rss_first_kb=%ld all_ms=%.1f all_rows=%d "
                "peak_kb=%ld base_kb=%ld\n",
                firstMs, shown, atFirst - before, allMs, m->rowCount(), StatusKb("VmHWM:"), before);
    return m->rowCount() == kRows ? 0 : 1;
}

struct Figures {
    std::vector<double> firstMs, rssFirstKb, allMs, peakKb, baseKb;
};

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Figures RunBrowser(const char *mode)
{
    Figures f;
    for (int i = 0; i < kRuns; ++i) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QV_BENCH_DB"), Database());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--measure"), QString::fromLatin1(mode)});
        p.waitForFinished(-1);
        const QString out = QString::fromLatin1(p.readAllStandardOutput()).trimmed();
        if (p.exitCode() != 0 || out.isEmpty()) {
            std::fprintf(stderr, "browser run failed: %s %s\n", qPrintable(out),
                         p.readAllStandardError().constData());
            continue;
        }
        for (const QString &kv : out.split(' ')) {
            const QString key = kv.section('=', 0, 0);
            const double value = kv.section('=', 1).toDouble();
            if (key == "first_ms")
                f.firstMs.push_back(value);
            else if (key == "rss_first_kb")
                f.rssFirstKb.push_back(value);
            else if (key == "all_ms")
                f.allMs.push_back(value);
            else if (key == "peak_kb")
                f.peakKb.push_back(value);
            else if (key == "base_kb")
                f.baseKb.push_back(value);
        }
    }
    return f;
}

// The client's run: time to its first byte of output (through a pipe) or its whole run to
// /dev/null, and its peak memory.
struct ClientRun {
    double firstMs = -1;
    double totalMs = 0;
    long peakKb = 0;
};

ClientRun RunClient(bool toNull)
{
    const QByteArray host = Env("QV_MARIADB_HOST").toLocal8Bit();
    const QByteArray port = Env("QV_MARIADB_PORT").toLocal8Bit();
    const QByteArray user = QByteArray("-u") + Env("QV_MARIADB_USER").toLocal8Bit();
    const QByteArray db = Database().toLocal8Bit();
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    QElapsedTimer clock;
    clock.start();
    const pid_t pid = fork();
    if (pid == 0) {
        // The password goes through the environment, not the command line.
        setenv("MYSQL_PWD", Env("QV_MARIADB_PASSWORD").toLocal8Bit().constData(), 1);
        const int out = toNull ? open("/dev/null", O_WRONLY) : fds[1];
        dup2(out, 1);
        close(fds[0]);
        execlp("mariadb", "mariadb", "--no-defaults", "--quick", "-h", host.constData(), "-P",
               port.constData(), user.constData(), db.constData(), "-e", kQuery,
               static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    ClientRun r;
    char buffer[1 << 16];
    bool first = true;
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        if (first) {
            r.firstMs = double(clock.nsecsElapsed()) / 1e6;
            first = false;
        }
    }
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.totalMs = double(clock.nsecsElapsed()) / 1e6;
    r.peakKb = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "mariadb exited with status %d\n", status);
    return r;
}

void PrintBrowser(const char *title, const Figures &f)
{
    std::printf("%-34s first rows shown %9.1f ms   memory then +%7.1f MiB   "
                "scrolled to the last row %8.1f ms   peak %7.1f MiB (base %.1f MiB)\n",
                title, Median(f.firstMs), Median(f.rssFirstKb) / 1024, Median(f.allMs),
                Median(f.peakKb) / 1024, Median(f.baseKb) / 1024);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && QByteArray(argv[1]) == "--measure") {
        QApplication app(argc, argv);
        return MeasureBrowser(QByteArray(argv[2]) == "paged");
    }
    QCoreApplication app(argc, argv);
    if (Env("QV_MARIADB_PORT").isEmpty()) {
        std::fprintf(stderr, "query_browser_bench: no MariaDB server; run it under "
                             "tests/scripts/service-mariadb.sh (see the file's comment)\n");
        return 2;
    }
    auto admin = Connect(QString());
    admin->Execute(QStringLiteral("DROP DATABASE IF EXISTS `%1`").arg(Database()));
    admin->Execute(QStringLiteral("CREATE DATABASE `%1`").arg(Database()));
    admin->Execute(QStringLiteral("USE `%1`").arg(Database()));
    admin->Execute(QStringLiteral(
        "CREATE TABLE Grabaciones (ID int NOT NULL PRIMARY KEY, Estacion varchar(40) NOT NULL, "
        "Archivo varchar(80) NOT NULL, Inicio datetime NOT NULL, Bytes bigint NOT NULL, "
        "Subido tinyint NOT NULL)"));
    QElapsedTimer fill;
    fill.start();
    admin->Execute(
        QStringLiteral(
            "INSERT INTO Grabaciones SELECT seq, CONCAT('ESTACION ', seq % 24), "
            "CONCAT('ESTACION_', seq % 24, '_', DATE_FORMAT('2024-01-01' + INTERVAL seq MINUTE, "
            "'%Y%m%d_%H%i%s'), '.mp3'), '2024-01-01' + INTERVAL seq MINUTE, 14400000 + seq % 977, "
            "seq % 2 FROM seq_1_to_%1")
            .arg(kRows));
    std::printf("%s: %d rows of 6 columns (table built in %.1f s)\n", kQuery, kRows,
                double(fill.elapsed()) / 1000);

    PrintBrowser("browser, paged (as it opens)", RunBrowser("paged"));
    PrintBrowser("browser, whole result first", RunBrowser("whole"));

    std::vector<double> firstMs, totalMs, peakKb;
    for (int i = 0; i < kRuns; ++i) {
        firstMs.push_back(RunClient(false).firstMs);
        const ClientRun r = RunClient(true);
        totalMs.push_back(r.totalMs);
        peakKb.push_back(double(r.peakKb));
    }
    std::printf("%-34s first output byte %8.1f ms   whole run to /dev/null %8.1f ms   "
                "peak %7.1f MiB\n",
                "mariadb --quick", Median(firstMs), Median(totalMs), Median(peakKb) / 1024);

    admin->Execute(QStringLiteral("DROP DATABASE IF EXISTS `%1`").arg(Database()));
    return 0;
}
