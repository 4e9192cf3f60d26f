// The remote-support launcher's window.
#include "LantivoFrm.h"

#include "ServidorVNC.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>

// Builds a window from hand-placed labels and ties the VNC server's life to it. The constructor
// creates the widgets and connects the failure signal but starts nothing; FormCreate must follow
// to read the settings, draw the ID and launch the server. Closing and destruction both pass
// through FormClose, whose m_cerrado flag makes a second pass harmless and mutes late failure
// reports.
TfrmLantivo *frmLantivo = nullptr;

namespace
{

constexpr int kAncho = 434;
constexpr int kAlto = 322;

QFont Tahoma(int alto, bool negrita = false)
{
    QFont fuente(QStringLiteral("Tahoma"));
    // Pixels rather than points, because the labels sit in fixed pixel boxes: the ID's 85 px
    // digits must fit a box 102 px high.
    fuente.setPixelSize(alto);
    fuente.setBold(negrita);
    return fuente;
}

QLabel *NuevaEtiqueta(QWidget *padre, const char *nombre, const QRect &lugar, const QFont &fuente,
                      const QString &texto)
{
    auto *etiqueta = new QLabel(texto, padre);
    etiqueta->setObjectName(QLatin1String(nombre));
    etiqueta->setGeometry(lugar);
    etiqueta->setFont(fuente);
    // The telephone comes from the settings file: shown as it is written, never as markup.
    etiqueta->setTextFormat(Qt::PlainText);
    etiqueta->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return etiqueta;
}

} // namespace

TfrmLantivo::TfrmLantivo(const QString &carpeta, const QString &archivoIni, QWidget *parent)
    : QWidget(parent), m_archivoIni(archivoIni), m_vnc(new TServidorVNC(carpeta, this))
{
    setObjectName(QStringLiteral("frmLantivo"));
    setWindowTitle(QStringLiteral("Lantivo 7"));
    setFont(Tahoma(11));
    resize(kAncho, kAlto);
    QPalette paleta = palette();
    paleta.setColor(QPalette::Window, Qt::white);
    paleta.setColor(QPalette::WindowText, Qt::black);
    setPalette(paleta);
    setAutoFillBackground(true);

    // The logo keeps its proportions inside its 257 x 89 box.
    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(8, 8, 257, 89);
    const QPixmap logo(QStringLiteral(":/lantivo/LantivoLogo.png"));
    if (!logo.isNull())
        Image1->setPixmap(
            logo.scaled(Image1->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    Label2 = NuevaEtiqueta(this, "Label2", QRect(8, 111, 418, 25), Tahoma(21),
                           QStringLiteral("Por favor comuniquese al:"));
    Label3 = NuevaEtiqueta(this, "Label3", QRect(8, 142, 418, 25), Tahoma(21), QString());
    Label1 = NuevaEtiqueta(this, "Label1", QRect(8, 173, 418, 25), Tahoma(21),
                           QStringLiteral("para obtener soporte"));
    // The zeros hold the place until FormCreate sets the drawn ID.
    lblIDSoporte = NuevaEtiqueta(this, "lblIDSoporte", QRect(8, 215, 417, 102), Tahoma(85, true),
                                 QStringLiteral("000000"));

    connect(m_vnc, &TServidorVNC::SinConexion, this, &TfrmLantivo::MuestraSinConexion);

    if (QScreen *pantalla = QGuiApplication::primaryScreen()) {
        QRect marco(QPoint(0, 0), size());
        marco.moveCenter(pantalla->availableGeometry().center());
        move(marco.topLeft());
    }
}

TfrmLantivo::~TfrmLantivo()
{
    // Covers a window deleted without having been closed. It runs while m_vnc, a child freed later
    // by the QWidget base, still exists.
    FormClose();
}

void TfrmLantivo::FormCreate()
{
    const lantivo::TConfigLantivo config = lantivo::LeeConfigLantivo(m_archivoIni);
    Label3->setText(config.TelefonoAsistencia);
    const QString id = lantivo::NuevoIDSoporte();
    lblIDSoporte->setText(id);
    // Comes after the ID is set: Inicia can emit SinConexion before it returns, and setting the ID
    // afterwards would overwrite the failure text.
    m_vnc->Inicia(
        lantivo::ParametrosInicioVNC(id, config.ServidorRepetidor, config.PuertoRepetidor));
}

void TfrmLantivo::FormClose()
{
    if (m_cerrado)
        return;
    // Set before Detiene, so that a SinConexion arriving during the shutdown no longer touches the
    // label.
    m_cerrado = true;
    m_vnc->Detiene();
}

void TfrmLantivo::closeEvent(QCloseEvent *event)
{
    FormClose();
    event->accept();
}

// An ID that leads nowhere is not shown.
void TfrmLantivo::MuestraSinConexion()
{
    if (m_cerrado)
        return;
    // Drops from 85 to 21 px and wraps, so that the sentence fits the box sized for six digits.
    lblIDSoporte->setFont(Tahoma(21, true));
    lblIDSoporte->setWordWrap(true);
    lblIDSoporte->setAlignment(Qt::AlignCenter);
    lblIDSoporte->setText(QString::fromUtf8(kTextoSinConexion));
}
