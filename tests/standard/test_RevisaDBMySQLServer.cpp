// The schema checker and the program-version guard against the MariaDB test server: tables
// created and brought in line (and left alone when they are), views, routines, triggers, indexes
// and scripts, failures that stop a check, and the versions a database records.
#include "RevisaDBMySQL.h"

#include "SchemaTestSupport.h"
#include "vmkUtils.h"

#include <QScopeGuard>

#include <map>

using namespace dbtest;

namespace
{

// One row of SHOW FULL COLUMNS, held as the text the server reports. The tests therefore compare
// with the server's spelling of a type or default, such as 0.00 for a decimal column declared
// DEFAULT 0.
struct Columna {
    QString Tipo, Nulos, Defecto, Comentario;
};

// Fixture for the checks that need a server. Tests prepare tables through m_Db or m_Conn, run the
// checker with Revisa and then read the result back from the server. Cambios() holds the
// statements the checker sent, so its size tells whether a check changed anything.
class SchemaServer : public LibraryDbTest
{
protected:
    // The base fixture is set up first. The create-or-replace setting then goes to -1, the neutral
    // value, while SchemaObjects forces 1 or 0.
    void SetUp() override
    {
        LibraryDbTest::SetUp();
        SetCreateOrReplaceForTests(-1);
    }
    // The setting is put back here as well, so a value forced by a parameterized test cannot reach
    // whatever runs next in the same process.
    void TearDown() override
    {
        SetCreateOrReplaceForTests(-1);
        LibraryDbTest::TearDown();
    }

    // Passes true for the argument before the callback, which skips the version guard: the
    // definition is applied whatever version the database records. With eliminaCampos left at
    // true, columns that the definition does not declare are dropped.
    void Revisa(TDBObjectDefinition &def, bool eliminaCampos = true)
    {
        RevisaObjetoDB(Host(), m_Db->Name(), User(), Password(), def, eliminaCampos, true, nullptr);
    }

    // Keyed by column name, so the result is sorted by name and says nothing of the order of the
    // columns in the table. Lists compared with Nombres must be written in that sorted order,
    // capitals before small letters.
    std::map<QString, Columna> Columnas(const QString &tabla)
    {
        std::map<QString, Columna> out;
        auto q = Abre("SHOW FULL COLUMNS FROM " + tabla);
        for (q->First(); !q->Eof(); q->Next())
            out[q->FieldByName("Field")->AsString()] = {
                q->FieldByName("Type")->AsString(), q->FieldByName("Null")->AsString(),
                q->FieldByName("Default")->AsString(), q->FieldByName("Comment")->AsString()};
        return out;
    }
    QStringList Nombres(const QString &tabla)
    {
        QStringList out;
        for (const auto &c : Columnas(tabla))
            out << c.first;
        return out;
    }
    // Index name -> its columns in order, and "unique" or "fulltext" before them when so.
    std::map<QString, QString> Indices(const QString &tabla)
    {
        // SHOW INDEX gives one row for each column of an index, so rows with the same Key_name are
        // gathered in one entry. The rows Nombre and Hora of ixNombreHora become "Nombre,Hora",
        // and the single row of PRIMARY becomes "unique ID".
        std::map<QString, QString> out;
        auto q = Abre("SHOW INDEX FROM " + tabla);
        for (q->First(); !q->Eof(); q->Next()) {
            QString &text = out[q->FieldByName("Key_name")->AsString()];
            // An empty text means that operator[] has just made the entry, so this is the first
            // row of the index and the place for the prefix. Later rows find text there and add
            // only a comma and their column.
            if (text.isEmpty()) {
                if (q->FieldByName("Index_type")->AsString() == "FULLTEXT")
                    text = "fulltext ";
                else if (q->FieldByName("Non_unique")->AsInteger() == 0)
                    text = "unique ";
            } else {
                text += ',';
            }
            text += q->FieldByName("Column_name")->AsString();
        }
        return out;
    }
    QString CreateTable(const QString &tabla)
    {
        // The first field of SHOW CREATE TABLE is the table's name; the second is the statement.
        return Abre("SHOW CREATE TABLE " + tabla)->Fields(1)->AsString();
    }
    // A file that cannot be opened gives an empty string, so a test expecting a dump fails on its
    // comparison and needs no separate check that the file exists.
    QString ReadFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

// Builds a table definition in the order the routines need: the CREATE line and standard lines
// first, then the given lines, and the closing last, since it settles the commas and adds the
// parenthesis and missing options. The bits of campos are 1 for ID, 2 for its primary key, 4 for
// TS, 8 for Borrado and 16 for Extra, so 7 gives the first three.
TDBObjectDefinition Tabla(const QString &name, uint8_t campos, const QStringList &lines)
{
    TDBObjectDefinition d;
    IniciaDefinicionTabla(d, name, campos, false);
    d << lines;
    CierraDefinicionTabla(d);
    return d;
}

// Builds a definition of any other kind. Nothing closes or completes it, so the lines must already
// be the whole statement, with the final "|" that the routines and triggers here carry. The table
// name matters for an index, which is looked up in that table.
TDBObjectDefinition Objeto(uint8_t tipo, const QString &name, const QStringList &lines,
                           const QString &tabla = QString())
{
    TDBObjectDefinition d;
    d.Limpia();
    d.SetTipo(tipo);
    d.SetNombre(name);
    d.Tabla = tabla;
    d << lines;
    return d;
}

} // namespace

TEST_F(SchemaServer, MissingTableIsCreatedWholeAndThenLeftAlone)
{
    // The lines use spellings the server rewrites, such as BOOLEAN, INTEGER and a time default of
    // '0', to show that the second check sees through them. `Key` is quoted because it is a column
    // named like a keyword and must not be taken for an index line.
    TDBObjectDefinition def = Tabla(
        "Cortes", 31,
        {"Nombre varchar(40) NOT NULL DEFAULT ''", "`Key` varchar(5) COMMENT 'Clave corta'",
         "Hora time DEFAULT '0'", "Estado enum('activo', 'baja') DEFAULT 'activo'",
         "Importe decimal(12, 2) DEFAULT 0", "Activo BOOLEAN DEFAULT 1", "Veces INTEGER UNSIGNED",
         "FULLTEXT INDEX ftNombre (Nombre)", "INDEX ixNombreHora (Nombre, Hora)"});
    Revisa(def);
    EXPECT_EQ(def.Nombre, "Cortes");
    EXPECT_TRUE(TablasPropias().contains("Cortes"));
    // One entry means that the indexes went inside CREATE TABLE itself, since the three of them
    // are found below without any further statement.
    ASSERT_EQ(Cambios().size(), 1);
    EXPECT_TRUE(Cambios()[0].startsWith("CREATE TABLE Cortes ("));
    const auto cols = Columnas("Cortes");
    // Mask 31 adds four columns (ID, TS, Borrado and Extra) besides the primary key line, and the
    // definition declares seven: 4 + 7 = 11. The index lines add none.
    EXPECT_EQ(cols.size(), 11u);
    EXPECT_EQ(cols.at("Hora").Defecto, "00:00:00");
    EXPECT_EQ(cols.at("Estado").Defecto, "activo");
    EXPECT_EQ(cols.at("TS").Defecto, "current_timestamp()");
    EXPECT_EQ((Indices("Cortes")), (std::map<QString, QString>{{"PRIMARY", "unique ID"},
                                                               {"ftNombre", "fulltext Nombre"},
                                                               {"ixNombreHora", "Nombre,Hora"}}));

    // The server writes int(11), tinyint(1), decimal 0.00, current_timestamp() and 00:00:00:
    // all the same as the definition, so a second check sends nothing.
    Revisa(def);
    EXPECT_EQ(Cambios().size(), 1) << Cambios().join("\n").toStdString();
    EXPECT_EQ(Columnas("Cortes").size(), 11u) << "the `Key` column is a column";
}

TEST_F(SchemaServer, ExistingTablesComeIntoLineAndASecondCheckChangesNothing)
{
    m_Db->Exec("CREATE TABLE padre (ID int NOT NULL AUTO_INCREMENT PRIMARY KEY, "
               "Codigo varchar(10)) ENGINE=InnoDB");
    // Each part of this table differs from the definition in its own way: Estado has another
    // default, Nota is shorter and has no comment, ixNota covers the wrong column, and Viejo and
    // PadreViejo are not declared. PadreViejo is also held by a foreign key that has to go.
    m_Db->Exec("CREATE TABLE hijo (ID int(11) NOT NULL AUTO_INCREMENT, Estado varchar(10) "
               "DEFAULT 'x', Monkey int, Indexado int, Viejo int, Nota varchar(20), PadreViejo "
               "int, PRIMARY KEY (ID), KEY ixNota (Estado), CONSTRAINT fkViejo FOREIGN KEY "
               "(PadreViejo) REFERENCES padre (ID)) ENGINE=InnoDB");
    m_Db->Exec("CREATE TABLE bitacora (ID int NOT NULL AUTO_INCREMENT PRIMARY KEY, Texto text) "
               "ENGINE=MyISAM");
    // A row makes the changes run over data. Its Codigo is not NULL, so the column can become NOT
    // NULL.
    m_Db->Exec("INSERT INTO padre (Codigo) VALUES ('A')");

    // The definition says Padre while the table is padre. The checks below read padre, so it is
    // the existing table that must be changed.
    TDBObjectDefinition padre =
        Tabla("Padre", 31,
              {"Codigo varchar(10) NOT NULL", "UNIQUE INDEX ixCodigo (Codigo)", "ENGINE=InnoDB"});
    TDBObjectDefinition hijo =
        Tabla("hijo", 7,
              {"Estado varchar(10) DEFAULT 'activo'", "Monkey int(11) DEFAULT NULL",
               "Indexado INTEGER", "Nota varchar(40) COMMENT 'Texto libre'", "PadreID int(11) NULL",
               "Precio decimal(10,2) DEFAULT 0", "INDEX ixNota (Nota)", "INDEX ixPadre (PadreID)",
               "CONSTRAINT fkPadre FOREIGN KEY (PadreID) REFERENCES Padre (ID) ON DELETE RESTRICT "
               "ON UPDATE CASCADE",
               "ENGINE=InnoDB"});
    TDBObjectDefinition bitacora = Tabla("bitacora", 3, {"Texto text", "ENGINE=InnoDB"});

    // Without EliminaCampos the columns the definition does not declare stay.
    Revisa(padre, false);
    Revisa(hijo, false);
    Revisa(bitacora, false);
    EXPECT_TRUE(Nombres("hijo").contains("Viejo"));
    // The server refuses to drop a column that a foreign key still uses, so fkViejo must be
    // removed no later than PadreViejo. Viejo has no such tie and simply goes.
    Revisa(hijo, true);

    const auto p = Columnas("padre");
    EXPECT_EQ(Nombres("padre"), QStringList({"Borrado", "Codigo", "Extra", "ID", "TS"}));
    EXPECT_EQ(p.at("Codigo").Nulos, "NO");
    EXPECT_EQ(Indices("padre").at("ixCodigo"), "unique Codigo");

    const auto h = Columnas("hijo");
    // Monkey and Indexado are columns, whatever KEY and INDEX their names hold.
    EXPECT_EQ(Nombres("hijo"), QStringList({"Estado", "ID", "Indexado", "Monkey", "Nota", "PadreID",
                                            "Precio", "TS"}));
    EXPECT_EQ(h.at("Estado").Defecto, "activo") << "sent as the definition writes it";
    EXPECT_EQ(h.at("Nota").Tipo, "varchar(40)");
    EXPECT_EQ(h.at("Nota").Comentario, "Texto libre");
    EXPECT_EQ(h.at("Precio").Defecto, "0.00");
    const auto ix = Indices("hijo");
    EXPECT_EQ(ix.at("ixNota"), "Nota");
    EXPECT_EQ(ix.at("ixPadre"), "PadreID");
    const QString create = CreateTable("hijo");
    // The definition also says ON DELETE RESTRICT, but the server does not print that rule, so
    // only the ON UPDATE part is expected. The second round below has to accept this difference
    // without making the key again.
    EXPECT_TRUE(create.contains("CONSTRAINT `fkPadre` FOREIGN KEY (`PadreID`) REFERENCES `padre` "
                                "(`ID`) ON UPDATE CASCADE"))
        << create.toStdString();
    EXPECT_FALSE(create.contains("fkViejo"));
    EXPECT_TRUE(CreateTable("bitacora").contains("ENGINE=InnoDB"));

    // The number of statements so far marks where the second round begins: mid(sent) holds only
    // what that round sends. The exact total also shows when a change to the checker adds, splits
    // or merges statements.
    const qsizetype sent = Cambios().size();
    EXPECT_EQ(sent, 17) << Cambios().join("\n").toStdString();
    Revisa(padre);
    Revisa(hijo);
    Revisa(bitacora);
    EXPECT_EQ(Cambios().mid(sent), QStringList()) << "the second check changes nothing";
}

// The server accepts an auto_increment column only if it is a key, and a table has only one
// primary key. The old key must therefore go, the column come and the new key be made in a single
// ALTER; as separate statements, adding the column would be refused.
TEST_F(SchemaServer, NewAutoIncrementColumnTakesThePrimaryKey)
{
    m_Db->Exec("CREATE TABLE claves (Codigo varchar(10) NOT NULL PRIMARY KEY, Nombre varchar(20)) "
               "ENGINE=MyISAM");
    // Rows must exist before the column does, so that the server has to number them. Two distinct
    // IDs at the end show that both rows were kept and numbered.
    m_Db->Exec("INSERT INTO claves VALUES ('b', 'uno'), ('a', 'dos')");
    TDBObjectDefinition def =
        Tabla("claves", 3, {"Codigo varchar(10) NOT NULL", "Nombre varchar(20)"});
    Revisa(def);
    ASSERT_EQ(Cambios().size(), 1);
    EXPECT_EQ(Cambios()[0], "ALTER TABLE `claves` DROP PRIMARY KEY, ADD COLUMN ID int(11) NOT NULL "
                            "auto_increment FIRST ,ADD PRIMARY KEY  (`ID`)");
    EXPECT_EQ(Indices("claves").at("PRIMARY"), "unique ID");
    EXPECT_EQ(Valor("SELECT COUNT(DISTINCT ID) FROM claves"), "2");
    Revisa(def);
    EXPECT_EQ(Cambios().size(), 1);
}

TEST_F(SchemaServer, FailedCreateTableLeavesItsTextAndStops)
{
    TDBObjectDefinition def = Tabla("Roto", 1, {"Nombre tipo_que_no_existe"});
    EXPECT_THROW(Revisa(def), EZSQLException);
    // The dump is the definition's text, a blank line, then the exception's class and message. The
    // exception still reaches the caller, so the file and the dialog come in addition to the error
    // and do not replace it.
    const QString dump = ReadFile(m_Root.path() + "/DEBUG/CreateTable_Roto.sql");
    EXPECT_TRUE(dump.startsWith(def.Text() + "\r\n\r\nEZSQLException: SQL Error: "))
        << dump.toStdString();
    ASSERT_EQ(DialogsShownForTests().size(), 1u);
    const TDialogRequest &box = DialogsShownForTests()[0];
    EXPECT_EQ(box.type, mtError);
    // Compared letter by letter as far as the server's own text, so this literal has to follow the
    // wording in the library exactly.
    EXPECT_TRUE(box.text.startsWith(QString::fromUtf8(
        "No fué posiblñe crear la tabla: Roto\r\nError: EZSQLException\r\nSQL Error: ")))
        << box.text.toStdString();
    EXPECT_FALSE(ProgressWindow()) << "the progress row goes with the check";
}

TEST_F(SchemaServer, AFailedStepStopsTheCheck)
{
    // A statement the server refuses: the lines after it are not applied.
    m_Db->Exec(
        "CREATE TABLE corta (ID int NOT NULL PRIMARY KEY, Nombre varchar(20)) ENGINE=InnoDB");
    m_Db->Exec("INSERT INTO corta VALUES (1, 'un nombre largo')");
    // Mask 0 adds no standard lines, so the definition writes its own ID and key. The stored name
    // has 15 characters and cannot fit varchar(3), so changing Nombre fails. Despues is declared
    // after it, and its absence shows that the check stopped there.
    TDBObjectDefinition corta = Tabla(
        "corta", 0, {"ID int NOT NULL", "Nombre varchar(3)", "Despues int", "PRIMARY KEY (ID)"});
    EXPECT_THROW(Revisa(corta), EZSQLException);
    EXPECT_EQ(Nombres("corta"), QStringList({"ID", "Nombre"}));

    // A column that cannot be dropped is reported, not passed over.
    m_Db->Exec("CREATE TABLE padre2 (ID int NOT NULL AUTO_INCREMENT PRIMARY KEY, Codigo "
               "varchar(10), KEY (Codigo)) ENGINE=InnoDB");
    m_Db->Exec(
        "CREATE TABLE hijo2 (ID int PRIMARY KEY, Cod varchar(10), CONSTRAINT fk2 FOREIGN KEY "
        "(Cod) REFERENCES padre2 (Codigo)) ENGINE=InnoDB");
    // Codigo is not declared, so the check tries to drop it, but fk2 in hijo2 refers to it and the
    // server refuses. KEY (Codigo) is in the table because InnoDB wants an index on the referenced
    // column.
    TDBObjectDefinition padre = Tabla("padre2", 3, {"ENGINE=InnoDB"});
    try {
        Revisa(padre);
        // Reached only if nothing was thrown; without it a check that ignored the failure would
        // pass this test.
        ADD_FAILURE() << "the failed drop was passed over";
    } catch (const EDatabaseError &e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(
            "No se logro eliminar los campos CODIGO de la tabla padre2\r\nEZSQLException: "))
            << e.what();
    }
    EXPECT_TRUE(Nombres("padre2").contains("Codigo"));
    EXPECT_FALSE(ProgressWindow());
}

// Views, routines and triggers, replaced in one statement or tried under a temporary name first.
class SchemaObjects : public SchemaServer, public ::testing::WithParamInterface<int>
{
};

// Runs once for each way of replacing an object. Every kind is created, replaced, and for views
// and procedures also given a broken definition. The old object must survive that in both modes.
TEST_P(SchemaObjects, AreReplacedAndAFailedDefinitionLeavesTheOldOne)
{
    SetCreateOrReplaceForTests(GetParam());
    m_Db->Exec(
        "CREATE TABLE padre (ID int NOT NULL AUTO_INCREMENT PRIMARY KEY, Codigo varchar(10))");
    m_Db->Exec("INSERT INTO padre (Codigo) VALUES ('a'), ('b')");

    // The first view has one column and the second two, so a field count of 2 proves the
    // replacement. The same count after the broken definition, which names a column that does not
    // exist, proves that the second view is still in place.
    TDBObjectDefinition view =
        Objeto(kDefVista, "vPadre", {"CREATE VIEW vPadre AS", "SELECT ID FROM padre"});
    Revisa(view);
    view = Objeto(kDefVista, "vPadre", {"CREATE VIEW vPadre AS SELECT ID, Codigo FROM padre"});
    Revisa(view);
    EXPECT_EQ(Abre("SELECT * FROM vPadre")->FieldCount(), 2);
    TDBObjectDefinition brokenView =
        Objeto(kDefVista, "vPadre", {"CREATE VIEW vPadre AS SELECT NoHay FROM padre"});
    EXPECT_THROW(Revisa(brokenView), EZSQLException);
    EXPECT_EQ(Abre("SELECT * FROM vPadre")->FieldCount(), 2) << "the old view stays";

    // "||" is OR inside the body, not two separators.
    const QStringList procedure{"CREATE PROCEDURE pCuenta(IN a INT, OUT n INT)", "BEGIN",
                                "  IF a = 1 || a = 2 THEN SET n = 1; ELSE SET n = 0; END IF;",
                                "END|"};
    TDBObjectDefinition proc = Objeto(kDefProcedimiento, "pCuenta", procedure);
    Revisa(proc);
    Revisa(proc);
    // An argument of 2 satisfies only the right side of the "||", so the answer 1 shows that the
    // whole condition reached the server. The second check above has replaced a procedure that
    // already existed.
    m_Conn->Execute("CALL pCuenta(2, @n)");
    EXPECT_EQ(Valor("SELECT @n"), "1");
    // This version takes no parameters, so the call with two arguments below can succeed only if
    // the old procedure is still there. With 3 neither side of the condition holds, and n is 0.
    TDBObjectDefinition brokenProc =
        Objeto(kDefProcedimiento, "pCuenta",
               {"CREATE PROCEDURE pCuenta()", "BEGIN", "  SELEC 1;", "END|"});
    EXPECT_THROW(Revisa(brokenProc), EZSQLException);
    m_Conn->Execute("CALL pCuenta(3, @n)");
    EXPECT_EQ(Valor("SELECT @n"), "0") << "the old procedure stays";
    EXPECT_TRUE(ReadFile(m_Root.path() + "/DEBUG/CreateMethod_pCuenta.sql")
                    .startsWith(brokenProc.Text() + "\r\n\r\nEZSQLException: "));
    ASSERT_FALSE(DialogsShownForTests().empty());
    EXPECT_EQ(DialogsShownForTests().back().text,
              "Error en la instruccion CREATE PROCEDURE pCuenta()");

    // Given first on two lines and then on one, so both layouts go through the check. Both bodies
    // return 42 for 21.
    TDBObjectDefinition func =
        Objeto(kDefFuncion, "fDoble",
               {"CREATE FUNCTION fDoble(x INT) RETURNS INT DETERMINISTIC", "RETURN x * 2|"});
    Revisa(func);
    func = Objeto(kDefFuncion, "fDoble",
                  {"CREATE FUNCTION fDoble(x INT) RETURNS INT DETERMINISTIC RETURN x + x|"});
    Revisa(func);
    EXPECT_EQ(Valor("SELECT fDoble(21)"), "42");

    TDBObjectDefinition trigger = Objeto(kDefTrigger, "tPadre",
                                         {"CREATE TRIGGER tPadre BEFORE INSERT ON padre FOR EACH "
                                          "ROW SET NEW.Codigo = UPPER(NEW.Codigo)|"});
    Revisa(trigger);
    Revisa(trigger);
    // The table started with two rows, so this one gets ID 3, the row read next. The capital
    // letter shows that the trigger fired.
    m_Db->Exec("INSERT INTO padre (Codigo) VALUES ('c')");
    EXPECT_EQ(Valor("SELECT Codigo FROM padre WHERE ID = 3"), "C");

    // Nothing is left under a trial name.
    EXPECT_EQ(Valor(QString("SELECT COUNT(*) FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA "
                            "= '%1' AND ROUTINE_NAME LIKE '%qvprueba'")
                        .arg(m_Db->Name())),
              "0");
    // Two checks of the same trigger must leave exactly one. A copy left under a temporary name
    // would make this 2.
    EXPECT_EQ(Valor(QString("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE "
                            "TRIGGER_SCHEMA = '%1'")
                        .arg(m_Db->Name())),
              "1");
}

INSTANTIATE_TEST_SUITE_P(CreateOrReplace, SchemaObjects, ::testing::Values(1, 0),
                         [](const auto &info) {
                             return info.param ? std::string("InOneStatement")
                                               : std::string("TriedUnderATemporaryName");
                         });

TEST_F(SchemaServer, ANameHoldingBackQuotesIsOneName)
{
    m_Db->Exec("CREATE TABLE bitacora (ID int PRIMARY KEY)");
    m_Db->Exec("CREATE TABLE marcas (ID int NOT NULL PRIMARY KEY, Codigo varchar(10))");
    // Nothing after the name reaches the server as SQL, whether the index is new or made again.
    for (const char *columns : {"Codigo", "Codigo, ID"}) {
        SCOPED_TRACE(columns);
        // The first pass finds no such index and creates it. The second finds it with Codigo alone
        // while the definition wants Codigo and ID, so it is dropped and made again. The name is
        // thus written both in CREATE and in DROP statements.
        TDBObjectDefinition def =
            Tabla("marcas", 0,
                  {"ID int NOT NULL", "Codigo varchar(10)", "PRIMARY KEY (ID)",
                   QStringLiteral("INDEX `x`; DROP TABLE bitacora; -- (%1)").arg(columns)});
        Revisa(def, false);
        // The server holds the name as the definition writes it, back quotes included. Blanks are
        // taken out of the expected columns because Indices joins them with a bare comma.
        EXPECT_EQ(Indices("marcas").at("`x`; DROP TABLE bitacora; --"),
                  QString(columns).remove(' '));
        EXPECT_EQ(Valor("SELECT COUNT(*) FROM bitacora"), "0"); // still there
    }
    // Inside the quoted name each back quote is doubled, and one pair encloses the whole: `x`
    // becomes ``x`` after the opening quote, hence three in a row.
    EXPECT_TRUE(
        Cambios().contains("CREATE INDEX ```x``; DROP TABLE bitacora; --` ON `marcas` (Codigo)"))
        << Cambios().join("\n").toStdString();
    // The index is looked up by the name given to the object, not by the one in its statement. It
    // is found on Codigo and ID while the statement asks for ID, so it is dropped; the statement
    // then creates ixOtro, and the old name is gone.
    TDBObjectDefinition index = Objeto(kDefIndice, "`x`; DROP TABLE bitacora; --",
                                       {"CREATE INDEX ixOtro ON marcas (ID)"}, "marcas");
    Revisa(index);
    EXPECT_TRUE(
        Cambios().contains("ALTER TABLE `marcas` DROP INDEX ```x``; DROP TABLE bitacora; --`"))
        << Cambios().join("\n").toStdString();
    EXPECT_EQ(Indices("marcas").count("`x`; DROP TABLE bitacora; --"), 0u);
    EXPECT_EQ(Valor("SELECT COUNT(*) FROM bitacora"), "0");
}

TEST_F(SchemaServer, IndexesScriptsAndOtherKinds)
{
    m_Db->Exec("CREATE TABLE padre (ID int NOT NULL PRIMARY KEY, Codigo varchar(10), Otro int)");
    TDBObjectDefinition index =
        Objeto(kDefIndice, "ixCod", {"CREATE INDEX ixCod ON padre (Codigo)"}, "padre");
    Revisa(index);
    EXPECT_EQ(Cambios(), QStringList({"CREATE INDEX ixCod ON padre (Codigo)"}));
    // The same name with other columns. An index is not altered in place, so a DROP and then the
    // new CREATE are expected, in that order.
    index = Objeto(kDefIndice, "ixCod", {"CREATE INDEX ixCod ON padre (Otro, Codigo)"}, "padre");
    Revisa(index);
    EXPECT_EQ(Cambios().mid(1), QStringList({"ALTER TABLE `padre` DROP INDEX `ixCod`",
                                             "CREATE INDEX ixCod ON padre (Otro, Codigo)"}));
    EXPECT_EQ(Indices("padre").at("ixCod"), "Otro,Codigo");

    // The two lines form one statement. The value holds ";" and "|" to show that neither character
    // splits a script inside a quoted text.
    TDBObjectDefinition script =
        Objeto(kDefScript, "alta", {"INSERT INTO padre (ID, Codigo)", "VALUES (1, 'x;y|z')"});
    Revisa(script);
    EXPECT_EQ(Valor("SELECT Codigo FROM padre"), "x;y|z");

    // An unknown kind touches nothing; a bare UNION is refused before anything is touched.
    TDBObjectDefinition other = Objeto(9, "x", {"DROP TABLE padre"});
    Revisa(other);
    TDBObjectDefinition unionView =
        Objeto(kDefVista, "vUnion",
               {"create view vUnion as", "select ID from padre union select Otro from padre"});
    EXPECT_THROW(Revisa(unionView), EDatabaseError);
    // information_schema.TABLES lists views too. A count of 1 therefore says both that padre was
    // not dropped by the unknown kind and that vUnion was not created.
    EXPECT_EQ(
        Valor(QString("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '%1'")
                  .arg(m_Db->Name())),
        "1");
    // One CREATE for the new index, two statements for its replacement and one for the script; the
    // last two objects add nothing.
    EXPECT_EQ(Cambios().size(), 4);
}

// --- The version guard ----------------------------------------------------------------------

TEST_F(SchemaServer, AFreshDatabaseIsStampedWithTheRunningVersion)
{
    const QString nueva = m_Db->Name() + "_v";
    m_Db->Exec("DROP DATABASE IF EXISTS `" + nueva + "`");
    // Drops the extra database even when an ASSERT leaves the test early. The DROP above it clears
    // what an interrupted run may have left.
    const auto drop = qScopeGuard([&] { m_Db->Exec("DROP DATABASE IF EXISTS `" + nueva + "`"); });

    // Through a connection to another database.
    EXPECT_TRUE(VerificaVersionDB(m_Conn.get(), nueva, false, nullptr));
    EXPECT_EQ(Valor("SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE "
                    "SCHEMA_NAME = '" +
                    nueva + "'")
                  .toLower(),
              "utf8mb3_general_ci");
    auto row = Abre("SELECT Programa, Version FROM `" + nueva + "`.VersionesProgramas");
    ASSERT_EQ(row->RecordCount(), 1);
    EXPECT_EQ(row->Fields(0)->AsString(), GetProductName());
    EXPECT_EQ(row->Fields(1)->AsString(), GetFileVersion());
    // The cache keeps what was read before the stamp, -1 for no stored version, although the row
    // now holds the running one. It must be reset before the next call to stand for a new run of
    // the program.
    EXPECT_EQ(DatosDBPrograma.VersionGuardada, "-1");

    // The same version has seen it: nothing to apply.
    ReiniciaDatosDBPrograma();
    EXPECT_FALSE(VerificaVersionDB(m_Conn.get(), nueva, false, nullptr));
    EXPECT_TRUE(DialogsShownForTests().empty());
}

TEST_F(SchemaServer, TheGuardAnswersByTheStoredVersion)
{
    // The running version is the build's; the stored ones are set around it.
    const QStringList parts = GetFileVersion().split('.');
    struct Case {
        QString stored; // "NULL" for a row without a version
        bool answer;
        bool raised;
    };
    const Case cases[] = {
        {QString::number(parts[0].toInt() - 1) + ".99", true, true},
        {"NULL", true, true},
        {parts[0] + '.' + parts[1] + ".99.99", false, false}, // only two parts count
    };
    m_Conn->Execute("CREATE TABLE VersionesProgramas (ID int unsigned NOT NULL AUTO_INCREMENT "
                    "PRIMARY KEY, Programa varchar(100), Version varchar(20))");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        ReiniciaDatosDBPrograma();
        m_Conn->Execute("DELETE FROM VersionesProgramas");
        // An empty QVariant is bound as NULL. The query below turns NULL back into the word used
        // in the table of cases, so one comparison serves every row.
        std::vector<QVariant> values{GetProductName(),
                                     c.stored == "NULL" ? QVariant() : QVariant(c.stored)};
        m_Conn->Execute("INSERT INTO VersionesProgramas (Programa, Version) VALUES (?, ?)",
                        &values);
        EXPECT_EQ(VerificaVersionDB(m_Conn.get(), QString(), false, nullptr), c.answer);
        const QString now = Valor("SELECT IFNULL(Version, 'NULL') FROM VersionesProgramas");
        EXPECT_EQ(now, c.raised ? GetFileVersion() : c.stored);
        // Later calls in the run read the cache: still the version as first read.
        EXPECT_EQ(VerificaVersionDB(m_Conn.get(), QString(), false, nullptr), c.answer);
    }
    EXPECT_TRUE(DialogsShownForTests().empty());
    // The version is raised in the row that exists; a second row for the same program is not
    // added.
    EXPECT_EQ(Valor("SELECT COUNT(*) FROM VersionesProgramas"), "1");
}

TEST_F(SchemaServer, ADatabaseOfANewerProgramIsRefused)
{
    const QStringList parts = GetFileVersion().split('.');
    const QString newer = parts[0] + '.' + QString::number(parts[1].toInt() + 10);
    // Puts back the starting point: an empty cache and a single row with the newer version. Each
    // case needs it, because the guard answers from the cache once it has read, and an accepted
    // password changes the row.
    const auto stamp = [&] {
        ReiniciaDatosDBPrograma();
        m_Conn->Execute("DELETE FROM VersionesProgramas");
        std::vector<QVariant> values{GetProductName(), newer};
        m_Conn->Execute("INSERT INTO VersionesProgramas (Programa, Version) VALUES (?, ?)",
                        &values);
    };
    m_Conn->Execute("CREATE TABLE VersionesProgramas (ID int unsigned NOT NULL AUTO_INCREMENT "
                    "PRIMARY KEY, Programa varchar(100), Version varchar(20))");
    int terminated = 0;
    const TNotifyEvent onTerminate = [&](QObject *sender) {
        EXPECT_EQ(sender, nullptr);
        ++terminated;
    };
    const auto storedVersion = [&] { return Valor("SELECT Version FROM VersionesProgramas"); };

    // OK ends the program and leaves the database alone.
    stamp();
    m_Answer = [](const TDialogRequest &, QString &) { return int(mrOk); };
    EXPECT_FALSE(VerificaVersionDB(m_Conn.get(), m_Db->Name(), false, onTerminate));
    EXPECT_EQ(terminated, 1);
    EXPECT_TRUE(ApplicationTerminated());
    EXPECT_EQ(storedVersion(), newer);
    ASSERT_EQ(DialogsShownForTests().size(), 1u);
    const TDialogRequest box = DialogsShownForTests()[0];
    EXPECT_EQ(box.type, mtError);
    EXPECT_EQ(box.buttons, unsigned(mbOK | mbIgnore));
    EXPECT_EQ(box.text, QString::fromUtf8("La base de datos '%1' en '%2' ya fue accesada por un "
                                          "programa con la version %3, que es mas reciente que la "
                                          "que se está usando actualmente (%4).\r\nPara evitar "
                                          "dañar la base de datos, el programa debe cerrarse.\r\n"
                                          "\r\nPresione Aceptar para cerrar el programa, Ignorar "
                                          "para revertir la base de datos a esta version del "
                                          "programa (Requiere contraseña).")
                            .arg(m_Db->Name(), Host(), newer, GetFileVersion()));
    // A program that is ending changes nothing and asks nothing.
    EXPECT_FALSE(VerificaVersionDB(m_Conn.get(), m_Db->Name(), false, onTerminate));
    EXPECT_EQ(DialogsShownForTests().size(), 1u);
    // Without this the guard would go on treating the program as ending and would never ask for
    // the password.
    ResetTerminateForTests();

    // Ignore with the administrator password sets the database back to this version.
    struct Case {
        QString adminPassword;
        QString typed;
        bool accepted;
    };
    // The second case needs a test password with at least one small letter; otherwise toUpper()
    // would return the accepted one.
    const Case cases[] = {
        {Password(), Password(), true},
        {Password(), Password().toUpper(), false}, // letter case counts
        {"", "", false},                           // an empty setting matches nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        stamp();
        ClearDialogsShownForTests();
        terminated = 0;
        ResetTerminateForTests();
        AdminPassword = c.adminPassword;
        // Answers each kind of dialog: the password box gets the case's text, a box that offers
        // Ignore gets Ignore, and a plain message gets OK. The case is captured by reference, so a
        // new answer is set in each pass.
        m_Answer = [&c](const TDialogRequest &r, QString &value) {
            if (r.kind == TDialogKind::Password) {
                EXPECT_EQ(r.caption, QString::fromUtf8("Contraseña"));
                EXPECT_EQ(r.text, QString::fromUtf8("Ingrese la contraseña"));
                value = c.typed;
                return int(mrOk);
            }
            return r.buttons & mbIgnore ? int(mrIgnore) : int(mrOk);
        };
        // A refused password ends like OK in the first dialog: the answer is false, the callback
        // runs once and the newer version stays stored. An accepted one stores 0 and lets the
        // program go on.
        EXPECT_EQ(VerificaVersionDB(m_Conn.get(), m_Db->Name(), false, onTerminate), c.accepted);
        EXPECT_EQ(terminated, c.accepted ? 0 : 1);
        EXPECT_EQ(ApplicationTerminated(), !c.accepted);
        EXPECT_EQ(storedVersion(), c.accepted ? "0" : newer);
        if (!c.accepted) {
            EXPECT_EQ(DialogsShownForTests().back().text,
                      QString::fromUtf8("Contraseña equivocada"));
        } else {
            // The next read finds 0 and takes the database for this version.
            EXPECT_TRUE(VerificaVersionDB(m_Conn.get(), m_Db->Name(), false, onTerminate));
            EXPECT_EQ(storedVersion(), GetFileVersion());
        }
    }
}

TEST_F(SchemaServer, ForzarSkipsTheGuardAndTheGuardDecidesTheCheck)
{
    // Forzar: nothing is read or made.
    EXPECT_TRUE(VerificaVersionDB(m_Conn.get(), m_Db->Name(), true, nullptr));
    EXPECT_TRUE(ConectaYVerificaVersionDB(Host(), m_Db->Name(), User(), Password(), true, nullptr));
    EXPECT_EQ(
        Valor(QString("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '%1'")
                  .arg(m_Db->Name())),
        "0");

    // Without it, the first check of this version applies, a later run of the same version
    // does not.
    TDBObjectDefinition def = Tabla("Turnos", 3, {"Nombre varchar(10)"});
    RevisaObjetoDB(Host(), m_Db->Name(), User(), Password(), def, true, false, nullptr);
    EXPECT_TRUE(Nombres("Turnos").contains("Nombre"));
    // Stands for a new run of the program. With the cache kept, the guard would repeat its first
    // answer, true, and Hora would be added; read afresh, the stored version equals the running
    // one and the definition is not applied.
    ReiniciaDatosDBPrograma();
    def = Tabla("Turnos", 3, {"Nombre varchar(10)", "Hora time"});
    RevisaObjetoDB(Host(), m_Db->Name(), User(), Password(), def, true, false, nullptr);
    EXPECT_FALSE(Nombres("Turnos").contains("Hora"));
    EXPECT_FALSE(ProgressWindow());

    // A guard that cannot reach the database is an error, not a silent "nothing to do".
    EXPECT_THROW(
        ConectaYVerificaVersionDB("127.0.0.1:1", m_Db->Name(), User(), Password(), false, nullptr),
        EDatabaseError);
}

TEST_F(SchemaServer, ReadingTheVersionClearsOldActivity)
{
    m_Conn->Execute("CREATE TABLE ActivityLog (ID int NOT NULL AUTO_INCREMENT PRIMARY KEY, TS "
                    "TIMESTAMP NULL DEFAULT CURRENT_TIMESTAMP, Accion text)");
    // The rows are three months and one month old, so the test fixes the limit only to somewhere
    // between the two. Just reading the version is enough to delete the older one.
    m_Conn->Execute("INSERT INTO ActivityLog (TS, Accion) VALUES (NOW() - INTERVAL 3 MONTH, "
                    "'vieja'), (NOW() - INTERVAL 1 MONTH, 'reciente')");
    LeeVersionDBPrograma(m_Conn.get(), QString());
    EXPECT_EQ(Valor("SELECT GROUP_CONCAT(Accion) FROM ActivityLog"), "reciente");
}
