// The activity log's writer. The table ActivityLog and the statements that fill it come with the
// schema checker; until then a call says so instead of pretending to have written a row.
#include "VmkDBUtils.h"

int32_t RegistraActividad(TZConnection *, const QString &, const QString &, const QString &,
                          int32_t)
{
    throw EDatabaseError(QStringLiteral("VmkDBUtils.RegistraActividad: el registro de actividad "
                                        "no está disponible en esta versión"));
}
