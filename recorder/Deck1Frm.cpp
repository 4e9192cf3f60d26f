// The recording deck frame: settings, schedule, capture, encoder, rotation, stream decks,
// monitor and level meters of one station (see Deck1Frm.h).
#include "Deck1Frm.h"

#include "ConfDecks.h"
#include "ConfiguraCore.h"
#include "ConfiguraFrm.h"
#include "CoolPanel.h"
#include "DeckCore.h"
#include "DeckReintentos.h"
#include "vmkUtils.h"
#include "VmkClock.h"
#include "VmkDialogs.h"
#include "VmkLevel.h"
#include "vmkDebugUtils.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QList>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>

#include <exception>
#include <memory>
#include <vector>

namespace {

constexpr int kAnchoBase = 600;
constexpr int kAltoBase = 70;
// The file line runs from its caption up to the record button, so that an error line shows its
// time and its cause at the window's designed width.
constexpr int kAnchoArchivo = 501 - 4 - 188;
constexpr int kIntervaloNivel = 66;
constexpr int kIntervaloPendientes = 200;
// An encoder still running this long after its stop is killed.
constexpr int kEsperaCodificadorMs = TfrmDeck1::kEsperaCierreMs;
// A rotation that fires up to this much before or after its boundary belongs to the boundary
// and names its file by it (where the layer cuts, the file's audio begins at the boundary
// however late the rotation runs); a rotation's stream that arrives within this much of it
// too.
constexpr qint64 kAdelantoMaximoMs = 2000;
// An encoder that ends within this much of its start ended at once: its start failed.
constexpr qint64 kArranqueMs = 1000;
// A stream whose server sends nothing for this long has gone: its file is closed, so that
// the red line shows within two seconds of the network going quiet.
constexpr DWORD kLecturaURLMs = 1500;

enum Falla { kFallaA, kFallaB, kFallaC };

const char *const kLogFalla[] = {
    " --> lGraba -> HRecording = 0 No fue posible iniciar la grabacion. Error: ",
    " --> lGraba -> HEncoder = 0 No fue posible iniciar el codificador. Error: ",
    " --> lGraba -> BASS_ChannelPlay No fue posible iniciar la reproducción Error: ",
};
const char *const kLabelFalla[] = {
    ": No fue posible iniciar la grabacion. Error: ",
    ": No fue posible iniciar el codificador. Error: ",
    ": No fue posible iniciar la reproducción. Error: ",
};

// Exceptions never leave a timer's slot: they end in the log (always). An error box, as the
// buttons give, would stack up at every tick of a timer that keeps failing.
template <typename F> void Guarded(const char *where, F &&f) {
    try {
        f();
    } catch (const std::exception &e) {
        Log(QStringLiteral("TfrmDeck1.%1: %2")
                .arg(QLatin1String(where), QString::fromLocal8Bit(e.what())),
            -1, true, false, QString(), 0, 0);
    } catch (...) {
        Log(QStringLiteral("TfrmDeck1.%1: unknown exception").arg(QLatin1String(where)), -1, true,
            false, QString(), 0, 0);
    }
}

QPixmap Boton(bool circulo, QColor color) {
    QPixmap pm(14, 14);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(color.darker(140));
    p.setBrush(color);
    if (circulo)
        p.drawEllipse(QRectF(1.5, 1.5, 11, 11));
    else
        p.drawRect(QRectF(2.5, 2.5, 9, 9));
    return pm;
}

} // namespace

QString NombreErrorBASS(int code) {
    return deck::NombreErrorBASS(code);
}

// ---------------------------------------------------------------------------------------------
// Stream opening on a worker thread.

class TStreamCreateURLThread : public QThread {
public:
    void SetURL(const QString &url) { m_URL = url; }
    // The deck's last stream: the new connection skips what that one delivered.
    void SetAnterior(HSTREAM h) { m_Anterior = h; }
    void SetDeck(TfrmDeck1 *deck, quint64 generacion) {
        m_Deck = deck;
        m_Generacion = generacion;
    }

    static QList<QPointer<TStreamCreateURLThread>> &Activos() {
        static QList<QPointer<TStreamCreateURLThread>> list;
        return list;
    }

protected:
    // Runs on the worker thread: touches no deck state.
    void run() override {
        const QByteArray url = m_URL.toUtf8();
        // The current device is kept per thread: this one decodes on the no-sound device.
        BASS_SetDevice(0);
        m_Handle = QV_StreamCreateURLAfter(url.constData(), BASS_STREAM_DECODE, m_Anterior);
        m_Error = m_Handle ? BASS_OK : BASS_ErrorGetCode();
        QCoreApplication *app = QCoreApplication::instance();
        if (!app) {
            if (m_Handle)
                BASS_StreamFree(m_Handle);
            return;
        }
        // Handed over by value; the deck may be gone, or may have given up on this opening.
        const HSTREAM h = m_Handle;
        const int error = m_Error;
        const QPointer<TfrmDeck1> deck = m_Deck;
        const quint64 gen = m_Generacion;
        const bool posted = QMetaObject::invokeMethod(
            app, [deck, gen, h, error]() { TfrmDeck1::EntregaStreamURL(deck, gen, h, error); },
            Qt::QueuedConnection);
        if (!posted && h)
            BASS_StreamFree(h);
    }

private:
    QString m_URL;
    HSTREAM m_Anterior = 0;
    QPointer<TfrmDeck1> m_Deck;
    quint64 m_Generacion = 0;
    HSTREAM m_Handle = 0;
    int m_Error = BASS_OK;
};

void TfrmDeck1::EntregaStreamURL(QPointer<TfrmDeck1> deck, quint64 generacion, HSTREAM h,
                                 int error) {
    if (!deck || deck->m_Cerrado || !deck->m_AbriendoURL || deck->m_Generacion != generacion) {
        // Nobody waits for this stream any more (Stop, rotation or close meanwhile).
        if (h)
            BASS_StreamFree(h);
        return;
    }
    TfrmDeck1 *d = deck.data();
    Guarded("StreamURLCreado", [&] {
        d->m_ErrorApertura = error;
        d->StreamURLCreado(h);
        d->m_ErrorApertura = -2;
    });
}

void TfrmDeck1::CancelaAperturasURL(int timeoutMs) {
    BASS_StreamCancelAllURL();
    QDeadlineTimer deadline(timeoutMs);
    for (const QPointer<TStreamCreateURLThread> &t : TStreamCreateURLThread::Activos()) {
        if (t)
            t->wait(deadline);
    }
    // Results that were posted meanwhile free their streams when the event loop runs them.
}

// ---------------------------------------------------------------------------------------------
// Construction and form.

TfrmDeck1::TfrmDeck1(QWidget *owner, int numDeck) : QFrame(owner) {
    SetNumDeck(numDeck);
    BuildForm();
    btnConfig->setText(QStringLiteral("Deck ") + QString::number(NumDeck));
    FormCreate();
}

TfrmDeck1::~TfrmDeck1() {
    if (!m_Cerrado)
        Guarded("~TfrmDeck1", [this] { FormClose(); });
}

void TfrmDeck1::BuildForm() {
    setObjectName(QStringLiteral("frmDeck1"));
    setFrameShape(QFrame::NoFrame);
    resize(kAnchoBase, kAltoBase);
    setMinimumHeight(kAltoBase);
    setMaximumHeight(kAltoBase);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPointSize(8);
    setFont(f);
    QFont bold = f;
    bold.setBold(true);

    pnlArchivo = new QFrame(this);
    pnlArchivo->setObjectName(QStringLiteral("pnlArchivo"));
    pnlArchivo->setFrameShape(QFrame::Box);
    pnlArchivo->setFrameShadow(QFrame::Plain);
    pnlArchivo->setLineWidth(1);
    pnlArchivo->setAutoFillBackground(true);
    QPalette white = pnlArchivo->palette();
    white.setColor(QPalette::Window, Qt::white);
    pnlArchivo->setPalette(white);
    pnlArchivo->setGeometry(0, 0, kAnchoBase, kAltoBase);

    auto makeLevel = [&](const char *name, int top) {
        auto *level = new TVmkLevel(pnlArchivo);
        level->setObjectName(QLatin1String(name));
        level->setGeometry(8, top, 113, 24);
        level->SetTickHeight(1);
        level->SetBorderStyle(bsLowered);
        level->SetLevel(-50);
        level->SetMaxValue(0);
        level->SetMinValue(-50);
        level->SetHiLevelColor(clRed);
        level->SetLowLevelColor(clLime);
        level->SetMidLevelColor(clYellow);
        level->SetHiLevelPercent(20);
        level->SetMidLevelPercent(20);
        level->SetStyle(lsHorizontal);
        level->SetLevel(-50);
        return level;
    };
    LevelL = makeLevel("LevelL", 8);
    LevelR = makeLevel("LevelR", 37);

    auto makeLabel = [&](const char *name, const QString &text, int left, int top,
                         const QColor &color, QLabel *label = nullptr) {
        if (!label)
            label = new QLabel(pnlArchivo);
        label->setText(text);
        label->setObjectName(QLatin1String(name));
        label->setFont(bold);
        QPalette lp = label->palette();
        lp.setColor(QPalette::WindowText, color);
        label->setPalette(lp);
        label->move(left, top);
        label->adjustSize();
        return label;
    };
    const QColor navy(0, 0, 128);
    lblDeck = makeLabel("lblDeck", QStringLiteral("Estación:"), 130, 14, navy);
    lblEstacion = makeLabel("lblEstacion", QString(), 188, 14, Qt::black);
    lblEstacion->setGeometry(188, 14, 241, 13);
    JvLabel1 = makeLabel("JvLabel1", QStringLiteral("Archivo:"), 130, 43, navy);
    lblArchivo = new TEtiquetaArchivo(pnlArchivo);
    makeLabel("lblArchivo", QStringLiteral("Archivo 1"), 188, 43, Qt::black, lblArchivo);
    lblArchivo->setGeometry(188, 43, kAnchoArchivo, 13);

    chkMonitor = new QCheckBox(QStringLiteral("Monitor"), pnlArchivo);
    chkMonitor->setObjectName(QStringLiteral("chkMonitor"));
    chkMonitor->setFont(bold);
    chkMonitor->setGeometry(437, 10, 60, 17);
    chkMonitor->setVisible(false);

    auto makeButton = [&](const char *name, int left, int top, int width) {
        auto *button = new QPushButton(pnlArchivo);
        button->setObjectName(QLatin1String(name));
        button->setFont(bold);
        button->setGeometry(left, top, width, 24);
        return button;
    };
    btnConfig = makeButton("btnConfig", 501, 8, 77);
    btnRecord = makeButton("btnRecord", 501, 37, 38);
    btnRecord->setIcon(QIcon(Boton(true, QColor(220, 0, 0))));
    btnStop = makeButton("btnStop", 540, 37, 38);
    btnStop->setIcon(QIcon(Boton(false, QColor(0, 0, 200))));

    tmrNivel = new QTimer(this);
    tmrNivel->setObjectName(QStringLiteral("tmrNivel"));
    tmrNivel->setInterval(kIntervaloNivel);
    Timer = new QTimer(this);
    Timer->setObjectName(QStringLiteral("Timer"));
    Timer->setInterval(deck::kIntervaloHorario);
    tmrCambiaArchivo = new QTimer(this);
    tmrCambiaArchivo->setObjectName(QStringLiteral("tmrCambiaArchivo"));
    tmrCambiaArchivo->setTimerType(Qt::PreciseTimer);
    tmrCambiaArchivo->setSingleShot(true);
    m_tmrPendientes = new QTimer(this);
    m_tmrPendientes->setInterval(kIntervaloPendientes);
    m_tmrDisco = new QTimer(this);
    m_tmrDisco->setInterval(deck::kIntervaloDiscoMs);
    m_Reloj.start();

    connect(btnConfig, &QPushButton::clicked, this,
            [this] { GuardSlot([this] { btnConfigClick(); }); });
    connect(btnRecord, &QPushButton::clicked, this,
            [this] { GuardSlot([this] { btnRecordClick(); }); });
    connect(btnStop, &QPushButton::clicked, this,
            [this] { GuardSlot([this] { btnStopClick(); }); });
    connect(chkMonitor, &QCheckBox::toggled, this,
            [this] { GuardSlot([this] { cxCheckBox1PropertiesChange(); }); });
    connect(tmrNivel, &QTimer::timeout, this,
            [this] { Guarded("tmrNivelTimer", [this] { tmrNivelTimer(); }); });
    connect(Timer, &QTimer::timeout, this,
            [this] { Guarded("TimerTimer", [this] { TimerTimer(); }); });
    connect(tmrCambiaArchivo, &QTimer::timeout, this,
            [this] { Guarded("tmrCambiaArchivoTimer", [this] { tmrCambiaArchivoTimer(); }); });
    connect(m_tmrPendientes, &QTimer::timeout, this,
            [this] { Guarded("RevisaPendientes", [this] { RevisaPendientes(); }); });
    connect(m_tmrDisco, &QTimer::timeout, this,
            [this] { Guarded("MiraDisco", [this] { MiraDisco(); }); });

    tmrNivel->start();
}

void TfrmDeck1::resizeEvent(QResizeEvent *event) {
    QFrame::resizeEvent(event);
    Acomoda();
}

void TfrmDeck1::Acomoda()
{
    // Controls anchored on the right follow the frame's width. The monitor box is as wide as
    // its text needs ("Monitor", "Mon n"), never cut, its right edge where the design has it;
    // the station's name ends before it.
    const int dw = width() - kAnchoBase;
    pnlArchivo->setGeometry(0, 0, width(), height());
    const int monitor = qMax(60, chkMonitor->sizeHint().width());
    chkMonitor->setGeometry(497 + dw - monitor, 10, monitor, 17);
    int estacion = 241 + dw;
    if (chkMonitor->isVisibleTo(this))
        estacion = qMin(estacion, chkMonitor->x() - 8 - 188);
    lblEstacion->setGeometry(188, 14, qMax(0, estacion), 13);
    lblArchivo->setGeometry(188, 43, qMax(0, kAnchoArchivo + dw), 13);
    btnConfig->move(501 + dw, 8);
    btnRecord->move(501 + dw, 37);
    btnStop->move(540 + dw, 37);
}

void TfrmDeck1::FormCreate() {
    SetGrabando(false);
    LeeINI();
    chkMonitor->setVisible(GrabandoURL);
    Acomoda();
    InicializaBASS();
}

void TfrmDeck1::closeEvent(QCloseEvent *event) {
    GuardSlot([this] { FormClose(); });
    event->accept();
}

void TfrmDeck1::FormClose() {
    CierraDecks({this});
}

void TfrmDeck1::CierraDecks(const QList<TfrmDeck1 *> &decks, int esperaMs) {
    // Every recording stops first, so that all encoders finish their files at the same time.
    QList<TfrmDeck1 *> cerrando;
    for (TfrmDeck1 *d : decks) {
        if (d && !d->m_Cerrado) {
            d->DetieneParaCerrar();
            cerrando << d;
        }
    }
    QDeadlineTimer limite(esperaMs);
    for (TfrmDeck1 *d : std::as_const(cerrando)) {
        for (const Pendiente &p : d->m_Pendientes) {
            const qint64 left = qMax<qint64>(0, limite.remainingTime());
            const bool termino = BASS_Encode_WaitExit(p.encoder, DWORD(left)) != 0;
            if (!termino) {
                BASS_Encode_Kill(p.encoder);
                d->LogDeck(QStringLiteral(" --> El codificador de %1 no terminó al cerrar en %2 s: "
                                          "se detuvo a la fuerza")
                               .arg(p.path)
                               .arg(esperaMs / 1000.0));
            }
            d->TerminaPendiente(p, termino);
        }
        d->m_Pendientes.clear();
    }
    for (TfrmDeck1 *d : std::as_const(cerrando))
        d->TerminaCierre();
}

void TfrmDeck1::DetieneParaCerrar() {
    m_Cerrado = true;
    Timer->stop();
    tmrCambiaArchivo->stop();
    tmrNivel->stop();
    m_tmrPendientes->stop();
    TerminaEsperaDisco();

    // An opening in flight hands its stream to nobody now.
    ++m_Generacion;
    m_AbriendoURL = false;
    m_AperturaPendiente = false;

    // The file being recorded is finished by its encoder, so it is complete and goes to the
    // upload queue like any other closed file (once its encoder has exited).
    RegistraPerdidas();
    if (HRecording)
        BASS_ChannelStop(HRecording);
    if (HEncoder) {
        BASS_Encode_Stop(HEncoder);
        AgregaPendiente(HEncoder, ArchivoActual, FTPActivo && !ArchivoActual.isEmpty());
    }
    HEncoder = 0;
    m_EncoderRT.store(0);
    LiberaStreams();
    HRecording = 0;
}

void TfrmDeck1::TerminaCierre() {
    for (const QString &line : m_Fallas.Cierre())
        LogDeck(line);
    BASS_RecordFree();
    BASS_Free();
    // A settings file that cannot be written is reported, and the close goes on.
    GuardSlot([this] { GuardaINI(); });
}

void TfrmDeck1::LogDeck(const QString &text) const {
    // Always, whatever the debug mode: an unattended logger keeps its failures.
    Log(Estacion + text, -1, true, false, QString(), 0, 0);
}

// ---------------------------------------------------------------------------------------------
// Settings.

bool TfrmDeck1::EstaConfigurado() const {
    return deck::EstaConfigurado(*this);
}

void TfrmDeck1::SetGrabando(bool value) {
    Grabando = value;
    btnRecord->setEnabled(!value);
    btnStop->setEnabled(value);
}

void TfrmDeck1::SetNumDeck(int value) {
    NumDeck = value;
}

void TfrmDeck1::InicializaBASS() {
    // Results are ignored: a device another deck already initialised stays as it is, and a
    // device that cannot be used shows up as a failed start.
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    BASS_Init(TarjetaMonitor, 44100, 0, nullptr, nullptr);
    BASS_SetDevice(0);
    BASS_SetConfig(BASS_CONFIG_NET_PLAYLIST, 1);
    BASS_SetConfig(BASS_CONFIG_NET_PREBUF, 0);
    BASS_SetConfig(BASS_CONFIG_NET_READTIMEOUT, kLecturaURLMs);
    BASS_RecordInit(Dispositivo);
    BASS_RecordSetDevice(DWORD(Dispositivo));
}

void TfrmDeck1::LeeINI() {
    static_cast<TConfDeck &>(*this) = deck::LeeConfDeck(deck::RutaConfDecks(), NumDeck);
    lblEstacion->setText(Estacion);
    chkMonitor->setChecked(MonitorActivo);
}

void TfrmDeck1::GuardaINI() {
    deck::GuardaConfDeck(deck::RutaConfDecks(), NumDeck, *this);
}

void TfrmDeck1::btnConfigClick() {
    {
        std::unique_ptr<TfrmConfigura> dlg(TFrmBase::Create<TfrmConfigura>(nullptr));
        if (Grabando) {
            // A recording deck only shows its settings.
            dlg->pnlMain->setEnabled(false);
            dlg->btnAceptar->hide();
        }
        // The saved section, not the fields in memory.
        dlg->SetDeck(NumDeck);
        if (GrabandoURL)
            dlg->cmbTarjetas->setCurrentText(configura::kItemURL);
        if (dlg->exec() == mrOk) {
            dlg->AplicaA(*this);
            chkMonitor->setVisible(GrabandoURL);
            Acomoda();
            lblEstacion->setText(Estacion);
            GuardaINI();
            InicializaBASS();
        }
    }
    if (!EstaConfigurado())
        MessageDlg(QStringLiteral("La configuración no está completa."), mtError, mbOK);
}

// ---------------------------------------------------------------------------------------------
// Schedule and buttons.

void TfrmDeck1::TimerTimer() {
    const int hour = VmkNow().time().hour();
    const bool dentro = deck::DentroDeHorario(hour, Inicio, Fin);
    if (dentro && !Grabando) {
        GrabaODetiene();
        // A start that failed on this workstation (disk, folder, encoder) asked for its own,
        // growing interval.
        Timer->setInterval(deck::IntervaloTick(Grabando, m_IntervaloFalla));
    } else if (!dentro && Grabando) {
        GrabaODetiene();
    }
}

void TfrmDeck1::btnRecordClick() {
    if (Grabando)
        return;
    Timer->start();
    TimerTimer();
}

void TfrmDeck1::btnStopClick() {
    if (!Grabando)
        return;
    Timer->stop();
    tmrNivel->stop();
    TerminaEsperaDisco();
    GrabaODetiene();
}

// ---------------------------------------------------------------------------------------------
// Start and stop.

bool TfrmDeck1::Activo() const {
    // A deck that counts as recording is stopped even when its channel has died (or its stream
    // is still being opened), so that the toggle never starts a second recording over it.
    return Grabando || m_AbriendoURL || (HRecording && BASS_ChannelIsActive(HRecording) != 0);
}

void TfrmDeck1::AjustaRuta() {
    if (!Ruta.isEmpty() && !Ruta.endsWith(QLatin1Char('/')))
        Ruta += QLatin1Char('/');
}

void TfrmDeck1::GrabaODetiene() {
    AjustaRuta();
    if (Activo())
        RamaDetener();
    else
        RamaIniciar();
}

void TfrmDeck1::RamaIniciar() {
    BASS_RecordSetDevice(DWORD(Dispositivo));
    if (!EstaConfigurado()) {
        m_Referencia.reset();
        DesactivarGrabacion();
        return;
    }
    ArchivoActual.clear();
    m_IntervaloFalla = 0;
    TerminaEsperaDisco();
    const bool rotacion = m_Referencia.has_value();
    const QDateTime ref = m_Referencia.value_or(VmkNow());
    m_Referencia.reset();
    if (GrabandoURL) {
        // A stream's file is named once the stream is there and its audio begins.
        m_ReferenciaURL.reset();
        if (rotacion)
            m_ReferenciaURL = ref;
        IniciaGrabacion(QString());
        return;
    }
    if (!PreparaArchivo(ref))
        return;
    if (Formato < 2)
        IniciaGrabacion(ArchivoActual);
}

bool TfrmDeck1::PreparaArchivo(const QDateTime &ref) {
    ArmaCambioArchivo(ref);
    const QString folder = deck::CarpetaGrabacion(Ruta, Estacion, ref);
    const QString name = deck::NombreLibre(folder, deck::NombreArchivo(Estacion, ref, Formato));
    PonArchivo(name);
    ArchivoActual = folder + name;
    // A full disk or a folder that cannot be made or written shows here, before an encoder
    // would leave an empty file behind.
    const deck::Escritura e = deck::PruebaEscritura(folder, ArchivoActual);
    if (e == deck::Escritura::Posible)
        return true;
    FallaLocal(deck::TextoEscritura(e, folder));
    EsperaDisco(e, folder);
    return false;
}

void TfrmDeck1::IniciaGrabacion(const QString &path) {
    BASS_SetDevice(0);
    if (GrabandoURL) {
        Canal = 0;
        SetGrabando(true);
        m_AbriendoURL = true;
        // One opening per deck: an earlier one that still runs (its result dropped by a Stop
        // or a rotation) is waited for.
        if (m_Apertura)
            m_AperturaPendiente = true;
        else
            LanzaApertura();
        return;
    }
    const QString commandLine = deck::LineaCodificador(Formato, Canal, BitRate, path);

    m_CanalRT.store(Canal);
    m_EncoderRT.store(0);
    // Capture only from the deck's own device: when it cannot be selected (gone, or never
    // initialised) the start fails rather than recording whatever device was current.
    BASS_RecordInit(Dispositivo);
    HRecording = 0;
    if (BASS_RecordSetDevice(DWORD(Dispositivo)))
        HRecording = BASS_RecordStart(
            DWORD(Muestreo), 2, BASS_RECORD_PAUSE,
            Canal == 0 ? &TfrmDeck1::GrabacionProc : &TfrmDeck1::GrabacionCanalProc, this);
    if (lGraba(commandLine)) {
        PintaArchivo(false);
        tmrNivel->start();
        SetGrabando(true);
    }
}

void TfrmDeck1::LanzaApertura() {
    auto *thread = new TStreamCreateURLThread;
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Queued behind the worker's result: the next opening starts only after it was handled.
    QObject::connect(thread, &QThread::finished, this,
                     [this] { Guarded("AperturaTerminada", [this] { AperturaTerminada(); }); });
    thread->SetURL(URL);
    thread->SetAnterior(m_StreamAnterior);
    thread->SetDeck(this, m_Generacion);
    m_Apertura = thread;
    auto &activos = TStreamCreateURLThread::Activos();
    activos.removeAll(nullptr);
    activos.append(thread);
    thread->start();
}

void TfrmDeck1::AperturaTerminada() {
    m_Apertura = nullptr;
    const bool otra = m_AperturaPendiente && m_AbriendoURL && !m_Cerrado;
    m_AperturaPendiente = false;
    if (otra)
        LanzaApertura();
}

bool TfrmDeck1::lGraba(const QString &commandLine) {
    if (!HRecording)
        return FallaGrabacion(kFallaA);
    const QByteArray cmd = commandLine.toLocal8Bit();
    HEncoder =
        BASS_Encode_Start(HRecording, cmd.constData(),
                          Canal != 0 ? DWORD(BASS_ENCODE_PAUSE) : DWORD(0), nullptr, nullptr);
    if (!HEncoder)
        return FallaGrabacion(kFallaB);
    m_EncoderRT.store(HEncoder);
    if (FTPActivo && !ArchivoActual.isEmpty())
        emit ArchivoIniciado(ArchivoActual);
    if (!BASS_ChannelPlay(HRecording, FALSE))
        return FallaGrabacion(kFallaC);
    FijaCorte();
    Timer->start();
    m_Grabando.start();
    m_Probado = false;
    return true;
}

bool TfrmDeck1::FallaGrabacion(int failure) {
    int code = BASS_ErrorGetCode();
    if (failure == kFallaA && m_ErrorApertura != -2 && !HStreamURL)
        code = m_ErrorApertura; // the opening failed on the worker thread: its own error
    QString name = NombreErrorBASS(code);
    // An encoder program that cannot be started is, as a rule, not installed.
    const bool sinCodificador = failure == kFallaB && code == BASS_ERROR_FILEOPEN;
    if (sinCodificador)
        name += QStringLiteral(" (no se encontró el programa ") +
                deck::PatronCodificador(Formato, Canal).section(QLatin1Char(' '), 0, 0) +
                QLatin1Char(')');
    RegistraFalla(QString::fromUtf8(kLogFalla[failure]) + name);

    RegistraPerdidas();
    if (HRecording) {
        BASS_ChannelStop(HRecording);
        if (failure == kFallaC && HEncoder) {
            BASS_Encode_Stop(HEncoder);
            // Not queued, but closing the deck still lets the encoder end its file.
            AgregaPendiente(HEncoder, ArchivoActual, false);
        }
    }
    HEncoder = 0;
    m_EncoderRT.store(0);
    LiberaStreams();
    HRecording = 0;
    DesactivarGrabacion();
    MuestraError(QString::fromUtf8(kLabelFalla[failure]) + name);
    if (failure == kFallaB)
        ProgramaReintento(m_Reintentos.FallaLocal());
    else if (GrabandoURL)
        ProgramaReintento(m_Reintentos.FallaStream(m_Reloj.elapsed()));
    return false;
}

void TfrmDeck1::FallaLocal(const QString &texto) {
    RegistraFalla(QStringLiteral(" --> ") + texto.mid(2));
    RegistraPerdidas();
    if (HRecording)
        BASS_ChannelStop(HRecording);
    HEncoder = 0;
    m_EncoderRT.store(0);
    LiberaStreams();
    HRecording = 0;
    DesactivarGrabacion();
    MuestraError(texto);
    ProgramaReintento(m_Reintentos.FallaLocal());
}

void TfrmDeck1::ProgramaReintento(int ms) {
    m_IntervaloFalla = ms;
    if (Timer->isActive())
        Timer->start(ms);
}

void TfrmDeck1::EsperaDisco(deck::Escritura causa, const QString &folder) {
    if (causa == deck::Escritura::Posible || folder.isEmpty()) {
        TerminaEsperaDisco();
        return;
    }
    // The back-off counts the tries; the disk is looked at every second meanwhile, so that a
    // disk with room again records within moments.
    m_EsperaDisco = EsperaDeDisco{causa, folder, deck::MideDisco(folder)};
    m_tmrDisco->start();
}

void TfrmDeck1::TerminaEsperaDisco() {
    m_EsperaDisco.reset();
    m_tmrDisco->stop();
}

void TfrmDeck1::MiraDisco() {
    if (!m_EsperaDisco || Grabando || !Timer->isActive() || m_Cerrado) {
        TerminaEsperaDisco();
        return;
    }
    const deck::EstadoDisco ahora = deck::MideDisco(m_EsperaDisco->carpeta);
    if (!deck::HayLugar(m_EsperaDisco->causa, m_EsperaDisco->antes, ahora))
        return;
    TerminaEsperaDisco();
    TimerTimer();
}

void TfrmDeck1::RegistraFalla(const QString &texto) {
    for (const QString &line : m_Fallas.Falla(texto))
        LogDeck(line);
}

void TfrmDeck1::RevisaArranque() {
    if (m_Probado || !m_Grabando.isValid() || m_Grabando.elapsed() < deck::kProbadoMs)
        return;
    m_Probado = true;
    m_Reintentos.Funciona();
    for (const QString &line :
         m_Fallas.Recuperacion(QStringLiteral(" --> Grabando de nuevo: ") + ArchivoActual))
        LogDeck(line);
}

void TfrmDeck1::MuestraError(const QString &text) {
    PonArchivo(VmkNow().toString(QStringLiteral("yyyyMMdd HH:mm:ss")) + text);
    PintaArchivo(true);
}

void TfrmDeck1::PonArchivo(const QString &text) {
    lblArchivo->setText(text);
    // The whole line, also when the frame is too narrow for it.
    lblArchivo->setToolTip(text);
}

void TfrmDeck1::PintaArchivo(bool rojo) {
    m_LblRojo = rojo;
    QPalette lp = lblArchivo->palette();
    lp.setColor(QPalette::WindowText, rojo ? Qt::red : Qt::black);
    lblArchivo->setPalette(lp);
}

void TfrmDeck1::RamaDetener() {
    tmrCambiaArchivo->stop();
    RegistraPerdidas();
    if (HRecording)
        BASS_ChannelStop(HRecording);
    DetieneCodificador();
    LiberaStreams();
    // A stream still being opened is dropped; its handle is freed when it arrives.
    ++m_Generacion;
    m_AbriendoURL = false;
    m_AperturaPendiente = false;
    m_ReferenciaURL.reset();
    HRecording = 0;
    DesactivarGrabacion();
}

void TfrmDeck1::DetieneCodificador() {
    if (!HEncoder)
        return;
    BASS_Encode_Stop(HEncoder);
    // The file is complete only once the encoder has exited; it is handed to the upload queue
    // then, from the poll, never while the program may still be writing it.
    AgregaPendiente(HEncoder, ArchivoActual, FTPActivo && !ArchivoActual.isEmpty());
    HEncoder = 0;
    m_EncoderRT.store(0);
}

void TfrmDeck1::AgregaPendiente(HENCODE encoder, const QString &path, bool encolar) {
    m_Pendientes.push_back({encoder, path, encolar, QDeadlineTimer(kEsperaCodificadorMs)});
    m_tmrPendientes->start();
}

void TfrmDeck1::RevisaPendientes() {
    for (size_t i = 0; i < m_Pendientes.size();) {
        const Pendiente p = m_Pendientes[i];
        const bool termino = BASS_Encode_HasExited(p.encoder) != 0;
        if (!termino && !p.limite.hasExpired()) {
            ++i;
            continue;
        }
        m_Pendientes.erase(m_Pendientes.begin() + long(i));
        if (!termino) {
            // Polled no longer: the program is killed, its file left as it stands.
            BASS_Encode_Kill(p.encoder);
            LogDeck(QStringLiteral(" --> El codificador de %1 no terminó en %2 s: se detuvo a la "
                                   "fuerza")
                        .arg(p.path)
                        .arg(kEsperaCodificadorMs / 1000));
        }
        TerminaPendiente(p, termino);
    }
    if (m_Pendientes.empty())
        m_tmrPendientes->stop();
}

void TfrmDeck1::TerminaPendiente(const Pendiente &p, bool termino) {
    const auto terminado = qScopeGuard([&] { emit ArchivoTerminado(p.path); });
    if (!termino || p.path.isEmpty())
        return;
    const QFileInfo file(p.path);
    if (!file.exists())
        return;
    if (file.size() == 0) {
        // Never written: no empty file is left behind, and nothing goes to the queue.
        QFile::remove(p.path);
        return;
    }
    if (p.encolar)
        emit ArchivoCerrado(p.path);
}

void TfrmDeck1::LiberaStreams() {
    // The next connection takes up where this one ends.
    if (HStreamURL)
        m_StreamAnterior = HStreamURL;
    if (HMonitor)
        BASS_StreamFree(HMonitor);
    if (HRecording && HStreamURL)
        BASS_StreamFree(HRecording); // the recording split stream of a stream deck
    if (HStreamURL)
        BASS_StreamFree(HStreamURL);
    HMonitor = 0;
    if (HStreamURL)
        HRecording = 0;
    HStreamURL = 0;
}

void TfrmDeck1::DesactivarGrabacion() {
    tmrCambiaArchivo->stop();
    if (HMonitor) {
        BASS_ChannelStop(HMonitor);
        BASS_StreamFree(HMonitor);
    }
    HMonitor = 0;
    LevelL->SetLevel(-50);
    LevelR->SetLevel(-50);
    if (!m_LblRojo)
        PonArchivo(QString());
    SetGrabando(false);
}

// ---------------------------------------------------------------------------------------------
// Rotation.

void TfrmDeck1::ProgramaCambioArchivo() {
    ArmaCambioArchivo(VmkNow());
}

void TfrmDeck1::ArmaCambioArchivo(const QDateTime &ref) {
    m_ProximoCambio = deck::CambioDelArchivo(ref, VmkNow(), MinArchivo);
    if (!m_ProximoCambio.isValid()) {
        tmrCambiaArchivo->stop();
        return;
    }
    const qint64 ms = qMax<qint64>(1, VmkNow().msecsTo(m_ProximoCambio));
    tmrCambiaArchivo->setInterval(int(qMin<qint64>(ms, INT_MAX)));
    tmrCambiaArchivo->start();
    // Armed again while recording: the cut moves with it.
    if (HRecording && Grabando)
        FijaCorte();
}

void TfrmDeck1::FijaCorte()
{
    // The layer ends the file's audio at the boundary itself, whenever the rotation then runs:
    // what it captures after the boundary waits for the next file. A layer without the cut
    // refuses it, and the rotation cuts where it stops the recording.
    const qint64 epochMs = deck::CorteEnReloj(
        m_ProximoCambio, VmkNow(), QDateTime::currentMSecsSinceEpoch(), VmkClockIsReal());
    m_CortaEnLimite = epochMs > 0 && QV_ChannelSetCut(HRecording, epochMs);
}

void TfrmDeck1::RegistraPerdidas()
{
    m_CortaEnLimite = false;
    if (!HRecording)
        return;
    const QWORD perdidas = QV_ChannelGetLost(HRecording);
    if (perdidas == 0 || perdidas == QWORD(-1))
        return;
    BASS_CHANNELINFO info{};
    const int frecuencia = BASS_ChannelGetInfo(HRecording, &info) ? int(info.freq) : Muestreo;
    LogDeck(deck::TextoPerdidas(perdidas, frecuencia, ArchivoActual));
}

void TfrmDeck1::tmrCambiaArchivoTimer() {
    tmrCambiaArchivo->stop();
    // A timer that fires a little before its boundary would name the next file with the last
    // second of the old period and arm a rotation a moment later; one that fires late (a busy
    // main thread) would name it with a later second, though its audio begins at the boundary.
    // The boundary stands instead.
    if (m_ProximoCambio.isValid()) {
        const qint64 early = VmkNow().msecsTo(m_ProximoCambio);
        if (qAbs(early) <= kAdelantoMaximoMs)
            m_Referencia = m_ProximoCambio;
    }
    CambiaArchivo();
}

void TfrmDeck1::CambiaArchivo() {
    tmrNivel->stop();
    AjustaRuta();
    // Stop and start back to back on the same device: the capture carries on across them.
    if (Activo())
        RamaDetener();
    RamaIniciar();
    m_Referencia.reset();
}

// ---------------------------------------------------------------------------------------------
// Streams and monitor.

void TfrmDeck1::StreamURLCreado(HSTREAM h) {
    m_AbriendoURL = false;
    HStreamURL = h;
    if (!h) {
        // Failure A, with the opening's own error.
        HRecording = 0;
        m_ReferenciaURL.reset();
        lGraba(QString());
        return;
    }
    // The file is named by when its first sample went on air: a server's burst to a new
    // listener went out before the connection was made. A rotation's file keeps the boundary
    // when the stream is back within moments of it (the connection carried over, as a rule).
    QDateTime ref = VmkNow();
    if (m_ReferenciaURL && qAbs(m_ReferenciaURL->msecsTo(ref)) <= kAdelantoMaximoMs)
        ref = *m_ReferenciaURL;
    else
        ref = deck::InicioAlAire(ref, QV_ChannelGetAirTime(h), QDateTime::currentMSecsSinceEpoch());
    m_ReferenciaURL.reset();
    if (!PreparaArchivo(ref))
        return; // the streams were released
    const QString commandLine = deck::LineaCodificador(Formato, Canal, BitRate, ArchivoActual);

    BASS_SetDevice(0);
    HRecording = BASS_Split_StreamCreate(h, 0, nullptr);
    BASS_SetDevice(DWORD(TarjetaMonitor));
    chkMonitor->setText(QStringLiteral("Mon ") + QString::number(TarjetaMonitor));
    Acomoda();
    const bool impar = (NumDeck % 2) != 0;
    const int map[2] = {impar ? 1 : 0, -1};
    HMonitor = BASS_Split_StreamCreate(
        h, impar ? DWORD(BASS_SPEAKER_FRONTRIGHT) : DWORD(BASS_SPEAKER_FRONTLEFT), map);
    ActualizaMonitor();
    BASS_SetDevice(0);
    if (lGraba(commandLine)) {
        PintaArchivo(false);
        tmrNivel->start();
        SetGrabando(true);
    }
}

void TfrmDeck1::ActualizaMonitor() {
    if (!HMonitor)
        return;
    if (chkMonitor->isChecked())
        BASS_ChannelPlay(HMonitor, FALSE);
    else
        BASS_ChannelStop(HMonitor);
}

void TfrmDeck1::cxCheckBox1PropertiesChange() {
    ActualizaMonitor();
}

// ---------------------------------------------------------------------------------------------
// Levels and the watch over a running recording.

float TfrmDeck1::NivelADB(int v) {
    return deck::NivelADB(v);
}

void TfrmDeck1::tmrNivelTimer() {
    RevisaInterrupcion();
    const DWORD w = BASS_ChannelGetLevel(HRecording);
    const deck::NivelesMedidores n = deck::NivelesPorCanal(w, Canal);
    LevelL->SetLevel(RoundEven(NivelADB(n.superior)));
    LevelR->SetLevel(RoundEven(NivelADB(n.inferior)));
}

void TfrmDeck1::RevisaInterrupcion() {
    if (!Grabando || m_AbriendoURL || !HRecording)
        return;
    const bool canalTermino = BASS_ChannelIsActive(HRecording) == BASS_ACTIVE_STOPPED;
    const bool codificadorTermino =
        HEncoder && BASS_Encode_IsActive(HEncoder) == BASS_ACTIVE_STOPPED;
    if (!canalTermino && !codificadorTermino) {
        RevisaArranque();
        return;
    }
    if (canalTermino) {
        // The recording ended by itself (the server closed the stream or went quiet, the
        // capture stopped): close the file as a stop would, and let the schedule start the next
        // one at its next tick.
        int code = BASS_ChannelGetEndError(HRecording);
        if (code == BASS_OK || code == -1)
            code = BASS_ERROR_ENDED;
        const QString texto = QStringLiteral(": La grabacion se interrumpio. Error: ") +
                              NombreErrorBASS(code);
        RegistraFalla(QStringLiteral(" --> tmrNivel") + texto);
        RamaDetener();
        MuestraError(texto);
        if (GrabandoURL)
            ProgramaReintento(m_Reintentos.FallaStream(m_Reloj.elapsed()));
        return;
    }
    // The encoder ended by itself. Right after its start, the start failed: the disk or the
    // folder refused the file, or the program could not run. Its file, if it stayed empty, is
    // removed once the program is gone.
    const bool alIniciar = m_Grabando.isValid() && m_Grabando.elapsed() < kArranqueMs;
    const bool probado = m_Probado;
    const QString archivo = ArchivoActual;
    RamaDetener();
    QString texto;
    deck::Escritura e = deck::Escritura::Posible;
    QString folder;
    if (alIniciar) {
        folder = QFileInfo(archivo).path() + QLatin1Char('/');
        e = deck::PruebaEscritura(folder, folder + QStringLiteral(".") +
                                              QFileInfo(archivo).fileName() +
                                              QStringLiteral(".prueba"));
        texto = e != deck::Escritura::Posible
                    ? deck::TextoEscritura(e, folder)
                    : QStringLiteral(": El codificador terminó al iniciar (") +
                          deck::PatronCodificador(Formato, Canal).section(QLatin1Char(' '), 0, 0) +
                          QLatin1Char(')');
        RegistraFalla(QStringLiteral(" --> ") + texto.mid(2));
    } else {
        texto = QStringLiteral(": El codificador se detuvo. Error: ") +
                NombreErrorBASS(BASS_ERROR_CREATE);
        RegistraFalla(QStringLiteral(" --> tmrNivel") + texto);
    }
    MuestraError(texto);
    if (!alIniciar && probado) {
        // A program that dies after it had been recording is no failed start: the next one
        // starts at once, and the layer hands it the audio from the first sample the dead one
        // had not read. Only one that keeps dying within moments of its start waits its turn.
        RamaIniciar();
        return;
    }
    ProgramaReintento(m_Reintentos.FallaLocal());
    EsperaDisco(e, folder);
}

// ---------------------------------------------------------------------------------------------
// Recording callbacks.

// Runs on the layer's recording thread; must not block.
BOOL TfrmDeck1::GrabacionProc(HRECORD, const void *, DWORD, void *) {
    return TRUE;
}

// Runs on the layer's recording thread; must not block.
BOOL TfrmDeck1::GrabacionCanalProc(HRECORD, const void *buffer, DWORD length, void *user) {
    auto *self = static_cast<TfrmDeck1 *>(user);
    const HENCODE encoder = self->m_EncoderRT.load();
    const int canal = self->m_CanalRT.load();
    if (!encoder || (canal != 1 && canal != 2))
        return TRUE;
    thread_local std::vector<unsigned char> block;
    block.resize(length);
    if (deck::TomaCanal(buffer, block.data(), length, canal))
        BASS_Encode_Write(encoder, block.data(), length);
    return TRUE;
}
