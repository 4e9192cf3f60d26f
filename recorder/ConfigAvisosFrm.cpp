// The alert settings dialog.
#include "ConfigAvisosFrm.h"

#include "AvisoDisco.h"
#include "DialogosRecorder.h"
#include "VmkClock.h"
#include "VmkColors.h"
#include "VmkDialogs.h"
#include "VmkIniFile.h"
#include "vmkDebugUtils.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <limits>

namespace
{

// Lays out the alert settings at fixed positions, writes them to the settings file on acceptance
// and can send a test mail with the values on screen. The class never reads the file: its opener
// sets ArchivoINI, Remitente and the public controls before showing it, because accepting writes
// whatever the controls hold. A test mail goes from the button's handler to m_envio, and its
// Terminado signal leads to PruebaTerminada, which reports the outcome. The button is disabled
// between those two points.
constexpr int kWidth = 324;
constexpr int kHeight = 254;
constexpr int kPanelHeight = 41;
constexpr TColor kPanelColor = 13816530;

QFont BoldSans()
{
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPixelSize(11);
    f.setBold(true);
    return f;
}

} // namespace

TfrmConfigAvisos::TfrmConfigAvisos(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmConfigAvisos"));
    setWindowTitle(QStringLiteral("Configuración de avisos"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setModal(true);
    setFixedSize(kWidth, kHeight);
    PintaFondo(this, Qt::white);

    EtiquetaNegrita(this, QStringLiteral("Servidor de correo (SMTP):"), 16, 16);
    EtiquetaNegrita(this, QStringLiteral("Puerto:"), 256, 16);
    EtiquetaNegrita(this, QStringLiteral("Dirección de correo destino:"), 16, 64);
    EtiquetaNegrita(this, QStringLiteral("Avisar cuando el disco tenga menos de:"), 16, 112);
    EtiquetaNegrita(this, QStringLiteral("Megabytes libres."), 148, 136);

    edServer = new QLineEdit(this);
    edServer->setObjectName(QStringLiteral("edServer"));
    edServer->setGeometry(16, 32, 233, 21);
    edMail = new QLineEdit(this);
    edMail->setObjectName(QStringLiteral("edMail"));
    edMail->setGeometry(16, 80, 289, 21);
    edLimiteMB = new QSpinBox(this);
    edLimiteMB->setObjectName(QStringLiteral("edLimiteMB"));
    edLimiteMB->setRange(0, 1000000);
    edLimiteMB->setGroupSeparatorShown(true);
    edLimiteMB->setFont(BoldSans());
    edLimiteMB->setGeometry(16, 132, 122, 21);
    btnMensajePrueba = new QPushButton(QStringLiteral("Mandar mensaje de prueba"), this);
    btnMensajePrueba->setObjectName(QStringLiteral("btnMensajePrueba"));
    btnMensajePrueba->setGeometry(16, 166, 289, 25);
    edPuerto = new QSpinBox(this);
    edPuerto->setObjectName(QStringLiteral("edPuerto"));
    // The full int range keeps the box from changing a value that is set from outside; with a
    // narrower range Qt would clamp it silently, and accepting would then write the clamped
    // number.
    edPuerto->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    edPuerto->setValue(25);
    edPuerto->setGeometry(256, 32, 49, 22);

    auto *panel = new QWidget(this);
    // The strip fills the bottom of the window: 254 - 41 puts its top at y = 213, clear of the
    // test button, which ends at 191. The controls on it are its children, so their coordinates
    // count from the strip's corner.
    panel->setGeometry(0, kHeight - kPanelHeight, kWidth, kPanelHeight);
    PintaFondo(panel, TColorToQColor(kPanelColor));
    chkActivar = new QCheckBox(QStringLiteral("Activar avisos"), panel);
    chkActivar->setObjectName(QStringLiteral("chkActivar"));
    chkActivar->move(16, 13);
    chkActivar->adjustSize();
    btnAceptar = new QPushButton(QStringLiteral("Aceptar"), panel);
    btnAceptar->setObjectName(QStringLiteral("btnAceptar"));
    btnAceptar->setGeometry(136, 9, 81, 28);
    btnCancelar = new QPushButton(QStringLiteral("Cancelar"), panel);
    btnCancelar->setObjectName(QStringLiteral("btnCancelar"));
    btnCancelar->setGeometry(224, 9, 81, 28);

    // Each call puts its second widget right after its first, so the chain has to be built from
    // front to back. The port comes after the test button in this order, although it stands beside
    // the server on screen.
    setTabOrder(edServer, edMail);
    setTabOrder(edMail, edLimiteMB);
    setTabOrder(edLimiteMB, btnMensajePrueba);
    setTabOrder(btnMensajePrueba, edPuerto);
    setTabOrder(edPuerto, chkActivar);
    setTabOrder(chkActivar, btnAceptar);
    setTabOrder(btnAceptar, btnCancelar);

    // Owned by the dialog through Qt's parent link, like the controls, so nothing is deleted by
    // hand. This one sender serves every test mail of the dialog.
    m_envio = new TEnvioCorreo(this);
    connect(m_envio, &TEnvioCorreo::Terminado, this,
            [this](bool ok, const QString &error) { PruebaTerminada(ok, error); });
    connect(btnAceptar, &QPushButton::clicked, this,
            [this] { GuardSlot([this] { btnAceptarClick(); }); });
    connect(btnCancelar, &QPushButton::clicked, this, [this] { btnCancelarClick(); });
    connect(btnMensajePrueba, &QPushButton::clicked, this,
            [this] { GuardSlot([this] { btnMensajePruebaClick(); }); });

    CentraEnPantalla(this);
}

TfrmConfigAvisos::~TfrmConfigAvisos() = default;

void TfrmConfigAvisos::btnAceptarClick()
{
    // A write that throws leaves the function before accept(), so the dialog stays open with the
    // operator's values still in it. For that reason accept() has to remain the last step.
    TIniFile ini(ArchivoINI);
    const QString config = QStringLiteral("CONFIG");
    ini.WriteString(config, QStringLiteral("MAIL"), edMail->text());
    ini.WriteString(config, QStringLiteral("SMTPServer"), edServer->text());
    ini.WriteInteger(config, QStringLiteral("SMTPPuerto"), edPuerto->value());
    ini.WriteInteger(config, QStringLiteral("LIMITEMB"), edLimiteMB->value());
    ini.WriteBool(config, QStringLiteral("ACTIVO"), chkActivar->isChecked());
    accept();
}

void TfrmConfigAvisos::btnCancelarClick()
{
    reject();
}

bool TfrmConfigAvisos::EnviandoPrueba() const
{
    // Asks the sender itself and not the button, whose state only mirrors it.
    return m_envio->Ocupado();
}

void TfrmConfigAvisos::btnMensajePruebaClick()
{
    // Takes the values from the controls and not from the file, so settings can be tried before
    // they are saved. The mail is a filled-in structure handed to the sender in one call.
    TCorreoAviso c;
    c.Servidor = edServer->text();
    c.Puerto = edPuerto->value();
    c.Remitente = Remitente;
    c.Destinos = edMail->text();
    c.Asunto = QString::fromUtf8(kAsuntoAviso);
    c.Texto = TextoMensajePrueba(VmkNow());
    c.TimeoutMs = TimeoutCorreoMs;
    // The button is switched off only when the sender takes the mail, because PruebaTerminada is
    // what switches it on again. Disabling it after a refusal could leave it off with no result to
    // come.
    if (m_envio->Envia(c))
        btnMensajePrueba->setEnabled(false);
}

void TfrmConfigAvisos::PruebaTerminada(bool ok, const QString &error)
{
    // Done first and for both outcomes, so that a failed test can be repeated too.
    btnMensajePrueba->setEnabled(true);
    if (ok) {
        // Logged before the message box, so the entry does not depend on the operator closing it.
        Log(QStringLiteral("Aviso - Mensaje de prueba enviado a ") + edMail->text(), 0, true,
            false);
        ShowMessage(QStringLiteral("El mensaje de prueba fue enviado."));
    } else {
        Log(QStringLiteral("Aviso - Error al mandar el mensaje de prueba: ") + error, 0, true,
            false);
        ShowMessage(QStringLiteral("No fue posible mandar el mensaje de prueba: ") + error);
    }
}
