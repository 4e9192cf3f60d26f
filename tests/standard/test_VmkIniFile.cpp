// Settings files: what survives a write, name matching, defaults, failures and atomic rewrites.
#include "VmkIniFile.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Checks TIniFile against real files in a temporary folder that is new for each test. Tests
// typically put raw bytes on disk, act through TIniFile and compare the raw bytes again, so line
// order, spacing and line ends count as well as the values read back. Files are compared while the
// TIniFile that wrote them is still alive, so a write has to be on disk when the call returns,
// with no separate flush.
class IniFileTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without its
    // folder.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString Path(const char *name = "conf.ini") const {
        return m_dir.filePath(QLatin1String(name));
    }
    // Opened without the Text flag, so line ends reach the disk exactly as given. The file is
    // closed when the helper returns, before any TIniFile looks at it.
    void WriteText(const QString &path, const QByteArray &text) const {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(text), text.size());
    }
    // A file that cannot be opened reads as empty, so comparing with a non-empty expectation fails
    // for a missing file too.
    QByteArray ReadText(const QString &path) const {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir m_dir;
};

// A file as an operator or an older version of the program may have left it: CRLF line ends,
// comments, blank lines, keys this program does not know, odd spacing and letter case.
const QByteArray kFixture = "; program settings\r\n"
                            "[CONFIG]\r\n"
                            "PASS=ABC\r\n"
                            "  Unknown  =  kept as is  \r\n"
                            "; the alert\r\n"
                            "MAIL=a@b.c;d@e.f\r\n"
                            "\r\n"
                            "; upload settings\r\n"
                            "[ftp]\r\n"
                            "Server = ftp.example.com\r\n"
                            "Ruta=/radio/\r\n"
                            "URL=http://host/x?a=b&c=\"d\"\r\n"
                            "Puerto=0x15\r\n"
                            "Activo=2\r\n"
                            "Falso=0\r\n"
                            "Texto=true\r\n"
                            "Mezcla=12abc\r\n"
                            "Grande=99999999999\r\n"
                            "Neg=-7\r\n"
                            "Hex=$1F\r\n"
                            "Real=1.5\r\n"
                            "Coma=1,5\r\n"
                            "Vacio=\r\n"
                            "no equals sign here\r\n"
                            "[ConfDecks]\r\n"
                            "Canal=1";

} // namespace

TEST_F(IniFileTest, ReadsValuesNamesAndDefaults) {
    WriteText(Path(), kFixture);
    const TIniFile ini(Path());
    EXPECT_EQ(ini.FileName(), Path());

    // The default "def" occurs nowhere in the fixture, which separates a key that is present but
    // empty (Vacio gives "") from a line that is no key at all (gives "def").
    struct StringCase {
        const char *section, *key, *expected;
    } strings[] = {
        {"CONFIG", "PASS", "ABC"},
        {"config", "pass", "ABC"},               // names match without regard to case
        {" CONFIG ", " Unknown ", "kept as is"}, // surrounding blanks trimmed
        {"CONFIG", "MAIL", "a@b.c;d@e.f"},
        {"FTP", "URL", "http://host/x?a=b&c=\"d\""}, // raw: first "=" splits, quotes kept
        {"Ftp", "server", "ftp.example.com"},
        {"FTP", "Vacio", ""},
        {"FTP", "no equals sign here", "def"},
        {"FTP", "PASS", "def"}, // keys belong to their own section
        {"NOSECTION", "PASS", "def"},
        {"ConfDecks", "Canal", "1"}, // last line without a line break
    };
    for (const StringCase &c : strings)
        EXPECT_EQ(
            ini.ReadString(QLatin1String(c.section), QLatin1String(c.key), QStringLiteral("def")),
            QString::fromUtf8(c.expected))
            << c.section << "/" << c.key;

    // 0x15 is 1 * 16 + 5 = 21 and $1F is 1 * 16 + 15 = 31. The default -1 comes back when the text
    // as a whole is not an integer that fits: 12abc is not read as 12, 1.5 is not cut to 1, and
    // 99999999999 exceeds the 32-bit limit of 2147483647.
    struct IntCase {
        const char *key;
        int expected;
    } ints[] = {{"Puerto", 21}, {"Activo", 2},  {"Neg", -7},    {"Hex", 31},
                {"Texto", -1},  {"Mezcla", -1}, {"Grande", -1}, {"Real", -1},
                {"Vacio", -1},  {"Falta", -1},  {"Server", -1}};
    for (const IntCase &c : ints)
        EXPECT_EQ(ini.ReadInteger(QStringLiteral("FTP"), QLatin1String(c.key), -1), c.expected)
            << c.key;

    // Any number other than zero counts as true. The default passed is the opposite of the
    // expected answer, so the stored value must have decided.
    EXPECT_TRUE(ini.ReadBool(QStringLiteral("FTP"), QStringLiteral("Activo"), false));
    EXPECT_FALSE(ini.ReadBool(QStringLiteral("FTP"), QStringLiteral("Falso"), true));
    EXPECT_TRUE(ini.ReadBool(QStringLiteral("FTP"), QStringLiteral("Texto"), true))
        << "\"true\" is not a number: the default";
    EXPECT_FALSE(ini.ReadBool(QStringLiteral("FTP"), QStringLiteral("Texto"), false));

    EXPECT_DOUBLE_EQ(ini.ReadFloat(QStringLiteral("FTP"), QStringLiteral("Real"), 9), 1.5);
    // Only a point separates decimals: "1,5" gives the default 9, neither 1.5 nor 1.
    EXPECT_DOUBLE_EQ(ini.ReadFloat(QStringLiteral("FTP"), QStringLiteral("Coma"), 9), 9);
    EXPECT_DOUBLE_EQ(ini.ReadFloat(QStringLiteral("FTP"), QStringLiteral("Server"), 9), 9);

    // Names come back in file order and in the spelling of the file, although lookups ignore case.
    EXPECT_EQ(ini.ReadSections(), QStringList({"CONFIG", "ftp", "ConfDecks"}));
    // Comment lines are left out and the blanks around "Unknown" are trimmed.
    EXPECT_EQ(ini.ReadSection(QStringLiteral("Config")), QStringList({"PASS", "Unknown", "MAIL"}));
    EXPECT_TRUE(ini.SectionExists(QStringLiteral("FTP")));
    EXPECT_FALSE(ini.SectionExists(QStringLiteral("FTP2")));
    // A key with an empty value still exists; PASS below does not, because it belongs to another
    // section.
    EXPECT_TRUE(ini.ValueExists(QStringLiteral("ftp"), QStringLiteral("VACIO")));
    EXPECT_FALSE(ini.ValueExists(QStringLiteral("ftp"), QStringLiteral("PASS")));
}

TEST_F(IniFileTest, MissingFileReadsAsEmptyAndIsNotCreated) {
    const TIniFile ini(Path());
    EXPECT_EQ(ini.ReadString(QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("d")),
              QStringLiteral("d"));
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("A"), QStringLiteral("B"), 25), 25);
    EXPECT_TRUE(ini.ReadSections().isEmpty());
    EXPECT_FALSE(ini.SectionExists(QStringLiteral("A")));
    // Removing something from a missing file neither throws nor leaves an empty file behind.
    TIniFile(Path()).EraseSection(QStringLiteral("A"));
    TIniFile(Path()).DeleteKey(QStringLiteral("A"), QStringLiteral("B"));
    EXPECT_FALSE(QFile::exists(Path()));
}

TEST_F(IniFileTest, WritesKeepEverythingElseInPlace) {
    WriteText(Path(), kFixture);
    TIniFile ini(Path());
    ini.WriteString(QStringLiteral("config"), QStringLiteral("pass"), QStringLiteral("XYZ"));
    ini.WriteString(QStringLiteral("CONFIG"), QStringLiteral("RUTA"), QStringLiteral("/rec"));
    ini.WriteInteger(QStringLiteral("FTP"), QStringLiteral("Puerto"), 2121);
    ini.WriteBool(QStringLiteral("FTP"), QStringLiteral("Activo"), false);
    ini.WriteBool(QStringLiteral("FTP"), QStringLiteral("Nuevo"), true);
    ini.WriteString(QStringLiteral("CONFIG05"), QStringLiteral("Estacion"),
                    QStringLiteral("XH111 Radio Ñ"));
    ini.WriteString(QStringLiteral("CONFIG05"), QStringLiteral("Ruta"), QStringLiteral(" d:\\ "));

    // Untouched lines keep their bytes, CR LF included; changed and new lines end with CR LF
    // like the file's own, the last line (which had none) gets one as a section follows it.
    const QByteArray expected = "; program settings\r\n"
                                "[CONFIG]\r\n"
                                "PASS=XYZ\r\n"
                                "  Unknown  =  kept as is  \r\n"
                                "; the alert\r\n"
                                "MAIL=a@b.c;d@e.f\r\n"
                                "RUTA=/rec\r\n"
                                "\r\n"
                                "; upload settings\r\n"
                                "[ftp]\r\n"
                                "Server = ftp.example.com\r\n"
                                "Ruta=/radio/\r\n"
                                "URL=http://host/x?a=b&c=\"d\"\r\n"
                                "Puerto=2121\r\n"
                                "Activo=0\r\n"
                                "Falso=0\r\n"
                                "Texto=true\r\n"
                                "Mezcla=12abc\r\n"
                                "Grande=99999999999\r\n"
                                "Neg=-7\r\n"
                                "Hex=$1F\r\n"
                                "Real=1.5\r\n"
                                "Coma=1,5\r\n"
                                "Vacio=\r\n"
                                "Nuevo=1\r\n"
                                "no equals sign here\r\n"
                                "[ConfDecks]\r\n"
                                "Canal=1\r\n"
                                "\r\n"
                                "[CONFIG05]\r\n"
                                "Estacion=XH111 Radio \xC3\x91\r\n"
                                "Ruta= d:\\ \r\n";
    EXPECT_EQ(ReadText(Path()), expected);
    EXPECT_EQ(ini.ReadString(QStringLiteral("CONFIG05"), QStringLiteral("Estacion"), QString()),
              QStringLiteral("XH111 Radio Ñ"));
    EXPECT_EQ(ini.ReadString(QStringLiteral("CONFIG05"), QStringLiteral("Ruta"), QString()),
              QStringLiteral("d:\\"));

    ini.DeleteKey(QStringLiteral("FTP"), QStringLiteral("mezcla"));
    ini.EraseSection(QStringLiteral("confdecks"));
    const QByteArray after = ReadText(Path());
    EXPECT_FALSE(after.contains("Mezcla"));
    EXPECT_FALSE(after.contains("ConfDecks"));
    EXPECT_FALSE(after.contains("Canal"));
    EXPECT_TRUE(after.contains("Grande=99999999999\r\nNeg=-7\r\n"));
    EXPECT_TRUE(after.contains("[CONFIG05]\r\nEstacion="));
}

TEST_F(IniFileTest, FirstWriteCreatesTheFileAndNumbersIgnoreTheLocale) {
    const QLocale saved;
    // This locale writes 1234567.25 as 1.234.567,25. The file must hold the plain form with a
    // point and no grouping, or it could not be read back under another locale.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    TIniFile ini(Path());
    ini.WriteString(QStringLiteral("FTP"), QStringLiteral("Server"), QStringLiteral("h"));
    ini.WriteInteger(QStringLiteral("FTP"), QStringLiteral("Puerto"), -1234567);
    // 0.1 has no exact binary form; the shortest text that reads back to the same number is
    // expected, not a long run of digits.
    ini.WriteFloat(QStringLiteral("FTP"), QStringLiteral("Real"), 0.1);
    ini.WriteFloat(QStringLiteral("FTP"), QStringLiteral("Big"), 1234567.25);
    EXPECT_EQ(ReadText(Path()),
              QByteArray("[FTP]\nServer=h\nPuerto=-1234567\nReal=0.1\nBig=1234567.25\n"));
    EXPECT_DOUBLE_EQ(ini.ReadFloat(QStringLiteral("FTP"), QStringLiteral("Real"), 0), 0.1);
    // The default locale is shared by the whole process, so it is put back for the tests that
    // follow.
    QLocale::setDefault(saved);
}

TEST_F(IniFileTest, WriteFailuresAreReported) {
    // A regular file where the settings folder should be.
    WriteText(Path("notafolder"), "x");
    TIniFile blocked(Path("notafolder") + QStringLiteral("/conf.ini"));
    // Written out instead of using EXPECT_THROW because the message is checked too: it must name
    // the file that could not be written.
    try {
        blocked.WriteString(QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("V"));
        FAIL() << "no exception";
    } catch (const EIniFileException &e) {
        EXPECT_NE(std::string(e.what()).find("notafolder/conf.ini"), std::string::npos) << e.what();
    }

    // A file that exists but cannot be read is never replaced: its settings would be lost.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("dir.ini")));
    // A folder under the settings file's name exists but cannot be opened as a file. The write
    // must throw here, unlike for a missing file, which is simply created.
    TIniFile directory(Path("dir.ini"));
    EXPECT_THROW(directory.WriteInteger(QStringLiteral("S"), QStringLiteral("K"), 1),
                 EIniFileException);
    EXPECT_TRUE(QFileInfo(Path("dir.ini")).isDir());
}

// Each refused text would be read back as something else: "A=B" as key A with value "B=v", "[X]"
// as a section header, ";c" as a comment, and a line break would split the value over two lines.
// An empty key and a blank section name leave nothing to look up.
TEST_F(IniFileTest, NamesAndValuesThatWouldBreakTheFileAreRefused) {
    WriteText(Path(), "[S]\nK=1\n");
    TIniFile ini(Path());
    const QString ok = QStringLiteral("v");
    EXPECT_THROW(ini.WriteString(QStringLiteral("S"), QStringLiteral("A=B"), ok),
                 EIniFileException);
    EXPECT_THROW(ini.WriteString(QStringLiteral("S"), QString(), ok), EIniFileException);
    EXPECT_THROW(ini.WriteString(QStringLiteral("S"), QStringLiteral("[X]"), ok),
                 EIniFileException);
    EXPECT_THROW(ini.WriteString(QStringLiteral("S"), QStringLiteral(";c"), ok), EIniFileException);
    EXPECT_THROW(ini.WriteString(QStringLiteral("A]B"), QStringLiteral("K"), ok),
                 EIniFileException);
    EXPECT_THROW(ini.WriteString(QStringLiteral(" "), QStringLiteral("K"), ok), EIniFileException);
    EXPECT_THROW(ini.WriteString(QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("a\nb")),
                 EIniFileException);
    EXPECT_THROW(ini.WriteString(QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("a\rb")),
                 EIniFileException);
    // A refused write leaves the file byte for byte as it was.
    EXPECT_EQ(ReadText(Path()), QByteArray("[S]\nK=1\n"));
}

TEST_F(IniFileTest, RewriteReplacesTheFileWhole) {
    const int kKeys = 200;
    {
        TIniFile ini(Path());
        for (int i = 0; i < kKeys; ++i)
            ini.WriteInteger(QStringLiteral("S"), QStringLiteral("K%1").arg(i), i);
    }
    // A reader that opened the file before a write keeps the old file: the new one is renamed
    // over it, never truncated and refilled in place.
    QFile before(Path());
    // Opened before the write but read only after it, so readAll shows whether the old contents
    // survived under the open handle.
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    TIniFile(Path()).WriteInteger(QStringLiteral("S"), QStringLiteral("K0"), 1000);
    EXPECT_TRUE(before.readAll().startsWith("[S]\nK0=0\n"));

    // Readers running beside a writer always see a complete file.
    std::atomic<bool> done{false};
    std::atomic<int> incomplete{0};
    std::thread reader([&] {
        const TIniFile ini(Path());
        while (!done) {
            // K199 is the last line of the file and the writer never touches it. A file caught
            // half written would lack it and give the default -1, which counts as incomplete.
            if (ini.ReadInteger(QStringLiteral("S"), QStringLiteral("K%1").arg(kKeys - 1), -1) !=
                kKeys - 1)
                ++incomplete;
        }
    });
    TIniFile writer(Path());
    for (int n = 0; n < 300; ++n)
        writer.WriteInteger(QStringLiteral("S"), QStringLiteral("K0"), n);
    // Must come before join, because the reader loops until it sees this flag.
    done = true;
    reader.join();
    EXPECT_EQ(incomplete, 0);
    // Hidden files are listed as well, since a temporary file may have a name that starts with a
    // dot.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"conf.ini"}))
        << "no temporary file is left behind";
}

TEST_F(IniFileTest, RewriteKeepsPermissionsAndLinks) {
    WriteText(Path(), "[S]\nK=1\n");
    const auto perms = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    ASSERT_TRUE(QFile::setPermissions(Path(), perms));
    ASSERT_TRUE(QFile::link(Path(), Path("link.ini")));

    // The write has to follow the link to conf.ini. Renaming a new file over link.ini itself would
    // turn the link into a regular file and leave conf.ini at K=1.
    TIniFile(Path("link.ini")).WriteInteger(QStringLiteral("S"), QStringLiteral("K"), 2);
    EXPECT_TRUE(QFileInfo(Path("link.ini")).isSymLink());
    EXPECT_EQ(ReadText(Path()), QByteArray("[S]\nK=2\n"));
    // In Qt's permission bits the four hex digits are owner, current user, group and other. The
    // mask 0x7077 leaves out the second one, which reports the rights of whoever runs the test and
    // was not set here; the rest must equal 0x6040.
    EXPECT_EQ(QFile::permissions(Path()) & 0x7077, perms & 0x7077); // owner, group, other
}
