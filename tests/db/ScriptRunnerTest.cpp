// The script runner's statement splitter, without a server: where a script is cut.
#include "DbLayer.h"

#include <gtest/gtest.h>

TEST(ScriptRunner, DoubledOneCharacterDelimiterStaysInTheStatement)
{
    struct Case {
        const char *delimiter;
        QStringList script;
        QStringList statements;
    };
    const Case cases[] = {
        // "||" is the OR operator inside a routine's body, not two statement ends.
        {"|",
         {"CREATE PROCEDURE P(IN a INT)", "BEGIN", "  IF a = 1 || a = 2 THEN SELECT 'x|y'; END IF;",
          "END|", "CALL P(1)|"},
         {"CREATE PROCEDURE P(IN a INT)\r\nBEGIN\r\n  IF a = 1 || a = 2 THEN SELECT 'x|y'; END "
          "IF;\r\nEND",
          "CALL P(1)"}},
        // A lone delimiter right after a doubled one still ends the statement.
        {"|", {"SELECT 1 ||| SELECT 2|"}, {"SELECT 1 ||", "SELECT 2"}},
        // ";;" is an empty statement between two ends, as before.
        {";", {"SELECT 1;;SELECT 2;"}, {"SELECT 1", "SELECT 2"}},
        // Longer delimiters are not affected.
        {"$$", {"SELECT 1$$$$SELECT 2$$"}, {"SELECT 1", "SELECT 2"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script.join(" / ").toStdString());
        TZSQLProcessor p;
        p.SetDelimiter(c.delimiter);
        p.SetDelimiterType(dtSetTerm);
        p.SetScript(c.script);
        EXPECT_EQ(p.Statements(), c.statements);
    }
}
