// Version strings, the fixed date-time formats and their independence of the process locale.
#include "CEVersionInfo.h"
#include "vmkUtils.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <clocale>

namespace {

// Puts the process under a locale whose separators, digits and names differ from the
// program's, and restores it afterwards.
class OddLocale {
public:
    OddLocale() {
        // QLocale() with no arguments is the current default, so it has to be read before the next
        // line replaces it.
        m_saved = QLocale();
        QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
        ::setenv("LC_ALL", "de_DE.UTF-8", 1);
        std::setlocale(LC_ALL, "de_DE.UTF-8"); // may be missing here; the Qt default is enough
    }
    ~OddLocale() {
        QLocale::setDefault(m_saved);
        ::unsetenv("LC_ALL");
        std::setlocale(LC_ALL, "C");
    }

private:
    QLocale m_saved;
};

} // namespace

// A TCEVersionInfo describes the running program as soon as it is constructed, without a GetInfo
// call. Its product name keeps its mixed case, while GetProductName returns capitals.
TEST(VersionInfo, ProgramStringsComeFromTheBuild) {
    EXPECT_EQ(GetFileVersion(), QStringLiteral("5.2.6.18"));
    EXPECT_EQ(GetMajorVersion(), QStringLiteral("5"));
    EXPECT_EQ(GetProductName(), QStringLiteral("QUORVANE"));

    TCEVersionInfo own;
    EXPECT_EQ(own.ProductName, QStringLiteral("Quorvane"));
    EXPECT_EQ(own.CompanyName, QStringLiteral("Vormak"));
    EXPECT_EQ(own.FileVersion, QStringLiteral("5.2.6.18"));
    EXPECT_EQ(own.MinorVersion, QStringLiteral("2"));
    EXPECT_EQ(own.Release, QStringLiteral("6"));
    EXPECT_EQ(own.Build, QStringLiteral("18"));
    EXPECT_EQ(own.property("ProductVersion").toString(), QStringLiteral("5.2.6.18"));
}

TEST(VersionInfo, FileWithoutBlockGivesInfoNotAvailableEverywhere) {
    QTemporaryFile other;
    // QTemporaryFile has no file name until it has been opened.
    ASSERT_TRUE(other.open());
    TCEVersionInfo info;
    // The object starts out holding the program's own values, so finding the placeholder in every
    // property shows that GetInfo overwrote them and left nothing stale.
    info.GetInfo(other.fileName());
    for (const QString &value :
         {info.CompanyName, info.FileDescription, info.FileVersion, info.Internalname,
          info.LegalCopyright, info.LegalTradeMarks, info.OriginalFilename, info.ProductName,
          info.ProductVersion, info.Comments, info.MajorVersion, info.MinorVersion, info.Release,
          info.Build})
        EXPECT_EQ(value, QStringLiteral("<info not available>"));
    // Reading the program again refills every property.
    info.GetInfo(QCoreApplication::applicationFilePath());
    EXPECT_EQ(info.FileVersion, QStringLiteral("5.2.6.18"));
    EXPECT_EQ(info.Build, QStringLiteral("18"));
}

// The last part goes to build even when there are fewer than four, and the gaps open in the
// middle: "5.2.6" gives build 6 and an empty release. Anything beyond the fourth part stays in
// build, as in "4.5". Commas separate like dots, and text without a separator gives the
// placeholder four times.
TEST(VersionInfo, FileVersionSplitsIntoFourParts) {
    const QString na = QStringLiteral("<info not available>");
    struct Case {
        QString version, major, minor, release, build;
    } cases[] = {
        {"5.2.6.18", "5", "2", "6", "18"},
        {"5.2.6", "5", "2", "", "6"},
        {"5.2", "5", "", "", "2"},
        {"1.2.3.4.5", "1", "2", "3", "4.5"},
        {"5,2,6,18", "5", "2", "6", "18"},
        {"5", na, na, na, na},
        {"", na, na, na, na},
    };
    for (const Case &c : cases) {
        QString major, minor, release, build;
        SplitFileVersion(c.version, major, minor, release, build);
        EXPECT_EQ(major, c.major) << c.version.toStdString();
        EXPECT_EQ(minor, c.minor) << c.version.toStdString();
        EXPECT_EQ(release, c.release) << c.version.toStdString();
        EXPECT_EQ(build, c.build) << c.version.toStdString();
    }
}

TEST(Formats, PatternsGiveTheSameTextUnderAnyProcessLocale) {
    // Must live until the end of the test, since its destructor puts the Qt default locale back.
    OddLocale odd;
    // Thursday 5 March 2009, and an evening moment for the 12-hour forms.
    const QDateTime morning(QDate(2009, 3, 5), QTime(7, 8, 9, 10));
    const QDateTime evening(QDate(2009, 3, 5), QTime(19, 8, 9, 10));
    struct Case {
        const char *pattern;
        // A reference is enough even for the temporary in the last row: brace initialization of an
        // aggregate extends its life to that of the array. Giving Case a constructor would end
        // that and leave the reference dangling.
        const QDateTime &moment;
        QString expected;
    } cases[] = {
        {"yyyy/mm/dd - hh:nn:ss.zzz", morning, "2009/03/05 - 07:08:09.010"},
        {"yyyymmdd", morning, "20090305"},
        {"yyyymmdd_hhnnss", evening, "20090305_190809"},
        {"yyyymmddhhnnsszzz", morning, "20090305070809010"},
        {"yyyymmdd HH:nn:ss", evening, "20090305 19:08:09"},
        {"yyyy-mm-dd hh:nn:ss", morning, "2009-03-05 07:08:09"},
        {"dd/MM/yyyy", morning, "05/03/2009"},
        {"d/m/yy", morning, "5/3/09"},
        {"hh:mm", morning, "07:08"}, // m after h is minutes
        {"h:n:s.z", morning, "7:8:9.10"},
        {"dddd d 'de' mmmm", morning, QString::fromUtf8("jueves 5 de marzo")},
        {"ddd mmm", morning, QString::fromUtf8("jue mar")},
        {"hh:nn am/pm", evening, "07:08 pm"},
        {"hh:nn AM/PM", morning, "07:08 AM"},
        {"h a/p", evening, "7 p"},
        {"hh ampm", evening, "07 p.m."},
        {"\"yyyy\" yyyy", morning, "yyyy 2009"},
        {"ddddd t", evening, "05/03/2009 19:08"},
        {"", evening, "05/03/2009 19:08:09"},
        {"c", QDateTime(QDate(2009, 3, 5), QTime(0, 0)), "05/03/2009"},
    };
    // The hour turns to the 12-hour form only when the pattern has an am/pm mark, so 19:08 gives
    // "07:08 pm" but "190809" without one. A single z drops the padding (10 ms is "10", against
    // "010" for zzz), quoted text is copied as it stands, and "c" leaves the time out at midnight.
    for (const Case &c : cases)
        EXPECT_EQ(FormatDateTime(QString::fromUtf8(c.pattern), c.moment), c.expected) << c.pattern;

    EXPECT_EQ(DateTimeToStr(evening), QStringLiteral("05/03/2009 19:08:09"));
    EXPECT_EQ(DateToStr(QDate(2024, 3, 15)), QStringLiteral("15/03/2024"));
    EXPECT_EQ(TimeToStr(QTime(13, 46, 30)), QStringLiteral("13:46:30"));
    // A time alone, as the waveform control formats its cue caption.
    EXPECT_EQ(FormatDateTime(QStringLiteral("nn:ss.zzz"), QTime(0, 1, 23, 456), FormatoLocal()),
              QStringLiteral("01:23.456"));
}

// Seconds and milliseconds are optional and outer spaces are ignored. With an am/pm mark, 12 AM
// becomes hour 0, 12 pm stays 12 and 1 p.m. becomes 13.
TEST(Formats, StrToTimeReadsTheProgramTimeFormat) {
    OddLocale odd;
    struct Case {
        const char *text;
        QTime expected;
    } good[] = {
        {"13:45:00", QTime(13, 45, 0)},
        {"8:05", QTime(8, 5)},
        {"23:59:59.250", QTime(23, 59, 59, 250)},
        {" 07:00:01 ", QTime(7, 0, 1)},
        {"1:05 p.m.", QTime(13, 5)},
        {"12:00 AM", QTime(0, 0)},
        {"12:30 pm", QTime(12, 30)},
    };
    for (const Case &c : good)
        EXPECT_EQ(StrToTime(QString::fromUtf8(c.text)), c.expected) << c.text;
    // Rejected are out-of-range parts, a separator other than the colon, a trailing colon, a
    // fourth part, and an hour above 12 with a p.m. mark. An empty text also raises the exception
    // and does not count as midnight.
    for (const char *bad : {"", "25:00", "12:60", "13-45-00", "13:45:", "ab:cd", "13.45.00",
                            "13:45:00:00", "13 p.m."})
        EXPECT_THROW(StrToTime(QString::fromUtf8(bad)), EConvertError) << bad;
}

TEST(Formats, AssertionFailureText) {
    try {
        RaiseAssertion(QStringLiteral("Assertion failure"), QStringLiteral("VmkProgressFrm"), 72);
        // Reached only if RaiseAssertion returns; without it, a call that raised nothing would let
        // the test pass.
        FAIL() << "no exception";
    } catch (const EAssertionFailed &e) {
        // The file name and line number passed in are appended to the message in parentheses.
        // EXPECT_STREQ compares the characters, whereas EXPECT_EQ on two C strings would compare
        // their addresses.
        EXPECT_STREQ(e.what(), "Assertion failure (VmkProgressFrm, line 72)");
    }
}
