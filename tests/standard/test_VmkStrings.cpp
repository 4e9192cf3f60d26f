// The string helpers: SQL escaping and quoting, message formatting, numbers inside texts,
// capitalisation, character classes, word extraction and the name tables.
#include "VmkStrings.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Line end that the message helpers write, whatever kind of line break the input used.
const QString kCrLf = QStringLiteral("\r\n");

TEST(VmkStringsTest, AsciiCaseChangesLeaveOtherLettersAlone)
{
    // Only a-z and A-Z change. The ñ and the accented vowels keep their case, so "mañana" becomes
    // "MAñANA".
    EXPECT_EQ(AsciiUpperCase(QStringLiteral("mañana ÁÉ é z09")),
              QStringLiteral("MAñANA ÁÉ é Z09"));
    EXPECT_EQ(AsciiLowerCase(QStringLiteral("MAÑANA Éé AZ")), QStringLiteral("maÑana Éé az"));
    // Control characters such as \x01 are cut from the ends like blanks, while the blank between a
    // and b stays.
    EXPECT_EQ(TrimBlanks(QStringLiteral("\t\r\n  a b \x01 ")), QStringLiteral("a b"));
}

TEST(VmkStringsTest, ParenthesesBalancedCountsOnly)
{
    EXPECT_TRUE(ParenthesesBalanced(QString()));
    // Only the totals are compared, one of each here, so the wrong order still passes.
    EXPECT_TRUE(ParenthesesBalanced(QStringLiteral(")(")));
    EXPECT_TRUE(ParenthesesBalanced(QStringLiteral("f(a, (b))")));
    EXPECT_FALSE(ParenthesesBalanced(QStringLiteral("(")));
    EXPECT_FALSE(ParenthesesBalanced(QStringLiteral("a)")));
}

TEST(VmkStringsTest, MySQLEscapeEscapesEverySpecialCharacter)
{
    // A quote is doubled, while the other special characters get a backslash. With forLike set, %
    // and _ are escaped as well. The text with the NUL passes its length of 11 explicitly, because
    // reading up to the terminator would stop after the x.
    const struct {
        QString in;
        bool forLike;
        QString out;
    } cases[] = {
        {QStringLiteral("plain"), false, QStringLiteral("plain")},
        {QStringLiteral("a\\b"), false, QStringLiteral("a\\\\b")},
        // Everything after an embedded NUL is escaped too.
        {QString::fromUtf16(u"x\0y\"z\b\t\n\r\x1A'", 11), false,
         QStringLiteral("x\\0y\\\"z\\b\\t\\n\\r\\Z''")},
        // A backslash before a quote cannot pair up with it: both are escaped on their own.
        {QStringLiteral("\\'"), false, QStringLiteral("\\\\''")},
        {QStringLiteral("50%_off"), false, QStringLiteral("50%_off")},
        {QStringLiteral("50%_off\\"), true, QStringLiteral("50\\%\\_off\\\\")},
        {QStringLiteral("ñandú"), false, QStringLiteral("ñandú")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MySQLEscape(c.in, c.forLike), c.out) << c.in.toStdString();
}

// Whatever the input, the quoted literal holds no quote that could end it early: inside it,
// quotes come in pairs and every backslash is followed by the character it escapes.
bool IsClosedLiteral(const QString &quoted)
{
    // The size check comes first because front() and back() need a non-empty string, and because a
    // lone quote would otherwise count as both the opening and the closing one.
    if (quoted.size() < 2 || quoted.front() != u'\'' || quoted.back() != u'\'')
        return false;
    // Runs over the inside only. The closing quote is the last character, so quoted[i + 1] stays
    // within the string.
    for (qsizetype i = 1; i < quoted.size() - 1; ++i) {
        if (quoted[i] == u'\\' || (quoted[i] == u'\'' && quoted[i + 1] == u'\'')) {
            // The pair would swallow the closing quote, which leaves the literal open. In '\' the
            // backslash is at 1 and its partner at 2 is the final quote.
            if (i + 1 >= quoted.size() - 1)
                return false;
            // Skips the second half of the pair so that it is not taken for the start of another.
            // In 'a''b' the quotes at 2 and 3 are consumed together and the scan goes on at b.
            ++i;
        } else if (quoted[i] == u'\'') {
            return false;
        }
    }
    return true;
}

TEST(VmkStringsTest, MySQLQuotedStrQuotesAndCuts)
{
    // The limit leaves out the outer quotes, and 0 means no limit. A cut keeps maxLen - 2
    // characters of the escaped text and adds two dots: with 6, "abcd" and "..". For ab'cdefgh and
    // 5 the first three escaped characters are ab and half of a doubled quote, so only ab remains.
    // A limit of 1 still gives both dots.
    const struct {
        QString in;
        int maxLen;
        QString out;
    } cases[] = {
        {QStringLiteral("abcdefghij"), 6, QStringLiteral("'abcd..'")},
        {QStringLiteral("abcdefghij"), 0, QStringLiteral("'abcdefghij'")},
        {QStringLiteral("abcdefghij"), 10, QStringLiteral("'abcdefghij'")},
        {QStringLiteral("abcdefghij"), 2, QStringLiteral("'..'")},
        {QStringLiteral("abcdefghij"), 1, QStringLiteral("'..'")},
        // Short enough before escaping: never cut, even though it grows past MaxLen.
        {QStringLiteral("a'b'c"), 5, QStringLiteral("'a''b''c'")},
        {QString(), 3, QStringLiteral("''")},
        // A cut never splits an escape: the half-escaped character is left out.
        {QStringLiteral("ab'cdefgh"), 5, QStringLiteral("'ab..'")},
        {QStringLiteral("a\\cdefgh"), 4, QStringLiteral("'a..'")},
        {QStringLiteral("a\\cdefgh"), 5, QStringLiteral("'a\\\\..'")},
    };
    for (const auto &c : cases) {
        const QString quoted = MySQLQuotedStr(c.in, c.maxLen);
        EXPECT_EQ(quoted, c.out) << c.in.toStdString() << " / " << c.maxLen;
        EXPECT_TRUE(IsClosedLiteral(quoted)) << quoted.toStdString();
    }
    // Hostile texts, cut at every length, stay one closed literal.
    const QString hostile = QStringLiteral("x\\' OR 1=1; -- \\\\'' \"");
    // Starts with no limit, passes through every cut position and ends beyond the length of the
    // text, where nothing is cut.
    for (int maxLen = 0; maxLen <= hostile.size() + 2; ++maxLen)
        EXPECT_TRUE(IsClosedLiteral(MySQLQuotedStr(hostile, maxLen))) << maxLen;
}

TEST(VmkStringsTest, MySQLDateTimeIsLocaleFree)
{
    // Milliseconds are dropped, not rounded: 4.999 seconds stay 04.
    EXPECT_EQ(MySQLDateTime(QDateTime(QDate(2024, 3, 7), QTime(9, 5, 4, 999))),
              QStringLiteral("'2024-03-07 09:05:04'"));
    EXPECT_EQ(MySQLDateTime(QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59))),
              QStringLiteral("'1999-12-31 23:59:59'"));
    // A null date has no literal; it raises an exception instead of producing text for a
    // statement.
    EXPECT_THROW(MySQLDateTime(QDateTime()), std::invalid_argument);
}

TEST(VmkStringsTest, FormatMessageItemMakesBulletedSentences)
{
    // Text is trimmed and lower-cased, then gets a capital, a bullet and a period, unless it
    // already ends in a period or colon. Later lines are indented by two blanks instead of a
    // bullet. A leading "- " or indentation marks a line as formatted, so its case is kept and
    // only a missing period is added. With force set the marker is treated as plain text, which
    // gives the second bullet. Blank input yields an empty string.
    const struct {
        QString in;
        bool force;
        QString out;
    } cases[] = {
        {QStringLiteral("falta el nombre"), false, QStringLiteral("- Falta el nombre.\r\n")},
        {QStringLiteral("  ERROR en SQL  "), false, QStringLiteral("- Error en sql.\r\n")},
        {QStringLiteral("revise lo siguiente:"), false,
         QStringLiteral("- Revise lo siguiente:\r\n")},
        {QStringLiteral("ya tiene punto."), false, QStringLiteral("- Ya tiene punto.\r\n")},
        // A line ending in a period and a blank: the blank is cut, then a period is added.
        {QStringLiteral("punto. \nsegunda. "), false,
         QStringLiteral("- Punto..\r\n  Segunda.\r\n")},
        {QStringLiteral("- YA formateado"), false, QStringLiteral("- YA formateado.\r\n")},
        {QStringLiteral("- YA formateado."), true, QStringLiteral("- - ya formateado..\r\n")},
        {QStringLiteral("primera\r\nSEGUNDA\rtercera\n\n  ya sangrada"), false,
         QStringLiteral("- Primera.\r\n  Segunda.\r\n  Tercera.\r\n\r\n  ya sangrada.\r\n")},
        {QStringLiteral("  \r\n "), false, QString()},
        {QString(), true, QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FormatMessageItem(c.in, c.force), c.out) << c.in.toStdString();
}

TEST(VmkStringsTest, JoinMessageLinesSeparatesItemsByAnEmptyLine)
{
    EXPECT_EQ(JoinMessageLines({QStringLiteral("falta el nombre")}),
              QStringLiteral("- Falta el nombre.") + kCrLf);
    // A formatted item already ends in one line break, so a second one makes the empty line
    // between items. The prefix \* is removed and its item is passed through with no bullet,
    // capital, period or final line break.
    EXPECT_EQ(JoinMessageLines({QStringLiteral("falta el nombre"), QStringLiteral("falta la ruta"),
                                QStringLiteral("\\*tal cual, sin punto")}),
              QStringLiteral("- Falta el nombre.") + kCrLf + kCrLf +
                  QStringLiteral("- Falta la ruta.") + kCrLf + kCrLf +
                  QStringLiteral("tal cual, sin punto"));
    EXPECT_EQ(JoinMessageLines({}), QString());
}

TEST(VmkStringsTest, NumbersInsideTexts)
{
    EXPECT_TRUE(HasDigit(QStringLiteral("abc1")));
    EXPECT_FALSE(HasDigit(QStringLiteral("abc")));

    // The last run of digits is the number, so 12 stays in the prefix of "xy12zz34uu". Outer
    // blanks are dropped, and without digits all three parts come back empty.
    const struct {
        QString in, prefix, number, suffix;
    } splits[] = {
        {QStringLiteral("xy12zz34uu"), QStringLiteral("xy12zz"), QStringLiteral("34"),
         QStringLiteral("uu")},
        {QStringLiteral("  007 "), QString(), QStringLiteral("007"), QString()},
        {QStringLiteral("sin cifras"), QString(), QString(), QString()},
    };
    for (const auto &c : splits) {
        // Filled beforehand so that a part which SplitNumber leaves untouched shows up as "old",
        // above all when there are no digits.
        QString prefix = QStringLiteral("old"), number = prefix, suffix = prefix;
        SplitNumber(c.in, prefix, number, suffix);
        EXPECT_EQ(prefix, c.prefix) << c.in.toStdString();
        EXPECT_EQ(number, c.number) << c.in.toStdString();
        EXPECT_EQ(suffix, c.suffix) << c.in.toStdString();
    }

    // The result is padded with zeros to the old width: 009 + 1 gives 010, while 99 + 1 simply
    // grows to 100. A text without digits is only trimmed.
    const struct {
        QString in;
        int delta;
        QString out;
    } increments[] = {
        {QStringLiteral("file009"), 1, QStringLiteral("file010")},
        {QStringLiteral("item99"), 1, QStringLiteral("item100")},
        {QStringLiteral("  abc  "), 1, QStringLiteral("abc")},
        {QStringLiteral(" v1.2.9-rc "), 1, QStringLiteral("v1.2.10-rc")},
        {QStringLiteral("f010"), -3, QStringLiteral("f007")},
        {QStringLiteral("f003"), -8, QStringLiteral("f0-5")}, // zeros go before the sign
        {QStringLiteral("n2147483647"), 1, QStringLiteral("n2147483648")},
    };
    for (const auto &c : increments)
        EXPECT_EQ(IncrementNumberInStr(c.in, c.delta), c.out) << c.in.toStdString();
    // The number read must fit a signed 32-bit integer, although the result may exceed it:
    // 2147483647 + 1 is accepted above, but 2147483648 as input is refused.
    EXPECT_THROW(IncrementNumberInStr(QStringLiteral("n2147483648"), 1), std::invalid_argument);

    // At least one character is needed and each must be a digit, so a sign or a trailing blank is
    // enough to fail.
    EXPECT_FALSE(IsNumber(QString()));
    EXPECT_FALSE(IsNumber(QStringLiteral("-1")));
    EXPECT_FALSE(IsNumber(QStringLiteral("1 ")));
    EXPECT_TRUE(IsNumber(QStringLiteral("007")));
}

TEST(VmkStringsTest, CapitalizeText)
{
    // lowerAll lowers the text before capitals are set, and eachWord also raises letters after a
    // blank, an opening parenthesis, a comma or a period. Both steps touch ASCII letters only: in
    // "ñu ÑU" the first ñ cannot be raised and the Ñ was never lowered, which gives "ñu Ñu".
    const struct {
        QString in;
        bool lowerAll, eachWord;
        QString out;
    } cases[] = {
        {QStringLiteral("JUAN PEREZ"), true, true, QStringLiteral("Juan Perez")},
        {QStringLiteral("mañana"), false, false, QStringLiteral("Mañana")},
        {QStringLiteral("ñu ÑU"), true, false, QStringLiteral("ñu Ñu")},
        {QStringLiteral("radio (am),fm.uno"), false, true, QStringLiteral("Radio (Am),Fm.Uno")},
        {QStringLiteral("DE la"), false, false, QStringLiteral("DE la")},
        {QString(), true, true, QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CapitalizeText(c.in, c.lowerAll, c.eachWord), c.out) << c.in.toStdString();
}

TEST(VmkStringsTest, PhoneticClassesAndWords)
{
    // The position in this array is the expected class: 0 to 12 are letter groups and 13 holds the
    // separators.
    const QString groups[] = {
        QStringLiteral("ei"), QStringLiteral("aou"), QStringLiteral("l"), QStringLiteral("bfpv"),
        QStringLiteral("c"),  QStringLiteral("kq"),  QStringLiteral("dt"), QStringLiteral("gjw"),
        QStringLiteral("r"),  QStringLiteral("mnñ"), QStringLiteral("sz"), QStringLiteral("y"),
        QStringLiteral("x"),  QStringLiteral(" (),."),
    };
    for (int cls = 0; cls < 14; ++cls)
        for (const QChar ch : groups[cls])
            EXPECT_EQ(PhoneticClass(ch), cls) << QString(ch).toStdString();
    // Everything outside the groups falls into class 14: h, upper-case and accented letters,
    // digits, and also the hyphen and the tab, which are not among the separators.
    for (const QChar ch : QStringLiteral("hAÑá0;-\t"))
        EXPECT_EQ(PhoneticClass(ch), 14) << QString(ch).toStdString();
    // The three samples come from classes 12, 13 and 14: only the one from a letter group is a
    // word character.
    EXPECT_TRUE(IsWordChar(u'x'));
    EXPECT_FALSE(IsWordChar(u'.'));
    EXPECT_FALSE(IsWordChar(u'h'));

    // from counts from 1. The search goes to the first non-word character at or after it and
    // returns the word that follows. In "casa mundo cruel" position 5 is the blank before mundo,
    // while 7 lies inside mundo and so leads to cruel. A from of 0 works like 1, and one past the
    // end gives an empty string.
    const struct {
        QString in;
        int from;
        QString out;
    } words[] = {
        // The first word is skipped: no non-word character precedes it.
        {QStringLiteral("casa mundo cruel"), 1, QStringLiteral("mundo")},
        {QStringLiteral("casa mundo cruel"), 5, QStringLiteral("mundo")},
        {QStringLiteral("casa mundo cruel"), 7, QStringLiteral("cruel")},
        // "h" and upper-case letters are not word characters, so they mark the start.
        {QStringLiteral("hola mundo cruel"), 1, QStringLiteral("ola")},
        {QStringLiteral("Hola Mundo"), 1, QStringLiteral("ola")},
        {QStringLiteral("casa"), 1, QString()},
        {QStringLiteral("casa  "), 1, QString()},
        {QStringLiteral("a b"), 0, QStringLiteral("b")},
        {QStringLiteral("a b"), 99, QString()},
    };
    for (const auto &c : words)
        EXPECT_EQ(ExtractWord(c.in, c.from), c.out) << c.in.toStdString() << " @" << c.from;
}

TEST(VmkStringsTest, NameTables)
{
    const QStringList &particles = NameParticles();
    ASSERT_EQ(particles.size(), 34);
    // The table holds this entry twice, which is why the order check below accepts equal
    // neighbours.
    EXPECT_EQ(particles.count(QStringLiteral("de")), 2);
    EXPECT_TRUE(particles.contains(QStringLiteral("doña")));
    // Starts at 1 because each entry is compared with the one before it, ignoring the case of
    // ASCII letters.
    for (qsizetype i = 1; i < particles.size(); ++i)
        EXPECT_LE(AsciiLowerCase(particles[i - 1]), AsciiLowerCase(particles[i]));

    // Column 14 is the default of a row and matches the class PhoneticClass gives to characters
    // outside its groups. The samples reach from the first to the last row, so a shifted row or
    // column in the table would show up here.
    const TPhoneticRules &rules = PhoneticRules();
    EXPECT_EQ(rules[0][3].Text, QStringLiteral("b"));
    EXPECT_EQ(rules[0][3].Next, 4);
    EXPECT_EQ(rules[0][12].Text, QStringLiteral("kz"));
    EXPECT_EQ(rules[0][14].Text, QString()); // row default
    EXPECT_EQ(rules[1][14].Text, QStringLiteral("k"));
    EXPECT_EQ(rules[1][14].Flag, 1);
    EXPECT_EQ(rules[7][0].Flag, 1);
    EXPECT_EQ(rules[7][0].Next, 1);
    EXPECT_EQ(rules[12][2].Next, 2);
    EXPECT_EQ(rules[13][13].Flag, 0);
    EXPECT_EQ(rules[13][13].Next, 0);
}

} // namespace
