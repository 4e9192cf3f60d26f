// The deck settings dialog: its lists and their dependencies (URL panel, bit rates by format,
// the fixed sample rate of M4A), what a confirmed dialog stores, Cancel, the recording deck's
// read-only view, the refusal of unsafe settings, and a deck that records from the device or
// stream chosen in the dialog.
#include "DeckTestSupport.h"

#include "BaseVariables.h"
#include "ConfiguraCore.h"
#include "ConfiguraFrm.h"
#include "CoolPanel.h"
#include "DebugFrm.h"
#include "Deck1Frm.h"
#include "ModalTestSupport.h"
#include "ServiceSupport.h"
#include "VmkDialogs.h"
#include "VmkLevel.h"
#include "vmkDebugUtils.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace decktest;
using namespace modaltest;

namespace
{

QStringList Items(const QComboBox *c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

// Asks BASS for index 0, 1, 2 and so on until a request fails, so a machine without recording
// devices gives 0. The dialog puts "URL" right after the devices, which makes this count the
// position of that item too.
int RecordingDeviceCount()
{
    BASS_DEVICEINFO info{};
    DWORD n = 0;
    while (BASS_RecordGetDeviceInfo(n, &info))
        ++n;
    return int(n);
}

// Two sound cards of one model, as a rack often has: two null sinks of the same description on
// the test sound server, for the length of a test. Their monitors are two recording devices of
// one name, the sinks two output devices of one name.
class TwinCards
{
public:
    static constexpr const char *kName = "QvTwinCard";

    TwinCards()
    {
        for (const char *sink : {"qv_twin_1", "qv_twin_2"}) {
            QProcess pactl;
            pactl.start("pactl", {"load-module", "module-null-sink",
                                  QStringLiteral("sink_name=%1").arg(sink), "rate=48000",
                                  QStringLiteral("sink_properties=device.description=%1")
                                      .arg(QLatin1String(kName))});
            bool ok = false;
            // waitForFinished is false when pactl could not start or ran past ten seconds, and the
            // exit code is then not looked at. On success pactl prints the number of the new
            // module, which is needed to unload it.
            if (pactl.waitForFinished(10000) && pactl.exitCode() == 0) {
                const int module = pactl.readAllStandardOutput().trimmed().toInt(&ok);
                if (ok)
                    m_Modules.push_back(module);
            }
        }
        // The device lists are read afresh from device 0 on.
        BASS_DEVICEINFO info{};
        BASS_RecordGetDeviceInfo(0, &info);
        BASS_GetDeviceInfo(0, &info);
    }
    // Unloads by the recorded numbers, so a pair of which one sink loaded is removed as well.
    // QProcess::execute waits for pactl to end, so the commands have finished before the next test
    // starts.
    ~TwinCards()
    {
        for (int module : m_Modules)
            QProcess::execute("pactl", {"unload-module", QString::number(module)});
    }
    // A sink that failed to load raises nothing in the constructor; it shows here as an incomplete
    // pair, so a test has to ask before it relies on the cards.
    bool Loaded() const { return m_Modules.size() == 2; }
    // The recording device (the monitor) and the output device of the second card.
    static int SecondRecordingDevice() { return RecordingDevice("qv_twin_2.monitor"); }
    // Searches by driver, since both cards have the same name and a search by name would stop at
    // the first. It starts at 1 because output device 0 is the no-sound device, and returns -1
    // when the sink is not there.
    static int SecondOutputDevice()
    {
        BASS_DEVICEINFO info{};
        for (DWORD d = 1; BASS_GetDeviceInfo(d, &info); ++d)
            if (info.driver && QByteArray(info.driver) == "qv_twin_2")
                return int(d);
        return -1;
    }

private:
    std::vector<int> m_Modules;
};

// Fixture for the dialog on its own, through Dialog(), or opened from a deck, through
// OpenFromDeck(). Message boxes are answered OK and recorded, so none keeps a test waiting for a
// click and Messages() can tell afterwards what was shown.
class Configura : public DeckFixture
{
protected:
    void SetUp() override
    {
        DeckFixture::SetUp();
        ClearDialogsShownForTests();
        SetDialogResponderForTests([](const TDialogRequest &, QString &) { return int(mrOk); });
    }
    // Undoes SetUp in reverse. The responder and the recorded boxes are kept outside the fixture
    // and would otherwise reach the next test.
    void TearDown() override
    {
        SetDialogResponderForTests({});
        ClearDialogsShownForTests();
        DeckFixture::TearDown();
    }

    std::unique_ptr<TfrmConfigura> Dialog(int numDeck)
    {
        std::unique_ptr<TfrmConfigura> d(TFrmBase::Create<TfrmConfigura>());
        d->SetDeck(numDeck);
        return d;
    }

    // Opens the deck's dialog through its button; act works on it while it is open.
    void OpenFromDeck(TfrmDeck1 &deck, std::function<void(TfrmConfigura *)> act)
    {
        bool opened = false;
        // The handler has to be registered before the click, because the click runs the modal
        // dialog and returns after it has closed. Capturing the locals by reference holds for the
        // same reason.
        WhenModalOpens([&](QWidget *w) {
            auto *d = qobject_cast<TfrmConfigura *>(w);
            opened = d != nullptr;
            if (d)
                act(d);
            // A dialog that act left open is closed with Cancel, otherwise the click below would
            // not return. One that act closed through OK or Cancel is no longer visible and keeps
            // its result.
            if (w->isVisible())
                static_cast<QDialog *>(w)->done(mrCancel);
        });
        deck.btnConfig->click();
        EXPECT_TRUE(opened);
    }

    QStringList Messages() const
    {
        QStringList out;
        for (const TDialogRequest &r : DialogsShownForTests())
            out << r.text;
        return out;
    }
};

} // namespace

TEST(ConfiguraCore, ListsNumbersAndFormats)
{
    EXPECT_EQ(configura::HorasInicio().size(), 24);
    EXPECT_EQ(configura::HorasInicio().front(), "00:00");
    EXPECT_EQ(configura::HorasFin().back(), "23:59");
    struct Case {
        const char *text;
        int formato;
        int bits;
    };
    // Letter case does not matter, and a text that is no known format, the empty one included,
    // gives 2, for which there are no bit rates.
    for (const Case &c :
         {Case{"MP3", 0, 6}, Case{"m4a", 1, 6}, Case{"OGG", 2, 0}, Case{"", 2, 0}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(configura::FormatoSeleccionado(c.text), c.formato);
        EXPECT_EQ(configura::BitsSeg(c.formato).size(), c.bits);
    }
    EXPECT_EQ(configura::BitsSeg(0).back(), "256000");
    EXPECT_EQ(configura::BitsSeg(1).front(), "8000");
    // Spaces around the number are accepted and a sign is kept. Text that is not a whole number
    // counts as 0, so "12.5" gives 0 and not 12.
    for (auto [text, value] :
         {std::pair{"20", 20}, {" 44100 ", 44100}, {"", 0}, {"abc", 0}, {"12.5", 0}, {"-3", -3}})
        EXPECT_EQ(configura::EnteroDeTexto(text), value) << text;
    EXPECT_EQ(configura::PosicionDe(configura::Duraciones(), 60), 4);
    EXPECT_EQ(configura::PosicionDe(configura::Duraciones(), 20), -1);
}

TEST(ConfiguraCore, RefusesStationsOutsideTheRootAndUrlsTheLayerCannotOpen)
{
    struct Case {
        const char *estacion;
        bool url;
        const char *texto;
        int problemas;
    };
    // Dots are refused as the whole name, not inside a longer one such as "Radio ...". The scheme
    // is compared without regard to case, but the text is not trimmed, so a leading space is a
    // problem. The last row has a bad name and a bad address and counts 2: one problem does not
    // hide the other.
    const Case cases[] = {
        {"XEW", false, "", 0},
        {"Radio ...", false, "", 0},
        {".", false, "", 1},
        {"..", false, "", 1},
        {"../etc", false, "", 1},
        {"a/b", false, "", 1},
        {"XEW", true, "http://radio.example/live", 0},
        {"XEW", true, "HTTPS://radio.example/live", 0},
        {"XEW", true, "", 0}, // the deck reports it as incomplete
        {"XEW", true, "file:///etc/passwd", 1},
        {"XEW", true, "pipe:cat", 1},
        {"XEW", true, " http://radio.example", 1},
        {"XEW", false, "file:///etc/passwd", 0}, // kept, but a device deck never opens it
        {"..", true, "ftp://x", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.estacion << " " << c.texto);
        const QStringList p = configura::ProblemasDeConfiguracion(c.estacion, c.url, c.texto);
        EXPECT_EQ(p.size(), c.problemas);
    }
}

TEST_F(Configura, DeckWithoutSectionOpensWithTheDefaults)
{
    auto d = Dialog(3);
    EXPECT_EQ(d->windowTitle(), "Configuración...");
    EXPECT_EQ(d->size(), QSize(453, 357));
    EXPECT_EQ(d->btnAceptar->x(), 274);
    EXPECT_EQ(d->btnCancelar->x(), 361);
    const int devices = RecordingDeviceCount();
    ASSERT_EQ(d->cmbTarjetas->count(), devices + 1);
    EXPECT_EQ(d->cmbTarjetas->itemText(devices), "URL");
    EXPECT_EQ(d->cmbInicio->currentText(), "00:00");
    EXPECT_EQ(d->cmbFin->currentText(), "23:59");
    EXPECT_EQ(d->cmbFormato->currentText(), "M4A");
    EXPECT_EQ(d->cmbMuestreos->currentText(), "44100");
    EXPECT_FALSE(d->cmbMuestreos->isEnabled());
    EXPECT_EQ(Items(d->cmbBitsSeg).front(), "8000");
    EXPECT_EQ(d->cmbBitsSeg->currentText(), ""); // BitRate 0 is not an item
    EXPECT_EQ(d->cmbCanal->currentText(), "");
    EXPECT_EQ(d->cbduracion->currentText(), "60");
    EXPECT_EQ(TfrmConfigura::ItemIndex(d->cmbTarjetasMonitor), 0); // the no-sound device
    // Device 0 is the first recording device (or, on a machine without any, the "URL" item).
    EXPECT_EQ(d->pnlURL->isHidden(), devices > 0);
    if (devices > 0) {
        EXPECT_EQ(TfrmConfigura::ItemIndex(d->cmbTarjetas), 0);
        EXPECT_EQ(TfrmConfigura::ItemIndex(d->cmbEntradas), d->cmbEntradas->count() ? 0 : -1);
    }

    // Canal and BitRate start at values the dialog does not show, so the -1 and 0 found afterwards
    // prove that AplicaA overwrote them from the blank lists instead of leaving them alone.
    TConfDeck c;
    c.Canal = 5;
    c.BitRate = 7;
    d->AplicaA(c);
    EXPECT_EQ(c.Canal, -1);
    EXPECT_EQ(c.BitRate, 0);
    EXPECT_EQ(c.Formato, 1);
    EXPECT_EQ(c.Muestreo, 44100);
    EXPECT_EQ(c.MinArchivo, 60);
    EXPECT_EQ(c.Inicio, 0);
    EXPECT_EQ(c.Fin, 23);
    EXPECT_EQ(c.GrabandoURL, devices == 0);
}

TEST_F(Configura, FormatDecidesBitRatesAndSampleRate)
{
    auto d = Dialog(0);
    d->cmbFormato->setCurrentText("MP3");
    EXPECT_TRUE(d->cmbMuestreos->isEnabled());
    EXPECT_EQ(Items(d->cmbBitsSeg), configura::BitsSeg(0));
    EXPECT_EQ(d->cmbBitsSeg->currentText(), "16000");
    // 22050 is chosen first so that the 44100 expected after the change to M4A must have been put
    // there by that change and is not just a value left from before.
    d->cmbMuestreos->setCurrentText("22050");
    d->cmbFormato->setCurrentIndex(1);
    EXPECT_EQ(d->cmbMuestreos->currentText(), "44100");
    EXPECT_FALSE(d->cmbMuestreos->isEnabled());
    EXPECT_EQ(Items(d->cmbBitsSeg).back(), "128000");
    d->cmbFormato->setCurrentText("WAV"); // typed: no format, no bit rates
    EXPECT_EQ(d->cmbBitsSeg->count(), 0);
    EXPECT_TRUE(d->cmbMuestreos->isEnabled());
    TConfDeck c;
    d->AplicaA(c);
    // A typed format that is not in the list is stored as 255, and together with the bit rate of 0
    // the deck counts as not configured.
    EXPECT_EQ(c.Formato, 255);
    EXPECT_EQ(c.BitRate, 0);
    EXPECT_FALSE(deck::EstaConfigurado(c));
}

TEST_F(Configura, UrlItemShowsTheUrlPanelAndStoresItsPosition)
{
    // With a sound server, the monitor list ends with two cards of one name: the second is
    // chosen, and its own position is stored.
    std::optional<TwinCards> twins;
    // The cards must be loaded before Dialog() for its lists to contain them. Being declared
    // before the dialog, they are also unloaded after it is destroyed.
    if (HaveSound())
        twins.emplace();
    auto d = Dialog(0);
    int monitor = d->cmbTarjetasMonitor->count() - 1;
    if (twins && twins->Loaded()) {
        monitor = TwinCards::SecondOutputDevice();
        ASSERT_GT(monitor, 0);
        ASSERT_EQ(d->cmbTarjetasMonitor->itemText(monitor), TwinCards::kName);
        // findText returns the first match, so this proves that looking the chosen card up by name
        // would lead to its twin. The TarjetaMonitor checked below therefore shows that the
        // position itself was used.
        ASSERT_LT(d->cmbTarjetasMonitor->findText(TwinCards::kName), monitor);
    }
    d->cmbCanal->setCurrentIndex(2);
    d->cmbTarjetas->setCurrentText("URL");
    EXPECT_FALSE(d->pnlURL->isHidden());
    d->edURL->setText("http://127.0.0.1:1/radio");
    d->chkMonitorActivo->setChecked(true);
    d->cmbTarjetasMonitor->setCurrentIndex(monitor);
    EXPECT_FALSE(d->pnlURL->isHidden()); // the monitor list's handler looks at the device list
    TConfDeck c;
    d->AplicaA(c);
    EXPECT_TRUE(c.GrabandoURL);
    // "URL" follows the devices, so its position equals their number: with three devices at 0 to
    // 2, Dispositivo becomes 3. GrabandoURL marks that this is not a device.
    EXPECT_EQ(c.Dispositivo, RecordingDeviceCount());
    EXPECT_EQ(c.Canal, 2);
    EXPECT_EQ(c.URL, "http://127.0.0.1:1/radio");
    EXPECT_EQ(c.TarjetaMonitor, monitor);
    EXPECT_TRUE(c.MonitorActivo);
    // A text typed over the list is looked up by its name.
    d->cmbTarjetasMonitor->setCurrentText(d->cmbTarjetasMonitor->itemText(0));
    EXPECT_EQ(TfrmConfigura::ItemIndex(d->cmbTarjetasMonitor), 0);
    if (d->cmbTarjetas->count() > 1) {
        d->cmbTarjetas->setCurrentIndex(0);
        EXPECT_TRUE(d->pnlURL->isHidden());
    }
}

TEST_F(Configura, OkStoresTheSectionAndCancelChangesNothing)
{
    if (RecordingDeviceCount() == 0)
        QV_SKIP_WITHOUT("pulse", "no recording device: the deck could not be complete");
    TConfDeck before = DeviceDeck("ANTES");
    WriteSection(0, before);
    TfrmDeck1 deck(&m_Host, 0);
    // Taken after the deck has been built, so that a write by its constructor would not count as a
    // change made by the cancelled dialog.
    const QString saved = ReadConfText();

    OpenFromDeck(deck, [](TfrmConfigura *d) {
        d->edEstacion->setText("CAMBIADA");
        d->btnCancelar->click();
    });
    EXPECT_EQ(ReadConfText(), saved);
    EXPECT_EQ(deck.Estacion, "ANTES");
    EXPECT_TRUE(Messages().isEmpty());

    OpenFromDeck(deck, [](TfrmConfigura *d) {
        EXPECT_EQ(d->edEstacion->text(), "ANTES");
        d->edEstacion->setText("XEQK");
        d->cmbFormato->setCurrentText("MP3");
        d->cmbBitsSeg->setCurrentText("64000");
        d->cmbMuestreos->setCurrentText("22050");
        d->cmbCanal->setCurrentIndex(1);
        // The position in the list is the hour, so 6 and 20 come back below as Inicio and Fin.
        d->cmbInicio->setCurrentIndex(6);
        d->cmbFin->setCurrentIndex(20);
        d->cbduracion->setCurrentText("20"); // typed: not an item
        d->btnAceptar->click();
    });
    EXPECT_EQ(deck.Estacion, "XEQK");
    EXPECT_EQ(deck.lblEstacion->text(), "XEQK");
    EXPECT_EQ(deck.Formato, 0);
    EXPECT_EQ(deck.BitRate, 64000);
    EXPECT_EQ(deck.Muestreo, 22050);
    EXPECT_EQ(deck.Canal, 1);
    EXPECT_EQ(deck.Inicio, 6);
    EXPECT_EQ(deck.Fin, 20);
    EXPECT_EQ(deck.MinArchivo, 20);
    const TConfDeck stored = deck::LeeConfDeck(m_Path, 0);
    EXPECT_EQ(stored.Estacion, "XEQK");
    EXPECT_EQ(stored.MinArchivo, 20);
    EXPECT_EQ(stored.Canal, 1);
    EXPECT_TRUE(Messages().isEmpty()); // complete

    // 20 is not among the minutes: the next opening shows none, and confirming stores 0.
    OpenFromDeck(deck, [](TfrmConfigura *d) {
        EXPECT_EQ(d->cbduracion->currentText(), "");
        d->btnAceptar->click();
    });
    // The blank box yields 0 minutes although 20 was stored a moment ago, and the deck then counts
    // as incomplete. This message is the first of the test, as the cancelled dialog and the
    // earlier confirmation gave none.
    EXPECT_EQ(deck::LeeConfDeck(m_Path, 0).MinArchivo, 0);
    EXPECT_EQ(Messages(), QStringList{"La configuración no está completa."});
}

TEST_F(Configura, UnsafeSettingsAreRefusedWithTheirReasons)
{
    WriteSection(0, DeviceDeck("ANTES"));
    TfrmDeck1 deck(&m_Host, 0);
    const QString saved = ReadConfText();
    OpenFromDeck(deck, [this](TfrmConfigura *d) {
        d->edEstacion->setText("..");
        d->cmbTarjetas->setCurrentText("URL");
        d->edURL->setText("file:///etc/passwd");
        d->btnAceptar->click();
        // A refusal leaves the dialog open for correction, so the test closes it with Cancel. An
        // ASSERT that fails here leaves just the lambda, and OpenFromDeck then closes the dialog
        // that is still visible.
        EXPECT_TRUE(d->isVisible()) << "the dialog stays open";
        ASSERT_EQ(Messages().size(), 1);
        EXPECT_EQ(DialogsShownForTests()[0].type, mtError);
        EXPECT_EQ(Messages()[0], "No es posible aceptar por las siguientes causas:\r\n\r\n"
                                 "- El nombre de la estación no puede ser \".\" ni \"..\".\r\n\r\n"
                                 "- La URL debe comenzar con http:// o https://.\r\n");
        d->btnCancelar->click();
    });
    EXPECT_EQ(ReadConfText(), saved);
    EXPECT_EQ(deck.Estacion, "ANTES");
}

TEST_F(Configura, RecordingDeckOnlyShowsItsSettings)
{
    TConfDeck c = DeviceDeck("");
    WriteSection(0, c); // incomplete: no station
    TfrmDeck1 deck(&m_Host, 0);
    deck.SetGrabando(true);
    OpenFromDeck(deck, [](TfrmConfigura *d) {
        EXPECT_FALSE(d->pnlMain->isEnabled());
        EXPECT_FALSE(d->edEstacion->isEnabled());
        EXPECT_TRUE(d->btnAceptar->isHidden());
        EXPECT_TRUE(d->btnCancelar->isVisible());
        PressKey(d, Qt::Key_Escape);
        EXPECT_EQ(d->result(), mrCancel);
    });
    deck.SetGrabando(false);
    // The station is missing, so the message appears even though the dialog was cancelled. Over a
    // complete deck, as in OkStoresTheSectionAndCancelChangesNothing, cancelling gives none.
    EXPECT_EQ(Messages(), QStringList{"La configuración no está completa."});
}

TEST_F(Configura, ToolsKeyOpensTheDebugWindowAndTheCornerWantsAPasswordThatIsSet)
{
    std::unique_ptr<TfrmConfigura> d = Dialog(0);
    d->show();
    d->activateWindow();
    // Whether how opens the developer tools for the dialog (which are closed again at once).
    const auto opens = [&](std::function<void()> how) {
        // Stays null when no modal window opens or one of another kind does, and the comparison
        // below is then false. The tools have to belong to this very dialog to count as opened.
        TFrmBase *toolsFor = nullptr;
        WhenModalOpens([&](QWidget *w) {
            if (auto *tools = qobject_cast<TFrmDebug *>(w))
                toolsFor = tools->Form();
            static_cast<QDialog *>(w)->done(mrCancel);
        });
        how();
        return toolsFor == d.get();
    };
    EXPECT_TRUE(opens([&] {
        PressKey(d.get(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
    }));
    // The warning came first, outside debug mode.
    ASSERT_FALSE(DialogsShownForTests().empty());
    EXPECT_TRUE(DialogsShownForTests()[0].text.startsWith("P E L I G R O"));

    // The bar's corner asks for the administrator password; the recorder sets none, so nothing
    // typed opens the tools.
    QString typed;
    // Captures typed by reference, so assigning to the variable changes what the next password
    // prompt receives without installing the responder again. Boxes of other kinds are just
    // answered OK.
    SetDialogResponderForTests([&typed](const TDialogRequest &r, QString &value) {
        if (r.kind == TDialogKind::Password)
            value = typed;
        return int(mrOk);
    });
    ASSERT_TRUE(AdminPassword.isEmpty());
    int prompts = 0;
    // The empty attempt is the delicate one: it equals the empty AdminPassword, yet must not count
    // as a match. Clearing the record on each round makes the expected size 1, the prompt itself
    // with no further box.
    for (const char *attempt : {"", "vormak", "admin"}) {
        typed = attempt;
        ClearDialogsShownForTests();
        DoubleClick(d->pnlBotones, QPoint(2, 2));
        prompts += int(DialogsShownForTests().size());
        EXPECT_EQ(DialogsShownForTests().size(), 1u) << attempt;
        EXPECT_EQ(DialogsShownForTests()[0].kind, TDialogKind::Password);
    }
    EXPECT_EQ(prompts, 3);
    AdminPassword = "clave";
    typed = "clave";
    EXPECT_TRUE(opens([&] { DoubleClick(d->pnlBotones, QPoint(2, 2)); }));
    AdminPassword.clear();
    // typed still holds the old password while AdminPassword is empty again, so a password match
    // cannot explain the tools opening here. Both settings outlive the test and are put back for
    // the next one.
    SetDebugMode(true); // debug mode: no password
    EXPECT_TRUE(opens([&] { DoubleClick(d->pnlBotones, QPoint(2, 2)); }));
    SetDebugMode(false);
}

// --- With sound ---------------------------------------------------------------------------------

namespace
{

// Adds what real recordings need: a sound server and its two sinks, whose monitors the tests
// record. Without them the test is skipped rather than failed.
class ConfiguraGrabando : public Configura
{
protected:
    void SetUp() override
    {
        Configura::SetUp();
        if (!HaveSound())
            QV_SKIP_WITHOUT("pulse", "PULSE_SERVER not set: no sound server");
        BASS_RecordInit(0);
        m_A = RecordingDevice("qv_sink_a.monitor");
        m_B = RecordingDevice("qv_sink_b.monitor");
        if (m_A < 0 || m_B < 0)
            QV_SKIP_WITHOUT("pulse", "the test sound server lacks its two sinks");
    }
    int m_A = -1;
    int m_B = -1;
};

} // namespace

// The deck records the card chosen in the dialog, also when it is the second of two cards of
// one name.
TEST_F(ConfiguraGrabando, DeckRecordsFromTheDeviceChosenInTheDialog)
{
    // Loaded before the cases are built, because the second case looks up its device number while
    // the array is initialised.
    TwinCards twins;
    ASSERT_TRUE(twins.Loaded());
    struct Case {
        const char *what;
        const char *station;
        const char *sink; // where the tone plays
        int device;       // the recording device chosen: that sink's monitor
    };
    const Case cases[] = {
        {"another card", "CAMBIO", "qv_sink_b", m_B},
        {"the second of two cards of one name", "GEMELA", "qv_twin_2",
         TwinCards::SecondRecordingDevice()},
    };
    const QString wav = m_Root.filePath("tono.wav");
    ASSERT_TRUE(WriteTone(wav, 60, 48000, 660.0, false));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_GT(k.device, 0);
        // The tone plays on the chosen card only; the deck starts out on sink A.
        TonePlayer tone(wav, k.sink);
        ASSERT_TRUE(tone.Running());
        TConfDeck c = DeviceDeck(k.station);
        c.Dispositivo = m_A;
        c.Muestreo = 44100; // one of the dialog's rates
        WriteSection(0, c);
        TfrmDeck1 deck(&m_Host, 0);

        const int chosen = k.device;
        OpenFromDeck(deck, [chosen](TfrmConfigura *d) {
            // Guards the check: if the chosen card were already selected, a dialog that ignored
            // the change would pass too.
            EXPECT_NE(TfrmConfigura::ItemIndex(d->cmbTarjetas), chosen);
            d->cmbTarjetas->setCurrentIndex(chosen);
            d->btnAceptar->click();
        });
        EXPECT_EQ(deck.Dispositivo, chosen);
        EXPECT_EQ(deck::LeeConfDeck(m_Path, 0).Dispositivo, chosen);

        SetClock(QDateTime(QDate(2024, 5, 13), QTime(9, 0, 0)));
        deck.TimerTimer(); // the schedule's next tick starts the deck
        ASSERT_TRUE(deck.Grabando) << deck.lblArchivo->text().toStdString();
        // Waits until the left meter rises above -30 dB, so that the two seconds recorded next
        // contain the tone and not just the start of the capture. A card without the tone runs
        // into the eight-second limit.
        ASSERT_TRUE(WaitFor([&] { return deck.LevelL->Level() > -30; }, 8000));
        Pump(2000);
        deck.btnStopClick();
        // Stopping does not mean that the file is finished, so decoding has to wait until no file
        // is pending.
        ASSERT_TRUE(WaitFor([&] { return deck.ArchivosPendientes() == 0; }, 10000));
        const Decoded d = Decode(deck.ArchivoActual);
        ASSERT_TRUE(d.ok) << deck.ArchivoActual.toStdString();
        EXPECT_GT(d.rmsLeft, 2000) << "the tone of the chosen card is in the file";
    }
}

TEST_F(ConfiguraGrabando, DeckSwitchedToAUrlRecordsTheStream)
{
    const QString base = qEnvironmentVariable("QV_STREAM_URL_BASE");
    if (base.isEmpty())
        QV_SKIP_WITHOUT("streams", "QV_STREAM_URL_BASE not set: no loopback stream server");
    TConfDeck c = DeviceDeck("AHORA-WEB");
    c.Dispositivo = m_A;
    c.Muestreo = 44100;
    WriteSection(0, c);
    TfrmDeck1 deck(&m_Host, 0);
    // The deck window is not shown, so isVisibleTo asks whether the box would appear if it were;
    // isVisible would be false both before and after the switch.
    EXPECT_FALSE(deck.chkMonitor->isVisibleTo(&deck));

    OpenFromDeck(deck, [&](TfrmConfigura *d) {
        d->cmbTarjetas->setCurrentText("URL");
        d->edURL->setText(base + "/tone440.mp3");
        d->btnAceptar->click();
    });
    EXPECT_TRUE(deck.GrabandoURL);
    EXPECT_TRUE(deck.chkMonitor->isVisibleTo(&deck));
    EXPECT_TRUE(Messages().isEmpty());

    deck.TimerTimer();
    // The stream may still be opening when TimerTimer returns, so Grabando is looked at after
    // AbriendoURL has become false.
    ASSERT_TRUE(WaitFor([&] { return !deck.AbriendoURL(); }, 15000));
    ASSERT_TRUE(deck.Grabando) << deck.lblArchivo->text().toStdString();
    EXPECT_NE(deck.HStreamURL, 0u);
    Pump(2000);
    deck.btnStopClick();
    ASSERT_TRUE(WaitFor([&] { return deck.ArchivosPendientes() == 0; }, 10000));
    const Decoded d = Decode(deck.ArchivoActual);
    ASSERT_TRUE(d.ok) << deck.ArchivoActual.toStdString();
    EXPECT_GT(d.seconds, 1.0);
    EXPECT_GT(d.rmsLeft, 1000);
}
