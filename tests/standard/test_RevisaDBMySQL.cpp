// The schema checker's routines that need no server: the text of a table definition, words and
// foreign keys read from definition lines, version comparison, the UNION check and the quoting of
// names.
#include "RevisaDBMySQL.h"

#include "RevisaDBMySQLPrivate.h"
#include "vmkDebugUtils.h"

#include <gtest/gtest.h>

namespace
{

TDBObjectDefinition Definicion(const QStringList &lines)
{
    TDBObjectDefinition d;
    d.Limpia();
    d << lines;
    return d;
}

} // namespace

TEST(TablaDefinicion, StartsWithTheChosenStandardColumnsOnce)
{
    const QString id = "ID int(11) NOT NULL auto_increment,";
    const QString key = "PRIMARY KEY  (ID),";
    const QString ts = "TS TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,";
    const QString borrado = "Borrado TINYINT(1) UNSIGNED DEFAULT 0,";
    const QString extra = "Extra BLOB NULL,";
    struct Case {
        uint8_t campos;
        bool temporal;
        bool debug;
        QStringList expected;
    };
    const Case cases[] = {
        {0, false, false, {"CREATE TABLE Cortes ("}},
        {31, false, false, {"CREATE TABLE Cortes (", id, key, ts, borrado, extra}},
        {7 | 224, false, false, {"CREATE TABLE Cortes (", id, key, ts}}, // 32..128 add nothing
        {12, true, false, {"CREATE TEMPORARY TABLE Cortes (", ts, borrado}},
        // In debug mode a temporary table is made as an ordinary one, to be looked at later.
        {1, true, true, {"CREATE TABLE Cortes (", id}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.campos));
        SetDebugMode(c.debug);
        TDBObjectDefinition d;
        d << "old line";
        d.SetTipo(3);
        IniciaDefinicionTabla(d, "Cortes", c.campos, c.temporal);
        SetDebugMode(false);
        EXPECT_EQ(QStringList(d), c.expected);
        EXPECT_EQ(d.Tipo, 0);
        EXPECT_EQ(d.Nombre, "Cortes");
        EXPECT_EQ(d.Separador, "|");
    }

    // A standard line the definition holds already, in another case and with blanks, stays one.
    TDBObjectDefinition d =
        Definicion({"CREATE TABLE t (", "  id INT(11) not null AUTO_INCREMENT, "});
    AgregaCamposEstandar(d, 3);
    EXPECT_EQ(QStringList(d),
              QStringList({"CREATE TABLE t (", "  id INT(11) not null AUTO_INCREMENT, ", key}));
}

TEST(TablaDefinicion, ClosingPutsCommasRightAndAddsWhatIsMissing)
{
    struct Case {
        const char *what;
        QStringList lines;
        QStringList expected;
    };
    const Case cases[] = {
        {"a started definition",
         {"CREATE TABLE t (", "ID int(11) NOT NULL auto_increment,", "PRIMARY KEY  (ID)",
          "Nombre varchar(20),  "},
         {"CREATE TABLE t (", "ID int(11) NOT NULL auto_increment,", "PRIMARY KEY  (ID),",
          "Nombre varchar(20)", ")", "COLLATE='utf8_general_ci'", "ENGINE=MyISAM;"}},
        {"a closed definition stays as it is",
         {"CREATE TABLE t (", "a int,", "b int", ")", "COLLATE='utf8_general_ci'",
          "ENGINE=MyISAM;"},
         {"CREATE TABLE t (", "a int,", "b int", ")", "COLLATE='utf8_general_ci'",
          "ENGINE=MyISAM;"}},
        {"its own COLLATE and ENGINE without the parenthesis",
         {"CREATE TABLE t (", "a int,", "b int,", "ENGINE=InnoDB", "COLLATE=utf8mb4_bin"},
         {"CREATE TABLE t (", "a int,", "b int", ")", "ENGINE=InnoDB", "COLLATE=utf8mb4_bin"}},
        {"an ENGINE line alone",
         {"CREATE TABLE t (", "a int", "ENGINE=InnoDB;"},
         {"CREATE TABLE t (", "a int", ")", "ENGINE=InnoDB;", "COLLATE='utf8_general_ci'"}},
        // The options on the closing line count, and the item before it is still closed: the
        // text would not run otherwise, and an ENGINE=MyISAM after it would override InnoDB.
        {"options on the closing line",
         {"CREATE TABLE t (", "a int,", "b int,", ") ENGINE=InnoDB"},
         {"CREATE TABLE t (", "a int,", "b int", ") ENGINE=InnoDB", "COLLATE='utf8_general_ci'"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TDBObjectDefinition d = Definicion(c.lines);
        CierraDefinicionTabla(d);
        EXPECT_EQ(QStringList(d), c.expected);
        CierraDefinicionTabla(d);
        EXPECT_EQ(QStringList(d), c.expected) << "closing twice";
    }
}

TEST(TablaDefinicion, WordsOfALine)
{
    struct Case {
        QString s;
        int n;
        QString expected;
    };
    const Case cases[] = {
        {"  `FechaLocal` datetime default NULL,  ", 1, "FechaLocal"},
        {"  `FechaLocal` datetime default NULL,  ", 2, "datetime"},
        {"Nombre varchar(20),", 2, "varchar(20)"},
        {"a b c", 7, "c"}, // beyond the last word: the last word
        {"a b c", 0, ""},
        {"   ", 1, ""},
        {QString::fromUtf8("\xC2\xB4Nota\xC2\xB4 text"), 1, "Nota"}, // the acute accent
        {"',", 1, ""},                                               // one character off each end
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.s.toStdString() + " / " + std::to_string(c.n));
        EXPECT_EQ(PalabraN(c.s, c.n), c.expected);
    }
    EXPECT_EQ(MayusculasSinComentario("nota varchar(5) comment 'Hola, qué tal'"),
              "NOTA VARCHAR(5) comment 'Hola, qué tal'");
    EXPECT_EQ(MayusculasSinComentario("estado varchar(9) default 'activo'"),
              "ESTADO VARCHAR(9) DEFAULT 'ACTIVO'");
}

TEST(TablaDefinicion, ForeignKeysFromEitherSide)
{
    using RevisaDBMySQL::TForeignKey;
    // As the server writes it.
    const TForeignKey server = LeeLlaveForanea(
        "CONSTRAINT `fk_hijo` FOREIGN KEY (`PadreID`, `Linea`) REFERENCES `padre` (`ID`, "
        "`Linea`) ON DELETE CASCADE ON UPDATE SET NULL");
    EXPECT_EQ(server.Nombre, "fk_hijo");
    EXPECT_EQ(server.Columnas, "PADREID, LINEA");
    EXPECT_EQ(server.TablaReferida, "PADRE");
    EXPECT_EQ(server.ColumnasReferidas, "ID, LINEA");
    EXPECT_EQ(server.AlBorrar, "CASCADE");
    EXPECT_EQ(server.AlActualizar, "SET NULL");

    // As a definition may write it: no name, ON UPDATE first, two blanks, no blank before "(".
    const TForeignKey def = LeeLlaveForanea(
        "foreign key (padreid,linea)  references Padre(id,linea) on update set null on delete "
        "cascade");
    EXPECT_EQ(def.Nombre, "");
    EXPECT_EQ(def.TablaReferida, "PADRE");
    EXPECT_EQ(def.AlBorrar, "CASCADE");
    EXPECT_EQ(def.AlActualizar, "SET NULL");
    EXPECT_TRUE(CamposIguales(server, def)); // name, case and blanks do not count

    struct Case {
        const char *a;
        const char *b;
        bool equal;
    };
    const Case cases[] = {
        // The server leaves RESTRICT and NO ACTION out: they are the rule it applies anyway.
        {"FOREIGN KEY (a) REFERENCES t (id) ON DELETE RESTRICT",
         "FOREIGN KEY (a) REFERENCES t (id)", true},
        {"FOREIGN KEY (a) REFERENCES t (id) ON UPDATE NO ACTION",
         "FOREIGN KEY (a) REFERENCES t (id) ON UPDATE RESTRICT", true},
        {"FOREIGN KEY (a) REFERENCES t (id) ON DELETE CASCADE", "FOREIGN KEY (a) REFERENCES t (id)",
         false},
        {"FOREIGN KEY (a) REFERENCES t (id)", "FOREIGN KEY (a) REFERENCES u (id)", false},
        {"FOREIGN KEY (a) REFERENCES t (id)", "FOREIGN KEY (b) REFERENCES t (id)", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(CamposIguales(LeeLlaveForanea(c.a), LeeLlaveForanea(c.b)), c.equal);
    }
}

TEST(VersionGuard, ComparesVersionsPartByPart)
{
    struct Case {
        const char *a;
        const char *b;
        int partes;
        int sign;
    };
    const Case cases[] = {
        {"5.2.7.1", "5.2.6.18", 2, 0}, // only two parts count
        {"5.3.0.1", "5.2.6.18", 2, 1},
        {"5.9", "5.10", 2, -1}, // parts are numbers
        {"5", "5.2", 2, -1},
        {"5.2", "5.2.1", 0, 0},
        {"5.2.1", "5.2", 3, 1},
        {"5.0.0.1", "-1", 2, 1}, // nothing stored: any version that begins with a digit is newer
        {"5.0.0.1", "0", 2, 1},
        {" 5.2 ", "5.2", 2, 0},
        {"5.2a", "5.2b", 2, -1}, // parts that are not numbers compare as texts
        // Parts longer than a 32-bit number compare by value, without overflowing.
        {"5.12345678901", "5.12345678900", 2, 1},
        {"5.99999999999", "5.3", 2, 1},
        {"5.0000000000000000000007", "5.7", 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b + " / " + std::to_string(c.partes));
        const int r = ComparaVersiones(c.a, c.b, c.partes);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        const int back = ComparaVersiones(c.b, c.a, c.partes);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    }
}

TEST(SchemaCheck, RefusesAnUnqualifiedUnion)
{
    struct Case {
        QStringList lines;
        bool refused;
    };
    const Case cases[] = {
        {{"CREATE VIEW v AS", "select a from t union select b from u"}, true},
        {{"CREATE VIEW v AS SELECT a FROM t", "UNION", "(SELECT b FROM u)"}, true},
        {{"CREATE VIEW v AS", "select a from t union all select b from u"}, false},
        {{"CREATE VIEW v AS", "select a from t UNION DISTINCT select b from u"}, false},
        {{"CREATE VIEW v AS SELECT reunion, unions FROM t"}, false},
        {{"CREATE VIEW v AS SELECT 'a union b' AS x, `union x` FROM t -- union here"}, false},
        {{"CREATE VIEW v AS SELECT a FROM t UNION ALL SELECT b FROM u", "union select c from w"},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines.join(" / ").toStdString());
        const TDBObjectDefinition d = Definicion(c.lines);
        if (!c.refused) {
            EXPECT_NO_THROW(ValidaUnion(d));
            continue;
        }
        try {
            ValidaUnion(d);
            ADD_FAILURE() << "not refused";
        } catch (const EDatabaseError &e) {
            EXPECT_EQ(QString::fromUtf8(e.what()),
                      QString::fromUtf8("UNION sin validar en definición SQL: ") + c.lines[0]);
        }
    }
}

TEST(SchemaCheck, NamesAreQuotedWhateverTheyHold)
{
    struct Case {
        const char *name;
        const char *sql; // nullptr: refused
    };
    const Case cases[] = {
        {"Bitacora", "`Bitacora`"},
        {" datos.Bitacora ", "`datos`.`Bitacora`"},
        {"`datos`.`Bit.acora`", "`datos`.`Bit.acora`"},
        {"`a``b`", "`a``b`"},
        {"x`; DROP TABLE Bitacora; --", "`x``; DROP TABLE Bitacora; --`"},
        {"`x`; DROP TABLE Bitacora; --", "```x``; DROP TABLE Bitacora; --`"},
        {"`x`.y`", "```x``.y```"},
        {"`sin cierre", "```sin cierre`"},
        {"", nullptr},
        {"datos.", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sql)
            EXPECT_EQ(RevisaDBMySQL::NombreSQL(QString::fromUtf8(c.name)),
                      QString::fromUtf8(c.sql));
        else
            EXPECT_THROW(RevisaDBMySQL::NombreSQL(QString::fromUtf8(c.name)), EDatabaseError);
    }
}
