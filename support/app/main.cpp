// The remote-support launcher: shows its one window until the operator closes it. The
// settings file is named after the program, beside it ("Lantivo.ini").
#include "LantivoFrm.h"

#include "vmkUtils.h"

#include <QApplication>
#include <QFileInfo>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QFileInfo programa(ExeFilePath());
    const QString carpeta = programa.absolutePath();
    frmLantivo = new TfrmLantivo(carpeta, carpeta + QLatin1Char('/') + programa.completeBaseName() +
                                              QStringLiteral(".ini"));
    frmLantivo->FormCreate();
    frmLantivo->show();
    const int resultado = app.exec();
    delete frmLantivo;
    frmLantivo = nullptr;
    return resultado;
}
