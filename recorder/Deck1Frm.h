// The recording deck: one station's frame with its settings (ConfDecks.ini), its daily
// schedule, the capture from a sound-card input or a stream URL, the external encoder, the
// file rotation, the level meters and the monitor of stream decks.
//
// The main window creates one deck per station, places it, copies its upload switch into
// `FTPActivo`, starts its schedule with `Timer->start()`, reads `Estacion`, `Ruta` and
// `EstaConfigurado()`, and closes all decks at once with `CierraDecks()` (one deck alone with
// `FormClose()`, also run by close() and by the destructor when it has not run yet). Each
// closed file whose encoder has finished is announced through `ArchivoCerrado` (only while
// `FTPActivo` is on, and never a file that stayed empty); connect it to the upload queue.
//
// Every failure of a deck and every recovery goes to the daily log, in every mode; a failure
// that repeats is written once, with its count when the run ends.
#pragma once

#include "AudioLayer.h"
#include "ConfDecks.h"

#include "DeckCore.h"
#include "EtiquetaArchivo.h"
#include "DeckReintentos.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFrame>
#include <QList>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;
class QCloseEvent;
class QResizeEvent;
class TVmkLevel;
class TStreamCreateURLThread;

// The name of an audio-layer error code, as the decks show it ("BASS_ERROR_UNKNOWN" for every
// code without a name of its own).
QString NombreErrorBASS(int code);

class TfrmDeck1 : public QFrame, public TConfDeck {
    Q_OBJECT

public:
    // owner: the scroll box that holds the deck; numDeck: 0-based deck index. Reads the deck's
    // section of ConfDecks.ini and initialises its audio devices.
    TfrmDeck1(QWidget *owner, int numDeck);
    ~TfrmDeck1() override;

    // The settings fields (Estacion, Ruta, Dispositivo, ...) come from TConfDeck: the deck's
    // section of ConfDecks.ini.

    // Run-time state.
    int32_t NumDeck = 0;
    bool FTPActivo = false;
    bool Grabando = false;
    QString ArchivoActual;
    HCHANNEL HRecording = 0;
    HENCODE HEncoder = 0;
    HSTREAM HMonitor = 0;
    HSTREAM HStreamURL = 0;

    // Controls (owned by the frame).
    QFrame *pnlArchivo = nullptr;
    TVmkLevel *LevelL = nullptr;
    TVmkLevel *LevelR = nullptr;
    QLabel *lblDeck = nullptr;
    QLabel *lblEstacion = nullptr;
    QLabel *JvLabel1 = nullptr;
    // The file name or the red error line; the whole line is its text() and its tooltip.
    TEtiquetaArchivo *lblArchivo = nullptr;
    QCheckBox *chkMonitor = nullptr;
    QPushButton *btnConfig = nullptr;
    QPushButton *btnRecord = nullptr;
    QPushButton *btnStop = nullptr;
    QTimer *tmrNivel = nullptr;         // 66 ms, level meters; runs from creation
    QTimer *Timer = nullptr;            // 500 ms daily schedule; the main window starts it
    QTimer *tmrCambiaArchivo = nullptr; // file rotation, armed at every start

    bool EstaConfigurado() const;
    void SetGrabando(bool value);
    void SetNumDeck(int value);
    void InicializaBASS();
    void LeeINI();
    // Writes the deck's section; throws EIniFileException when the file cannot be written.
    void GuardaINI();
    // Frees the audio state and saves the settings. The recording in progress is ended so
    // that its encoder finishes the file, which is then announced for upload like any other.
    void FormClose();
    // Closes several decks at once: every deck stops its recording first, then all wait
    // together for their encoders, at most `esperaMs` in all; an encoder still running then is
    // killed (and the kill logged), its file left as it stands. Then each deck frees its audio
    // state and saves its settings.
    static constexpr int kEsperaCierreMs = 10000;
    static void CierraDecks(const QList<TfrmDeck1 *> &decks, int esperaMs = kEsperaCierreMs);

    void GrabaODetiene();
    void CambiaArchivo();
    void ProgramaCambioArchivo();
    void DesactivarGrabacion();
    bool lGraba(const QString &commandLine);
    // The stream a worker opened (0 when the opening failed) arrives: the file is named now,
    // when its audio begins, and the recording starts.
    void StreamURLCreado(HSTREAM h);
    void ActualizaMonitor();
    static float NivelADB(int v);

    // Slots bound to the controls (public so tests can drive a tick without waiting).
    // Opens the settings dialog; on OK the deck takes its values, saves its section and
    // initialises its devices again. An incomplete configuration is then reported.
    void btnConfigClick();
    void btnRecordClick();
    void btnStopClick();
    void cxCheckBox1PropertiesChange();
    void tmrNivelTimer();
    void TimerTimer();
    void tmrCambiaArchivoTimer();

    // True while a stream deck's URL is being opened on the worker thread.
    bool AbriendoURL() const { return m_AbriendoURL; }
    // Whether the layer took the cut at the next boundary for the recording in progress: its
    // file then ends at the boundary, however late the rotation runs.
    bool CortaEnLimite() const { return m_CortaEnLimite; }
    // Closed files whose encoder is still finishing them.
    int ArchivosPendientes() const { return int(m_Pendientes.size()); }

    // Makes every stream opening still in flight give up and waits (bounded) for the workers
    // to end; for the program's shutdown, after the decks are closed.
    static void CancelaAperturasURL(int timeoutMs = 5000);

signals:
    // A closed recording that its encoder has finished; emitted only while FTPActivo is on.
    void ArchivoCerrado(const QString &path);
    // A recording whose encoder has started; emitted only while FTPActivo is on.
    void ArchivoIniciado(const QString &path);
    // The deck is done with a recording's file, after its ArchivoCerrado if it had one.
    void ArchivoTerminado(const QString &path);

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    friend class TStreamCreateURLThread;

    struct Pendiente {
        HENCODE encoder;
        QString path;
        bool encolar;
        QDeadlineTimer limite; // killed when still running past it
    };

    void FormCreate();
    void BuildForm();
    // Places the controls for the frame's width and the monitor box's text.
    void Acomoda();
    bool Activo() const;
    void AjustaRuta();
    void RamaIniciar();
    void RamaDetener();
    void IniciaGrabacion(const QString &path);
    void LanzaApertura();
    void AperturaTerminada();
    bool PreparaArchivo(const QDateTime &ref);
    void DetieneCodificador();
    void AgregaPendiente(HENCODE encoder, const QString &path, bool encolar);
    void LiberaStreams();
    bool FallaGrabacion(int failure);
    void FallaLocal(const QString &texto);
    void ProgramaReintento(int ms);
    // A start failed on the disk or the folder (`causa`): it is looked at every second, and
    // tried again at once when it got better.
    void EsperaDisco(deck::Escritura causa, const QString &folder);
    void TerminaEsperaDisco();
    void MiraDisco();
    void RegistraFalla(const QString &texto);
    void RevisaArranque();
    void MuestraError(const QString &text);
    void PonArchivo(const QString &text);
    void PintaArchivo(bool rojo);
    void ArmaCambioArchivo(const QDateTime &ref);
    // Asks the layer to cut the recording at the next boundary.
    void FijaCorte();
    // Before the recording is stopped or freed: logs the frames it lost, if any, and forgets
    // its cut.
    void RegistraPerdidas();
    void RevisaPendientes();
    // A finished (or killed) encoder's file: an empty one is removed and never announced.
    void TerminaPendiente(const Pendiente &p, bool termino);
    void RevisaInterrupcion();
    void DetieneParaCerrar();
    void TerminaCierre();
    void LogDeck(const QString &text) const;
    // Main thread: hands a worker's stream to the deck that asked for it, or frees it.
    static void EntregaStreamURL(QPointer<TfrmDeck1> deck, quint64 generacion, HSTREAM h,
                                 int error);

    // Runs on the layer's recording thread; must not block.
    static BOOL GrabacionProc(HRECORD handle, const void *buffer, DWORD length, void *user);
    // Runs on the layer's recording thread; must not block.
    static BOOL GrabacionCanalProc(HRECORD handle, const void *buffer, DWORD length, void *user);

    QTimer *m_tmrPendientes = nullptr; // polls encoders that are finishing closed files
    QTimer *m_tmrDisco = nullptr;      // looks at the disk of a start it refused
    struct EsperaDeDisco {
        deck::Escritura causa;
        QString carpeta;
        deck::EstadoDisco antes;
    };
    std::optional<EsperaDeDisco> m_EsperaDisco;
    std::vector<Pendiente> m_Pendientes;
    bool m_AbriendoURL = false;
    // The worker opening this deck's stream, also one whose result is dropped: one at a time.
    QPointer<TStreamCreateURLThread> m_Apertura;
    bool m_AperturaPendiente = false; // an opening waits for the worker above to end
    // A rotation's boundary, for the file of a stream that is being opened.
    std::optional<QDateTime> m_ReferenciaURL;
    deck::RegistroFallas m_Fallas;
    deck::Reintentos m_Reintentos;
    QElapsedTimer m_Reloj;     // the deck's steady clock, for its runs of failures
    int m_IntervaloFalla = 0;  // retry interval the last failed start asked for (0: none)
    HSTREAM m_StreamAnterior = 0; // the last stream freed: the next connection follows it
    QElapsedTimer m_Grabando;  // since the recording started
    bool m_Probado = false;    // the recording has run long enough to count as working
    quint64 m_Generacion = 0; // bumped whenever a stream opening's result must be dropped
    bool m_Cerrado = false;
    bool m_LblRojo = false;
    int m_ErrorApertura = -2; // error of the stream opening being handed over; -2 none
    // The rotation boundary the rotation timer was armed for, and where the layer cuts the
    // recording; a rotation that fires near it names its file and computes the next boundary
    // from it.
    QDateTime m_ProximoCambio;
    std::optional<QDateTime> m_Referencia; // time the next start names its file with
    bool m_CortaEnLimite = false;          // the layer cuts HRecording at m_ProximoCambio
    // Read by the recording thread: set before the capture is un-paused, unchanged while it
    // runs.
    std::atomic<HENCODE> m_EncoderRT{0};
    std::atomic<int> m_CanalRT{0};
};
