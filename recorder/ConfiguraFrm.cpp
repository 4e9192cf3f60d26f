// The deck settings dialog (see ConfiguraFrm.h).
#include "ConfiguraFrm.h"

#include "AudioLayer.h"
#include "ConfiguraCore.h"
#include "CoolPanel.h"
#include "VmkDialogs.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>

namespace
{

// Builds the settings form at fixed pixel positions, fills its lists, loads one deck's saved
// settings into them and copies the result into a TConfDeck. The constructor creates the controls
// and connects the change handlers, FormCreate adds devices and hours, and SetDeck then loads the
// deck. That order matters, because selecting a saved position in a list that is still empty
// leaves it blank. Device and format changes refill the dependent input and bit rate lists, during
// loading as well as by hand. Nothing here writes the settings file: AplicaA only changes the
// structure it is given.
constexpr int kAlto = 21;

QFont Negrita()
{
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPointSize(8);
    f.setBold(true);
    return f;
}

QLabel *Etiqueta(QWidget *parent, const QString &text, int x, int y)
{
    auto *label = new QLabel(text, parent);
    label->setFont(Negrita());
    label->setAttribute(Qt::WA_TranslucentBackground);
    QPalette pal = label->palette();
    // Copies the active text colour to every colour group, so the captions do not turn grey when a
    // recording deck opens the dialog with its panel disabled.
    pal.setColor(QPalette::WindowText, pal.color(QPalette::Active, QPalette::WindowText));
    label->setPalette(pal);
    label->move(x, y);
    label->adjustSize();
    return label;
}

QComboBox *Lista(QWidget *parent, const char *name, int x, int y, int width,
                 const QStringList &items = {})
{
    auto *combo = new QComboBox(parent);
    combo->setObjectName(QLatin1String(name));
    // The text stays editable, as the operator may type a value; typing never adds an item.
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert);
    combo->setGeometry(x, y, width, kAlto);
    combo->addItems(items);
    // Qt makes the first item current when items enter an empty list; this clears it, so an unset
    // field shows blank rather than a value nobody chose.
    combo->setCurrentIndex(-1);
    return combo;
}

QLineEdit *Texto(QWidget *parent, const char *name, int x, int y, int width)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setGeometry(x, y, width, kAlto);
    return edit;
}

} // namespace

TfrmConfigura::TfrmConfigura(QWidget *owner) : TFrmOKCancel(owner)
{
    setObjectName(QStringLiteral("frmConfigura"));
    setWindowTitle(QStringLiteral("Configuración..."));

    // The main panel in its flat look, without rounded corners.
    pnlMain->SetPanelStyle(psFlat);
    pnlMain->SetRoundedCorners(0);
    pnlBotones->setFrameShape(QFrame::NoFrame);

    QWidget *p = pnlMain;
    Etiqueta(p, QStringLiteral("Estación:"), 16, 16);
    edEstacion = Texto(p, "edEstacion", 16, 32, 204);
    Etiqueta(p, QStringLiteral("Hora de inicio:"), 236, 16);
    cmbInicio = Lista(p, "cmbInicio", 236, 32, 89);
    Etiqueta(p, QStringLiteral("Hora de fin:"), 340, 16);
    cmbFin = Lista(p, "cmbFin", 340, 32, 89);
    Etiqueta(p, QStringLiteral("Tarjeta (dispositivo):"), 16, 68);
    cmbTarjetas = Lista(p, "cmbTarjetas", 16, 84, 413);
    Etiqueta(p, QStringLiteral("Entrada:"), 16, 116);
    cmbEntradas = Lista(p, "cmbEntradas", 16, 132, 204);
    Etiqueta(p, QStringLiteral("Canal:"), 236, 116);
    cmbCanal = Lista(p, "cmbCanal", 236, 132, 193, configura::Canales());
    Etiqueta(p, QStringLiteral("Formato:"), 18, 215);
    cmbFormato = Lista(p, "cmbFormato", 18, 231, 204, configura::Formatos());
    Etiqueta(p, QStringLiteral("Muestreo:"), 238, 215);
    cmbMuestreos = Lista(p, "cmbMuestreos", 238, 231, 89, configura::Muestreos());
    Etiqueta(p, QStringLiteral("bits/seg:"), 342, 215);
    // Starts without items because the bit rates depend on the format; LlenaBitsSeg supplies them.
    cmbBitsSeg = Lista(p, "cmbBitsSeg", 342, 231, 89);
    Etiqueta(p, QStringLiteral("Ruta:"), 18, 263);
    edRuta = Texto(p, "edRuta", 18, 277, 309);
    edRuta->setFont(Negrita());
    QAction *buscar = edRuta->addAction(style()->standardIcon(QStyle::SP_DirOpenIcon),
                                        QLineEdit::TrailingPosition);
    buscar->setObjectName(QStringLiteral("actBuscaRuta"));
    connect(buscar, &QAction::triggered, this, [this] { GuardSlot([this] { BuscaRuta(); }); });
    Etiqueta(p, QStringLiteral("min./archivo:"), 342, 263);
    cbduracion = Lista(p, "cbduracion", 342, 277, 89, configura::Duraciones());

    // Over the input and channel row while the deck records a stream.
    pnlURL = new QFrame(p);
    pnlURL->setObjectName(QStringLiteral("pnlURL"));
    // Spans y 111 to 209, which hides the input and channel row (116 to 153) and ends above the
    // format row at 215. The controls inside are placed relative to this panel.
    pnlURL->setGeometry(0, 111, 453, 98);
    pnlURL->setFrameShape(QFrame::NoFrame);
    // Without a filled background the covered row would show through.
    pnlURL->setAutoFillBackground(true);
    QPalette white = pnlURL->palette();
    white.setColor(QPalette::Window, Qt::white);
    pnlURL->setPalette(white);
    Etiqueta(pnlURL, QStringLiteral("URL"), 18, 5);
    edURL = Texto(pnlURL, "edURL", 16, 21, 413);
    Etiqueta(pnlURL, QStringLiteral("Tarjeta para monitor:"), 16, 51);
    cmbTarjetasMonitor = Lista(pnlURL, "cmbTarjetasMonitor", 16, 67, 413);
    chkMonitorActivo = new QCheckBox(QStringLiteral("Activo"), pnlURL);
    chkMonitorActivo->setObjectName(QStringLiteral("chkMonitorActivo"));
    chkMonitorActivo->setFont(Negrita());
    chkMonitorActivo->setGeometry(368, 48, 61, 17);
    pnlURL->hide();
    pnlURL->raise();

    QWidget *order[] = {edEstacion,         cmbInicio,       cmbFin,     cmbTarjetas,
                        cmbEntradas,        cmbCanal,        cmbFormato, cmbMuestreos,
                        cmbBitsSeg,         edRuta,          cbduracion, edURL,
                        cmbTarjetasMonitor, chkMonitorActivo};
    // Links neighbouring pairs, so 14 controls take 13 calls; the bound i + 1 keeps order[i + 1]
    // inside the array.
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);

    // A change handler runs whenever the list's selection or text changes, by the operator or
    // by the dialog's own code.
    const auto onDevice = [this] { GuardSlot([this] { cmbTarjetasPropertiesChange(); }); };
    connect(cmbTarjetas, &QComboBox::currentTextChanged, this, onDevice);
    connect(cmbTarjetasMonitor, &QComboBox::currentTextChanged, this, onDevice);
    connect(cmbFormato, &QComboBox::currentTextChanged, this,
            [this] { GuardSlot([this] { cmbFormatoPropertiesChange(); }); });

    SetClientSize(453, 357);
}

void TfrmConfigura::FormCreate()
{
    TFrmOKCancel::FormCreate();
    {
        // Filling the lists selects nothing, so it changes no text.
        const QSignalBlocker devices(cmbTarjetas);
        const QSignalBlocker monitors(cmbTarjetasMonitor);
        // Devices are added in BASS order from 0, and one without a name still gets an entry, so a
        // list position serves directly as the device number. Skipping an entry would shift all
        // later ones.
        BASS_DEVICEINFO info{};
        for (DWORD d = 0; BASS_RecordGetDeviceInfo(d, &info); ++d)
            cmbTarjetas->addItem(QString::fromUtf8(info.name ? info.name : ""));
        // The stream entry follows the sound cards, so its position moves with their number: 3
        // with three cards, 4 with four. Code that needs to know whether a stream is chosen
        // therefore compares the text, not the position.
        cmbTarjetas->addItem(configura::kItemURL);
        cmbTarjetas->setCurrentIndex(-1);
        for (DWORD d = 0; BASS_GetDeviceInfo(d, &info); ++d)
            cmbTarjetasMonitor->addItem(QString::fromUtf8(info.name ? info.name : ""));
        cmbTarjetasMonitor->setCurrentIndex(-1);
    }
    cmbInicio->clear();
    cmbFin->clear();
    cmbInicio->addItems(configura::HorasInicio());
    cmbFin->addItems(configura::HorasFin());
    cmbInicio->setCurrentIndex(-1);
    cmbFin->setCurrentIndex(-1);
}

int TfrmConfigura::ItemIndex(const QComboBox *combo)
{
    // The item chosen, by its position: two sound cards of one model have the same name, and
    // the second must not store the first's number. Only a typed text is looked up by name.
    const int chosen = combo->currentIndex();
    // While the operator types over an item, currentIndex still names the old one, so it counts
    // only if its text is still what the list shows.
    if (chosen >= 0 && combo->itemText(chosen) == combo->currentText())
        return chosen;
    return combo->findText(combo->currentText(), Qt::MatchExactly | Qt::MatchCaseSensitive);
}

void TfrmConfigura::SetItemIndex(QComboBox *combo, int index)
{
    // A position outside the list clears the selection; a format stored as 255 for "none" comes
    // back as -1 this way.
    combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : -1);
}

void TfrmConfigura::SetDeck(int numDeck)
{
    m_NumDeck = numDeck;
    LeeINI();
}

void TfrmConfigura::LeeINI()
{
    const TConfDeck c = deck::LeeConfDeck(deck::RutaConfDecks(), m_NumDeck);
    SetItemIndex(cmbFormato, c.Formato);
    // The bit rates follow the format, so the format is selected first. Every call also resets the
    // bit rate, which is why the saved one is selected only after the last call.
    LlenaBitsSeg();
    SetItemIndex(cmbCanal, c.Canal);
    LlenaBitsSeg();
    edEstacion->setText(c.Estacion);
    edRuta->setText(c.Ruta);
    SetItemIndex(cmbTarjetas, c.Dispositivo);
    // Called directly because selecting the position that is already current changes no text and
    // raises no signal, yet the input list must be filled before an input can be selected.
    cmbTarjetasPropertiesChange();
    SetItemIndex(cmbEntradas, c.Entrada);
    SetItemIndex(cmbInicio, c.Inicio);
    SetItemIndex(cmbFin, c.Fin);
    edURL->setText(c.URL);
    chkMonitorActivo->setChecked(c.MonitorActivo);
    SetItemIndex(cmbMuestreos, configura::PosicionDe(configura::Muestreos(), c.Muestreo));
    // Run again after the saved sample rate is selected: a format with a fixed rate puts that list
    // back on its first item.
    LlenaBitsSeg();
    SetItemIndex(cbduracion, configura::PosicionDe(configura::Duraciones(), c.MinArchivo));
    // The saved rate is looked up among the items now in the list, since these differ by format.
    QStringList bits;
    for (int i = 0; i < cmbBitsSeg->count(); ++i)
        bits << cmbBitsSeg->itemText(i);
    SetItemIndex(cmbBitsSeg, configura::PosicionDe(bits, c.BitRate));
    pnlURL->setVisible(cmbTarjetas->currentText() == configura::kItemURL);
    SetItemIndex(cmbTarjetasMonitor, c.TarjetaMonitor);
}

void TfrmConfigura::cmbTarjetasPropertiesChange()
{
    if (cmbTarjetas->currentText() == configura::kItemURL) {
        pnlURL->show();
        return;
    }
    pnlURL->hide();
    const int device = ItemIndex(cmbTarjetas);
    // Errors of the device calls are not reported: a device without inputs gives an empty list.
    BASS_RecordInit(device);
    // BASS_RecordInit fails on a device that is already initialised, so the device is also
    // selected explicitly; the input names below are read from the current one. It stays current
    // afterwards, and a deck selects its own again before recording.
    BASS_RecordSetDevice(DWORD(device));
    // Inputs are numbered from 0 until BASS returns no name, so position equals input number.
    // Refilling drops the earlier choice and selects the first input, or nothing if there are
    // none.
    cmbEntradas->clear();
    for (int input = 0;; ++input) {
        const char *name = BASS_RecordGetInputName(input);
        if (!name)
            break;
        cmbEntradas->addItem(QString::fromUtf8(name));
    }
    SetItemIndex(cmbEntradas, 0);
}

void TfrmConfigura::cmbFormatoPropertiesChange()
{
    LlenaBitsSeg();
}

int TfrmConfigura::FormatoSeleccionado() const
{
    // Works from the text, so a typed format counts as well as a chosen one.
    return configura::FormatoSeleccionado(cmbFormato->currentText());
}

void TfrmConfigura::LlenaBitsSeg()
{
    cmbBitsSeg->clear();
    // Enabled first, as the previous format may have locked the list; otherwise it would stay
    // locked after a change to a format with a free rate.
    cmbMuestreos->setEnabled(true);
    const int formato = FormatoSeleccionado();
    cmbBitsSeg->addItems(configura::BitsSeg(formato));
    if (configura::MuestreoFijo(formato)) {
        SetItemIndex(cmbMuestreos, 0);
        cmbMuestreos->setEnabled(false);
    }
    SetItemIndex(cmbBitsSeg, 0);
}

// Only the fields assigned here change. The deck passes itself, so its live settings take the
// values at once.
void TfrmConfigura::AplicaA(TConfDeck &c) const
{
    c.Formato = uint8_t(ItemIndex(cmbFormato)); // -1 is kept as 255: a format that records nothing
    c.Canal = int8_t(ItemIndex(cmbCanal));
    c.Estacion = edEstacion->text();
    c.Ruta = edRuta->text();
    c.Dispositivo = ItemIndex(cmbTarjetas);
    c.Entrada = ItemIndex(cmbEntradas);
    c.Inicio = ItemIndex(cmbInicio);
    c.Fin = ItemIndex(cmbFin);
    // The three number lists store the number shown, not a position, so a typed 45 minutes is kept
    // even if the list has no such item.
    c.Muestreo = configura::EnteroDeTexto(cmbMuestreos->currentText());
    c.BitRate = configura::EnteroDeTexto(cmbBitsSeg->currentText());
    c.MinArchivo = configura::EnteroDeTexto(cbduracion->currentText());
    c.GrabandoURL = cmbTarjetas->currentText() == configura::kItemURL;
    c.URL = edURL->text();
    c.TarjetaMonitor = ItemIndex(cmbTarjetasMonitor);
    c.MonitorActivo = chkMonitorActivo->isChecked();
}

bool TfrmConfigura::ValidateData(QStringList &Errors)
{
    Errors << configura::ProblemasDeConfiguracion(
        edEstacion->text(), cmbTarjetas->currentText() == configura::kItemURL, edURL->text());
    // Messages already in Errors on entry also make the result false.
    return Errors.isEmpty();
}

void TfrmConfigura::BuscaRuta()
{
    const QString folder = PromptFolder(QStringLiteral("Seleccione la ruta"), QStringLiteral("/"));
    // An empty result keeps the current path. A missing final slash does no harm, since the deck's
    // AjustaRuta adds it before recording.
    if (!folder.isEmpty())
        edRuta->setText(folder);
}
