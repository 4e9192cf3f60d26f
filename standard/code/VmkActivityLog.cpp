// The activity log's table and writer (see VmkActivityLog.h).
#include "VmkActivityLog.h"

#include "BaseVariables.h"
#include "VmkNetshare.h"
#include "vmkUtils.h"

#include <QDateTime>

bool ActivityLogRevisado = false;

namespace
{

// Column lines in SQL form, each with its own comma, added to the definition as they stand. A new
// column is filled only if RegistraActividad also names it.
const char *const kColumnas[] = {
    "`FechaLocal` datetime default NULL,      ", "`IP`         varchar(200) default NULL,  ",
    "`MAC`        varchar(200) default NULL,  ", "`Usuario`    varchar(200) default NULL,  ",
    "`Accion`     text default NULL,          ", "`Objeto`     varchar(200) default NULL,  ",
    "`IDObjeto`   int(11) default NULL,       ", "`Programa`    varchar(200) default NULL,   ",
    "`Version`    varchar(50) default NULL,   ",
};

} // namespace

void DefineTablaActivityLog(TDBObjectDefinition &Def, const QString &Tabla)
{
    // Clearing first lets a used Def be passed in. The columns must go between the opening and the
    // closing of the definition.
    Def.Limpia();
    IniciaDefinicionTabla(Def, Tabla, kCampoID | kCampoLlave | kCampoTS, false);
    for (const char *line : kColumnas)
        Def << QString::fromLatin1(line);
    CierraDefinicionTabla(Def);
}

void CreaTablaActivityLog(TZConnection *Connection, const QString &Tabla)
{
    TDBObjectDefinition def;
    DefineTablaActivityLog(def, Tabla);
    // Only the server and database names are taken from Connection; its own user plays no part in
    // making the table.
    RevisaObjetoDB(Connection->HostName(), Connection->Database(), DBUser, AdminPassword, def, true,
                   true, nullptr);
}

int32_t RegistraActividad(TZConnection *Connection, const QString &Accion, const QString &Usuario,
                          const QString &Objeto, int32_t IDObjeto)
{
    // A null Connection falls back to the default one; with neither, nothing can be logged and an
    // exception is thrown.
    TZConnection *connection = Connection ? Connection : DefaultConnection;
    if (!connection)
        throw EDatabaseError(QStringLiteral("VmkDBUtils.RegistraActividad: no hay una conexión "
                                            "a la base de datos"));
    QString usuario = Usuario;
    // A user given by the caller wins. Otherwise the name comes from the current row of
    // UserDataset, and if that is not set up the entry is written with an empty user.
    if (usuario.isEmpty() && UserDataset && !UserNameField.isEmpty())
        usuario = UserDataset->FieldByName(UserNameField)->AsString();

    const QString tabla = QStringLiteral("ActivityLog");
    // The flag is shared by the whole process, not kept per database: after a first write to one
    // database, another one is not checked. If the table is missing there, the insertion fails and
    // the handler below makes it.
    if (!ActivityLogRevisado) {
        if (!ExisteTabla(connection, connection->Database(), tabla))
            CreaTablaActivityLog(connection, tabla);
        ActivityLogRevisado = true;
    }

    // Both lists must keep the same order, and each placeholder needs an entry of the same name in
    // params.
    QString columnas = QStringLiteral("FechaLocal,Usuario, Programa, IP, MAC, Accion, Version");
    QString valores = QStringLiteral(":FechaLocal,:Usuario,:Programa,:IP,:MAC,:Accion,:Version");
    QVariantMap params{
        {QStringLiteral("FechaLocal"), QDateTime::currentDateTime()},
        {QStringLiteral("Usuario"), usuario},
        {QStringLiteral("Programa"), GetProductName()},
        {QStringLiteral("IP"), GetLocalIP()},
        {QStringLiteral("MAC"), GetMACAddress()},
        {QStringLiteral("Accion"), Accion},
        {QStringLiteral("Version"), GetFileVersion()},
    };
    // Without an Objeto both columns are left out and stay null, so an IDObjeto passed alone is
    // not stored.
    if (!Objeto.isEmpty()) {
        columnas += QStringLiteral(",Objeto,IDObjeto");
        valores += QStringLiteral(",:Objeto,:IDObjeto");
        params.insert(QStringLiteral("Objeto"), Objeto);
        params.insert(QStringLiteral("IDObjeto"), IDObjeto);
    }
    const QString sql = QStringLiteral("INSERT INTO ActivityLog (") + columnas +
                        QStringLiteral(") VALUES(") + valores + ')';
    try {
        // Only an exception leads to the repair; whatever value EjecutaSQL returns goes straight
        // to the caller.
        return EjecutaSQL(connection, sql, QString(), params);
    } catch (const std::exception &) {
        // The table may have been dropped or changed since it was checked: repair it and try
        // once more; a second failure is the caller's.
        CreaTablaActivityLog(connection, tabla);
        const int32_t id = EjecutaSQL(connection, sql, QString(), params);
        if (id != -1)
            ActivityLogRevisado = true;
        return id;
    }
}
