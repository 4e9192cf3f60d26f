// The FTP settings dialog.
#include "FTPFrm.h"

#include "DialogosRecorder.h"
#include "VmkColors.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <limits>

namespace
{

// Builds a modal form of fixed size at absolute positions, with the fields on white above a grey
// strip that holds the switch and the buttons. The caller fills the controls after construction,
// runs exec() and reads them back while the dialog object still exists. Both buttons only end the
// dialog with a result code, so the fields reach the settings only when the caller sees Accepted.
constexpr int kWidth = 343;
constexpr int kHeight = 266;
constexpr int kPanelHeight = 41;
// 210 x 65536 + 210 x 256 + 210: an equal grey in all three channels, so their byte order does not
// matter.
constexpr TColor kPanelColor = 13816530;

} // namespace

TfrmFTP::TfrmFTP(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmFTP"));
    setWindowTitle(QStringLiteral("Servidor FTP"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setModal(true);
    setFixedSize(kWidth, kHeight);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    setFont(font);
    PintaFondo(this, Qt::white);

    EtiquetaNegrita(this, QStringLiteral("Servidor:"), 16, 20);
    EtiquetaNegrita(this, QStringLiteral("Puerto:"), 16, 64);
    EtiquetaNegrita(this, QStringLiteral("Usuario:"), 16, 112);
    EtiquetaNegrita(this, QStringLiteral("Contraseña:"), 176, 112);
    EtiquetaNegrita(this, QStringLiteral("Directorio:"), 16, 161);

    edServer = new QLineEdit(this);
    edServer->setObjectName(QStringLiteral("edServer"));
    edServer->setGeometry(16, 36, 308, 21);
    // A new QSpinBox accepts only 0 to 99, so the wider range has to be in place before the caller
    // sets a value: port 2121 would otherwise become 99.
    edPort = new QSpinBox(this);
    edPort->setObjectName(QStringLiteral("edPort"));
    // No limits of its own: any whole number is stored as typed.
    edPort->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    edPort->setGeometry(16, 80, 73, 21);
    edUsername = new QLineEdit(this);
    edUsername->setObjectName(QStringLiteral("edUsername"));
    edUsername->setGeometry(16, 128, 145, 21);
    edPassword = new QLineEdit(this);
    edPassword->setObjectName(QStringLiteral("edPassword"));
    edPassword->setEchoMode(QLineEdit::Password);
    // Every character shows as "*", not the style's dot.
    edPassword->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
    edPassword->setGeometry(176, 128, 148, 21);
    edRuta = new QLineEdit(this);
    edRuta->setObjectName(QStringLiteral("edRuta"));
    edRuta->setGeometry(16, 176, 308, 21);

    auto *panel = new QWidget(this);
    // The strip starts at 266 - 41 = 225, and its children are placed relative to it: a button at
    // y 8 stands at 233 in the dialog.
    panel->setGeometry(0, kHeight - kPanelHeight, kWidth, kPanelHeight);
    PintaFondo(panel, TColorToQColor(kPanelColor));
    chkActivo = new QCheckBox(QStringLiteral("Activar FTP"), panel);
    chkActivo->setObjectName(QStringLiteral("chkActivo"));
    chkActivo->move(16, 13);
    chkActivo->adjustSize();
    btnAceptar = new QPushButton(QStringLiteral("Aceptar"), panel);
    btnAceptar->setObjectName(QStringLiteral("btnAceptar"));
    btnAceptar->setGeometry(155, 8, 81, 28);
    // Enter in a text field presses this button.
    btnAceptar->setDefault(true);
    btnCancelar = new QPushButton(QStringLiteral("Cancelar"), panel);
    btnCancelar->setObjectName(QStringLiteral("btnCancelar"));
    btnCancelar->setGeometry(243, 8, 81, 28);

    // Each call puts its second widget right after its first, so the chain is built from front to
    // back.
    setTabOrder(edServer, edPort);
    setTabOrder(edPort, edUsername);
    setTabOrder(edUsername, edPassword);
    setTabOrder(edPassword, edRuta);
    setTabOrder(edRuta, chkActivo);
    setTabOrder(chkActivo, btnAceptar);
    setTabOrder(btnAceptar, btnCancelar);

    connect(btnAceptar, &QPushButton::clicked, this, [this] { btnAceptarClick(); });
    connect(btnCancelar, &QPushButton::clicked, this, [this] { btnCancelarClick(); });

    CentraEnPantalla(this);
}

void TfrmFTP::btnAceptarClick()
{
    done(QDialog::Accepted);
}

void TfrmFTP::btnCancelarClick()
{
    // The close box and Esc end the dialog the same way (QDialog::reject).
    done(QDialog::Rejected);
}
