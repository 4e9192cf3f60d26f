// Upload rate of the upload run beside the curl command line: the same 20 files of 10 MB
// (200 MB) sent to vsftpd on loopback, by one upload run (TFtpUploader, one connection, the
// folder test, size check, delete and verify of each file) and by `curl -T "{f1,...}"` (one
// connection, plain STORs), in turns, several rounds. Prints each side's median rate and
// their ratio (upload run / curl; the goal is 0.95 or better).
//
// Needs vsftpd as tests/scripts/service-ftp.sh starts it (QV_FTP_HOST, QV_FTP_PORT,
// QV_FTP_USER, QV_FTP_PASS, QV_FTP_HOME); bench/ftp_upload.sh does that and runs this program:
//   bench/ftp_upload.sh [--rounds 9] [--files 20] [--mb 10]
#include "FtpUpload.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

QString Env(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds for one upload run over `files`, into <ruta>BENCH/ on the server.
double UploadRun(const TFtpUploadSettings &settings, const QStringList &files)
{
    TFtpUploader up;
    QEventLoop loop;
    int sent = 0;
    QString failed;
    QObject::connect(&up, &TFtpUploader::Sent, &loop, [&] { ++sent; });
    QObject::connect(&up, &TFtpUploader::Failed, &loop, [&](const QString &m) { failed = m; });
    QObject::connect(&up, &TFtpUploader::Finished, &loop, &QEventLoop::quit);
    QElapsedTimer t;
    t.start();
    up.Start(settings, files);
    loop.exec();
    const double s = t.nsecsElapsed() / 1e9;
    up.Wait();
    if (sent != files.size()) {
        std::fprintf(stderr, "upload run sent %d of %d files: %s\n", sent, int(files.size()),
                     qPrintable(failed));
        std::exit(1);
    }
    return s;
}

// Seconds for `curl -T` sending the same files into <folder>/BENCH/.
double CurlRun(const QString &folder, const QStringList &files)
{
    QString list = QStringLiteral("{") + files.join(',') + QStringLiteral("}");
    const QString url =
        QStringLiteral("ftp://%1:%2/%3/BENCH/").arg(Env("QV_FTP_HOST"), Env("QV_FTP_PORT"), folder);
    QElapsedTimer t;
    t.start();
    QProcess curl;
    curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    curl.start(QStringLiteral("curl"),
               {"-s", "-S", "--ftp-create-dirs", "--user",
                Env("QV_FTP_USER") + ':' + Env("QV_FTP_PASS"), "-T", list, url});
    curl.waitForFinished(-1);
    const double s = t.nsecsElapsed() / 1e9;
    if (curl.exitCode() != 0) {
        std::fprintf(stderr, "curl failed with exit code %d\n", curl.exitCode());
        std::exit(1);
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 9, count = 20, mb = 10;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--rounds")
            rounds = args[i + 1].toInt();
        else if (args[i] == "--files")
            count = args[i + 1].toInt();
        else if (args[i] == "--mb")
            mb = args[i + 1].toInt();
    }
    if (Env("QV_FTP_PORT").isEmpty()) {
        std::fprintf(stderr, "vsftpd is not running: use bench/ftp_upload.sh\n");
        return 2;
    }
    QTemporaryDir local;
    QStringList files;
    QByteArray block(1 << 20, Qt::Uninitialized);
    QRandomGenerator gen(7);
    for (int i = 0; i < count; ++i) {
        const QString path =
            local.path() + QStringLiteral("/BENCH_%1.mp3").arg(i, 2, 10, QChar('0'));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        for (int m = 0; m < mb; ++m) {
            gen.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            f.write(block);
        }
        files << path;
    }
    const double megabytes = double(count) * mb;
    const QString home = Env("QV_FTP_HOME");

    TFtpUploadSettings s;
    s.Server = Env("QV_FTP_HOST");
    s.Puerto = Env("QV_FTP_PORT").toInt();
    s.Usuario = Env("QV_FTP_USER");
    s.Pass = Env("QV_FTP_PASS");

    std::vector<double> ours, theirs, ratios;
    std::printf("%d files of %d MB (%.0f MB) to vsftpd on loopback, %d rounds\n", count, mb,
                megabytes, rounds);
    for (int r = 0; r < rounds; ++r) {
        // Fresh folders every round, removed afterwards, so that both sides write new files.
        const QString a = QStringLiteral("bench_run_%1").arg(r);
        const QString b = QStringLiteral("bench_curl_%1").arg(r);
        for (const QString &d : {a, b}) {
            QDir().mkpath(home + '/' + d);
            QFile::setPermissions(home + '/' + d, QFileDevice::Permissions(0x7777));
        }
        s.Ruta = a + '/';
        double ta, tb;
        if (r % 2 == 0) {
            ta = UploadRun(s, files);
            tb = CurlRun(b, files);
        } else {
            tb = CurlRun(b, files);
            ta = UploadRun(s, files);
        }
        ours.push_back(megabytes / ta);
        theirs.push_back(megabytes / tb);
        ratios.push_back((megabytes / ta) / (megabytes / tb));
        std::printf("round %d: upload run %.1f MB/s (%.2f s), curl -T %.1f MB/s (%.2f s)\n", r + 1,
                    megabytes / ta, ta, megabytes / tb, tb);
        std::fflush(stdout);
        QDir(home + '/' + a).removeRecursively();
        QDir(home + '/' + b).removeRecursively();
    }
    std::printf(
        "median: upload run %.1f MB/s, curl -T %.1f MB/s, ratio %.3f (pairwise median %.3f)\n",
        Median(ours), Median(theirs), Median(ours) / Median(theirs), Median(ratios));
    return 0;
}
