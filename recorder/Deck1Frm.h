// The recording deck: one station's frame with its settings (ConfDecks.ini), its daily
// schedule, the capture from a sound-card input or a stream URL, the external encoder, the
// file rotation, the level meters and the monitor of stream decks.
//
// The main window creates one deck per station, places it, copies its upload switch into
// `FTPActivo`, starts its schedule with `Timer->start()`, reads `Estacion`, `Ruta` and
// `EstaConfigurado()`, and closes it with `FormClose()` (also run by close() and by the
// destructor when it has not run yet). Each closed file whose encoder has finished is announced
// through `ArchivoCerrado` (only while `FTPActivo` is on); connect it to the upload queue.
#pragma once

#include "AudioLayer.h"
#include "ConfDecks.h"

#include <QDateTime>
#include <QFrame>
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
    QLabel *lblArchivo = nullptr;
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

    void GrabaODetiene();
    void CambiaArchivo();
    void ProgramaCambioArchivo();
    void DesactivarGrabacion();
    bool lGraba(const QString &commandLine);
    void StreamURLCreado(HSTREAM h, const QString &commandLine);
    void ActualizaMonitor();
    static float NivelADB(int v);

    // Slots bound to the controls (public so tests can drive a tick without waiting).
    void btnRecordClick();
    void btnStopClick();
    void cxCheckBox1PropertiesChange();
    void tmrNivelTimer();
    void TimerTimer();
    void tmrCambiaArchivoTimer();

    // True while a stream deck's URL is being opened on the worker thread.
    bool AbriendoURL() const { return m_AbriendoURL; }
    // Closed files whose encoder is still finishing them.
    int ArchivosPendientes() const { return int(m_Pendientes.size()); }

    // Makes every stream opening still in flight give up and waits (bounded) for the workers
    // to end; for the program's shutdown, after the decks are closed.
    static void CancelaAperturasURL(int timeoutMs = 5000);

signals:
    // A closed recording that its encoder has finished; emitted only while FTPActivo is on.
    void ArchivoCerrado(const QString &path);

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    friend class TStreamCreateURLThread;

    struct Pendiente {
        HENCODE encoder;
        QString path;
        bool encolar;
    };

    void FormCreate();
    void BuildForm();
    bool Activo() const;
    void AjustaRuta();
    void RamaIniciar();
    void RamaDetener();
    void IniciaGrabacion(const QString &path);
    void DetieneCodificador();
    void LiberaStreams();
    bool FallaGrabacion(int failure);
    void MuestraError(const QString &text);
    void PintaArchivo(bool rojo);
    void ArmaCambioArchivo(const QDateTime &ref);
    void RevisaPendientes();
    void RevisaInterrupcion();
    // Main thread: hands a worker's stream to the deck that asked for it, or frees it.
    static void EntregaStreamURL(QPointer<TfrmDeck1> deck, quint64 generacion, HSTREAM h, int error,
                                 const QString &commandLine);

    // Runs on the layer's recording thread; must not block.
    static BOOL GrabacionProc(HRECORD handle, const void *buffer, DWORD length, void *user);
    // Runs on the layer's recording thread; must not block.
    static BOOL GrabacionCanalProc(HRECORD handle, const void *buffer, DWORD length, void *user);

    QTimer *m_tmrPendientes = nullptr; // polls encoders that are finishing closed files
    std::vector<Pendiente> m_Pendientes;
    bool m_AbriendoURL = false;
    quint64 m_Generacion = 0; // bumped whenever a stream opening's result must be dropped
    bool m_Cerrado = false;
    bool m_LblRojo = false;
    int m_ErrorApertura = -2; // error of the stream opening being handed over; -2 none
    // The rotation boundary the rotation timer was armed for; a rotation that fires early
    // names its file and computes the next boundary from it.
    QDateTime m_ProximoCambio;
    std::optional<QDateTime> m_Referencia; // time the next start names its file with
    // Read by the recording thread: set before the capture is un-paused, unchanged while it
    // runs.
    std::atomic<HENCODE> m_EncoderRT{0};
    std::atomic<int> m_CanalRT{0};
};
