// The upload run against real FTP servers on loopback: vsftpd for the normal paths, a
// pyftpdlib server that fails on purpose for the faults. What is checked is what the station
// would see: the files on the server, byte for byte, the entries reported sent, the status
// line's error and the log.
#include "FtpClient.h"
#include "FtpQueue.h"
#include "VmkFileNames.h"
#include "ServiceSupport.h"
#include "UploadTestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace uploadtest;

namespace
{

class FtpUploadTest : public ::testing::Test
{
protected:
    // A recording of `station` with `size` bytes in the local folder; returns its path.
    QString Recording(const QString &name, qsizetype size, quint32 seed = 1)
    {
        const QString path = m_local.path() + QStringLiteral("/rec/") + name;
        EXPECT_TRUE(WriteAll(path, RandomBytes(size, seed)));
        return path;
    }

    QTemporaryDir m_local;
    LogCapture m_log;
};

} // namespace

TEST(FtpNames, FolderIsBaseFolderAndStationPart)
{
    struct Case {
        const char *ruta;
        const char *path;
        const char *nombre;
        const char *dir;
    };
    const Case cases[] = {
        {"/recs/", "/r/XEW/2024 05/XEW_20240513_140000.mp3", "XEW_20240513_140000.mp3",
         "/recs/XEW"},
        {"recs/", "/r/XE_W/XE_W_20240513_140000.mp3", "XE_W_20240513_140000.mp3", "recs/XE"},
        {"recs/", "/r/suelto.mp3", "suelto.mp3", "recs/"},
        {"", "/r/XEW_20240513.m4a", "XEW_20240513.m4a", "XEW"},
        {"/base", "XEB 970_1.mp3", "XEB 970_1.mp3", "/baseXEB 970"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(NombreArchivoFTP(c.path), c.nombre);
        EXPECT_EQ(DirectorioFTP(c.ruta, c.path), c.dir);
    }
}

TEST_F(FtpUploadTest, SendsEveryFileIntoItsStationFolder)
{
    Server srv = Vsftpd("stations");
    if (!srv.ok)
        QV_SKIP_WITHOUT("vsftpd", srv.why.toStdString());
    // A relative base folder, resolved from the login folder for every file; station "XEB 970"
    // already has an empty folder, which must count as existing.
    const QString base = srv.home + QLatin1Char('/') + srv.folder;
    ASSERT_TRUE(MakeServerDir(base + QStringLiteral("/XEB 970")));
    srv.settings.Ruta = srv.folder + QLatin1Char('/');
    const QStringList items = {
        Recording("XEW_20240513_140000.mp3", 300000, 1),
        Recording("XEB 970_20240513_140000.mp3", 1000, 2),
        Recording("XEW_20240513_150000.mp3", 0, 3),
        Recording("suelto.m4a", 5000, 4),
    };
    TFtpUploader up;
    const RunResult r = RunUpload(up, srv.settings, items);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.failed.isEmpty()) << r.failed.join('\n').toStdString();
    EXPECT_EQ(r.sent, items);
    EXPECT_FALSE(up.Running());

    const QString remote[] = {"XEW/XEW_20240513_140000.mp3", "XEB 970/XEB 970_20240513_140000.mp3",
                              "XEW/XEW_20240513_150000.mp3", "suelto.m4a"};
    for (int i = 0; i < 4; ++i) {
        const QString path = base + QLatin1Char('/') + remote[i];
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
        EXPECT_EQ(ReadAll(path), ReadAll(items[i])) << path.toStdString();
    }
    const QString log = m_log.Text();
    EXPECT_TRUE(log.contains(": FTP - Conectado a " + srv.settings.Usuario + "@127.0.0.1\r\n"));
    EXPECT_EQ(log.count("FTP - Directorio creado: "), 1) << log.toStdString();
    EXPECT_TRUE(log.contains("FTP - Directorio creado: " + srv.folder + "/XEW\r\n"));
    EXPECT_TRUE(log.contains("FTP - Archivo enviado: " + items[1] + " -> " + srv.folder +
                             "/XEB 970/XEB 970_20240513_140000.mp3\r\n"));
    EXPECT_TRUE(log.contains("FTP - Status: ")) << log.toStdString();
    EXPECT_FALSE(log.contains(srv.settings.Pass)) << "the password never reaches the log";
}

// What vsftpd sees of a send: the file under its temporary name, its size asked, then the
// rename, which replaces the earlier copy in one step (no DELE before it).
TEST_F(FtpUploadTest, FileGoesUnderATemporaryNameAndItsRenameReplacesAnEarlierCopy)
{
    Server srv = Vsftpd("replace");
    if (!srv.ok)
        QV_SKIP_WITHOUT("vsftpd", srv.why.toStdString());
    srv.settings.Ruta = srv.home + QLatin1Char('/') + srv.folder + QLatin1Char('/'); // absolute
    const QString remote = srv.home + "/" + srv.folder + "/XEW/XEW_1.mp3";
    ASSERT_TRUE(MakeServerDir(QFileInfo(remote).path()));
    ASSERT_TRUE(WriteAll(remote, QByteArray(900000, 'x')));
    const QString local = Recording("XEW_1.mp3", 4000, 9);

    TFtpUploader up;
    const RunResult r = RunUpload(up, srv.settings, {local});
    EXPECT_EQ(r.sent, QStringList{local});
    EXPECT_EQ(ReadAll(remote), ReadAll(local));
    EXPECT_EQ(QDir(QFileInfo(remote).path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{"XEW_1.mp3"});
    const QString log = m_log.Text();
    const qsizetype reemplazado =
        log.indexOf("FTP - Archivo remoto reemplazado: " + srv.settings.Ruta + "XEW/XEW_1.mp3");
    const qsizetype enviado = log.indexOf("FTP - Archivo enviado: " + local);
    EXPECT_GE(reemplazado, 0) << log.toStdString();
    EXPECT_GT(enviado, reemplazado);
    EXPECT_FALSE(log.contains("FTP - Archivo remoto borrado: "));

    const QString dir = QFileInfo(remote).path() + QLatin1Char('/');
    EXPECT_EQ(ServerCommands(dir).mid(1),
              QStringList({"SIZE " + dir + "XEW_1.mp3", "STOR .XEW_1.mp3.subiendo",
                           "SIZE " + dir + ".XEW_1.mp3.subiendo",
                           "RNFR " + dir + ".XEW_1.mp3.subiendo", "RNTO " + dir + "XEW_1.mp3"}))
        << "after the CWD into the folder";
}

// While a file is on its way, a client reading the station's folder sees the earlier copy
// whole under the recording's name, never part of the new one.
TEST_F(FtpUploadTest, AFileInFlightIsNeverSeenUnderItsName)
{
    Server srv = FaultServer("inflight", "lento"); // takes uploads at 1 MB/s
    if (!srv.ok)
        QV_SKIP_WITHOUT("ftp-fault", srv.why.toStdString());
    srv.settings.Ruta = srv.folder + QLatin1Char('/');
    const QString dir = srv.home + "/" + srv.folder + "/XEW/";
    const QString remote = dir + "XEW_1.mp3";
    const QString temporal = dir + NombreTemporalFTP("XEW_1.mp3");
    ASSERT_TRUE(MakeServerDir(dir));
    const QByteArray earlier = RandomBytes(500000, 7);
    ASSERT_TRUE(WriteAll(remote, earlier));
    const QString local = Recording("XEW_1.mp3", 3 << 20, 8);

    QByteArray seen;
    qint64 partial = -1;
    TFtpUploader up;
    const RunResult r = RunUpload(up, srv.settings, {local}, 30000, [&] {
        WaitFor([&] { return QFileInfo(temporal).size() > 0; }, 5000);
        partial = QFileInfo(temporal).size();
        seen = ReadAll(remote);
    });
    EXPECT_EQ(r.sent, QStringList{local});
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, qint64(3 << 20));
    EXPECT_EQ(seen, earlier) << "the earlier copy stays whole until the new one replaces it";
    EXPECT_EQ(ReadAll(remote), ReadAll(local));
    EXPECT_FALSE(QFileInfo::exists(temporal));
}

// Servers that refuse to rename over an existing file (as some do) get the earlier copy
// deleted first.
TEST_F(FtpUploadTest, AServerThatWillNotRenameOverAFileHasTheOldCopyDeletedFirst)
{
    Server srv = FaultServer("norename", "norename");
    if (!srv.ok)
        QV_SKIP_WITHOUT("ftp-fault", srv.why.toStdString());
    srv.settings.Ruta = srv.folder + QLatin1Char('/');
    const QString dir = srv.home + "/" + srv.folder + "/XEW/";
    ASSERT_TRUE(MakeServerDir(dir));
    ASSERT_TRUE(WriteAll(dir + "XEW_1.mp3", QByteArray(9000, 'x')));
    const QStringList items = {Recording("XEW_1.mp3", 4000, 3), Recording("XEW_2.mp3", 500, 4)};

    TFtpUploader up;
    const RunResult r = RunUpload(up, srv.settings, items);
    EXPECT_EQ(r.sent, items);
    EXPECT_TRUE(r.failed.isEmpty()) << r.failed.join('\n').toStdString();
    EXPECT_EQ(ReadAll(dir + "XEW_1.mp3"), ReadAll(items[0]));
    EXPECT_EQ(ReadAll(dir + "XEW_2.mp3"), ReadAll(items[1]));
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden),
              QStringList({"XEW_1.mp3", "XEW_2.mp3"}));
    const QString log = m_log.Text();
    EXPECT_EQ(log.count("FTP - Archivo remoto borrado: "), 1) << log.toStdString();
    EXPECT_GT(log.indexOf("FTP - Archivo enviado: " + items[0]),
              log.indexOf("FTP - Archivo remoto borrado: " + srv.folder + "/XEW/XEW_1.mp3"));
}

// A queued path is the bytes of the file's name, also when they are not UTF-8 (a recording
// made under another encoding): the file is sent, under a name of the same bytes.
TEST_F(FtpUploadTest, APathThatIsNotUtf8IsSentUnderTheSameBytes)
{
    Server srv = Vsftpd("bytes");
    if (!srv.ok)
        QV_SKIP_WITHOUT("vsftpd", srv.why.toStdString());
    srv.settings.Ruta = srv.folder + QLatin1Char('/');
    const QByteArray name = "XEW_Ca\xF1on_20240513_140000.mp3"; // Latin-1 "ñ"
    const QByteArray localBytes = QFile::encodeName(m_local.path()) + "/" + name;
    const QByteArray data = RandomBytes(20000, 11);
    ASSERT_TRUE(WriteBytesAt(localBytes, data));
    const QString path = TFtpQueue::ParseLines(localBytes + "\r\n").value(0);
    ASSERT_EQ(NombreABytes(path), localBytes);

    TFtpUploader up;
    const RunResult r = RunUpload(up, srv.settings, {path});
    EXPECT_TRUE(r.dropped.isEmpty()) << "the file is there, under its own bytes";
    EXPECT_EQ(r.sent, QStringList{path});
    const QByteArray remote = QFile::encodeName(srv.home + "/" + srv.folder + "/XEW/") + name;
    EXPECT_EQ(ReadBytesAt(remote), data);
}

TEST_F(FtpUploadTest, MissingLocalFileIsDroppedAndTheServerLeftAlone)
{
    Server srv = Vsftpd("missing");
    if (!srv.ok)
        QV_SKIP_WITHOUT("vsftpd", srv.why.toStdString());
    srv.settings.Ruta = srv.folder + QLatin1Char('/');
    const QString kept = srv.home + "/" + srv.folder + "/XEW/XEW_gone.mp3";
    ASSERT_TRUE(MakeServerDir(QFileInfo(kept).path()));
    ASSERT_TRUE(WriteAll(kept, "an earlier, complete upload"));
    const QString gone = m_local.path() + "/rec/XEW_gone.mp3";
    const QString there = Recording("XEW_there.mp3", 2000);

    TFtpUploader up;
    const RunResult r = RunUpload(up, srv.settings, {gone, there});
    EXPECT_EQ(r.dropped, QStringList{gone});
    EXPECT_EQ(r.sent, QStringList{there});
    EXPECT_EQ(ReadAll(kept), QByteArray("an earlier, complete upload"));
    EXPECT_TRUE(
        m_log.Text().contains("FTP - Archivo local no encontrado, se quita de la cola: " + gone));
}

// Each fault strikes the first try of a file; the run must end on it with the file kept, and
// the next run must put the whole file on the server.
TEST_F(FtpUploadTest, FailedSendKeepsTheFileAndTheNextRunSendsItWhole)
{
    struct Case {
        const char *user;
        const char *reply; // expected in the status line's error
    };
    const Case cases[] = {
        {"stor550", "550"},
        {"drop", ""},
        {"full", ""}, // a 426, or a reset when the server closes on unread data
        {"slow", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        Server srv = FaultServer("fault", c.user);
        if (!srv.ok)
            QV_SKIP_WITHOUT("ftp-fault", srv.why.toStdString());
        srv.settings.Ruta = srv.folder + QLatin1Char('/');
        srv.settings.StallTimeoutMs = 2000;
        srv.settings.ResponseTimeoutMs = 2000;
        const QString local = Recording(QStringLiteral("XEW_%1.mp3").arg(c.user), 700000, 5);
        const QString remote = srv.home + "/" + srv.folder + "/XEW/" + QFileInfo(local).fileName();

        TFtpUploader up;
        const RunResult first = RunUpload(up, srv.settings, {local}, 20000);
        ASSERT_TRUE(first.finished) << "a fault must end the run";
        EXPECT_LT(first.elapsedMs, 10000);
        EXPECT_TRUE(first.sent.isEmpty());
        ASSERT_EQ(first.failed.size(), 1);
        EXPECT_TRUE(first.failed[0].contains(c.reply)) << first.failed[0].toStdString();
        // Nothing under the recording's name: what the cut run left is its temporary.
        EXPECT_FALSE(QFileInfo::exists(remote));
        EXPECT_TRUE(m_log.Text().contains("FTP - Error al mandar archivo " + local + ": EFtp"));

        const RunResult second = RunUpload(up, srv.settings, {local}, 20000);
        EXPECT_EQ(second.sent, QStringList{local});
        EXPECT_EQ(ReadAll(remote), ReadAll(local));
        EXPECT_EQ(QDir(QFileInfo(remote).path()).entryList(QDir::Files | QDir::Hidden),
                  QStringList{QFileInfo(local).fileName()})
            << "the temporary the cut run left is gone";
    }
}

TEST_F(FtpUploadTest, ConnectionFailuresEndTheRunInTime)
{
    struct Case {
        const char *name;
        QString host;
        QString port;
        QString user;
        QString pass;
    };
    const QString fault = Env("QV_FTPFAULT_PORT");
    const QString mute = Env("QV_FTPMUTE_PORT");
    if (fault.isEmpty() || mute.isEmpty())
        QV_SKIP_WITHOUT("ftp-fault", "the fault FTP server is not running");
    const Case cases[] = {
        {"wrong password", "127.0.0.1", fault, "normal", "mala"},
        {"server that never answers", "127.0.0.1", mute, "normal", "clave"},
        {"nothing listening", "127.0.0.1", "1", "normal", "clave"},
        {"no host", "", fault, "normal", "clave"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TFtpUploadSettings s;
        s.Server = c.host;
        s.Puerto = c.port.toInt();
        s.Usuario = c.user;
        s.Pass = c.pass;
        s.ResponseTimeoutMs = 2000;
        s.ConnectTimeoutMs = 2000;
        TFtpUploader up;
        const RunResult r = RunUpload(up, s, {Recording("XEW_1.mp3", 10)}, 15000);
        ASSERT_TRUE(r.finished);
        EXPECT_LT(r.elapsedMs, 8000);
        EXPECT_TRUE(r.sent.isEmpty());
        EXPECT_EQ(r.failed.size(), 1);
    }
    EXPECT_EQ(m_log.Text().count("FTP - Error al conectarse: EFtp"), 4)
        << m_log.Text().toStdString();
}

// While a long upload goes on: a second start does nothing, progress keeps coming, and the
// queue's changes reach the run without making it report an entry that is no longer queued.
TEST_F(FtpUploadTest, RunKeepsToItsOwnEntriesWhileTheQueueChanges)
{
    Server srv = FaultServer("changes", "lento"); // takes uploads at 1 MB/s
    if (!srv.ok)
        QV_SKIP_WITHOUT("ftp-fault", srv.why.toStdString());
    srv.settings.Ruta = srv.folder + QLatin1Char('/');
    const QString big = Recording("XEW_big.mp3", 6 << 20, 1);
    const QString cleared = Recording("XEW_cleared.mp3", 100, 2);
    const QString added = Recording("XEW_added.mp3", 100, 3);

    TFtpUploader up;
    quint64 genBefore = up.Generation();
    bool secondStart = true;
    const RunResult r = RunUpload(up, srv.settings, {big, cleared}, 60000, [&] {
        secondStart = up.Start(srv.settings, {added});
        up.Clear();
        up.Append(added);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(secondStart) << "one run at a time";
    EXPECT_NE(up.Generation(), genBefore);
    // The big file was in flight when the queue was cleared: it is still sent (and reported,
    // with the old generation), the cleared entry is not, the one added afterwards is.
    EXPECT_EQ(r.sent, QStringList({big, added}));
    const QString dir = srv.home + "/" + srv.folder + "/XEW/";
    EXPECT_FALSE(QFileInfo::exists(dir + "XEW_cleared.mp3"));
    EXPECT_EQ(ReadAll(dir + "XEW_big.mp3"), ReadAll(big));

    // Progress of the big file: its size first, then, while bytes are still going out, a
    // report at least every quarter second with the count rising; the last report is the size.
    // (The last bytes handed to the system can wait in its socket buffers while the server
    // drains them: the interval up to the final report is left out.)
    ASSERT_FALSE(r.works.empty());
    const RunResult::Work &w = r.works.front();
    EXPECT_EQ(w.expected, qint64(6 << 20));
    EXPECT_EQ(w.last, qint64(6 << 20));
    qint64 longest = 0;
    int rises = 0;
    for (size_t i = 1; i + 1 < w.atMs.size(); ++i) {
        longest = std::max(longest, w.atMs[i] - w.atMs[i - 1]);
        rises += w.counts[i] > w.counts[i - 1];
    }
    EXPECT_LE(longest, 250);
    EXPECT_GE(rises, 8);
}

TEST_F(FtpUploadTest, CancelEndsAStalledRunAtOnce)
{
    const QString mute = Env("QV_FTPMUTE_PORT");
    if (mute.isEmpty())
        QV_SKIP_WITHOUT("ftp-fault", "the fault FTP server is not running");
    TFtpUploadSettings s;
    s.Server = "127.0.0.1";
    s.Puerto = mute.toInt();
    TFtpUploader up;
    QTimer::singleShot(300, [&] { up.Cancel(); });
    const RunResult r = RunUpload(up, s, {Recording("XEW_1.mp3", 10)}, 20000);
    ASSERT_TRUE(r.finished);
    EXPECT_LT(r.elapsedMs, 3000);
    EXPECT_TRUE(r.sent.isEmpty());
}
