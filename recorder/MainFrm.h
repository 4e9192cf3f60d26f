// The recorder's main window: reads the program settings, creates one deck per station and
// stacks the decks in two columns (decks 0 to 7 on the left, the rest on the right), shows
// the upload queue in its status panel, and carries the main menu. Closing it closes every
// deck and ends the program.
#pragma once

#include "AvisoDisco.h"
#include "FtpJournal.h"
#include "FtpQueue.h"
#include "FtpUpload.h"

#include <QMainWindow>
#include <QString>
#include <QVector>

class QAction;
class QLabel;
class QListWidget;
class QMenu;
class QProgressBar;
class QScrollArea;
class QTimer;
class QWidget;
class TfrmBloqueo;
class TfrmDeck1;

// Number of decks, read once at start from CONFIG ESTACIONES.
extern int NumEstaciones;
// Lock password as its MD5 digest (CONFIG PASS); empty: no password set.
extern QString PassBloqueo;
// Folder the playback window showed last (CONFIG RUTA).
extern QString RutaReproductor;

class TfrmMain : public QMainWindow
{
    Q_OBJECT

public:
    // Builds the window's controls; the start-up itself is FormCreate.
    explicit TfrmMain(QWidget *parent = nullptr);
    ~TfrmMain() override;

    // The window's designed client size, and the height of the status panel while uploads
    // are on.
    static constexpr int kClientWidth = 584;
    static constexpr int kClientHeight = 741;
    static constexpr int kWideWidth = 1200;
    static constexpr int kStatusHeight = 146;
    static constexpr int kDecksPerColumn = 8;

    // Start-up: reads ESTACIONES and the program settings, creates the decks, sizes the
    // window, loads the upload queue and finds the decks whose settings are incomplete.
    // Returns false, having created nothing, when the workstation is set up for fewer than
    // one deck: the program is then to end at once without showing the window. Shows no box:
    // a queue file that cannot be read and the incomplete decks are logged (the queue's error
    // also shown in the status line) and boxed by FormShow.
    bool FormCreate();
    // Switches every deck's schedule on (run when the window is first shown), then, from the
    // event loop, shows the start-up's error boxes one after the other; the decks record
    // while they are open.
    void FormShow();
    // Closes every deck; each saves its settings section. Safe to call more than once. From
    // here on no box is shown (SetProgramEnding): failures are logged only.
    void FormClose();

    // Reads the program settings (all but ESTACIONES) and switches the alert timer.
    void LeeINI();
    // Writes the keys the main window owns: the lock password digest, the playback folder,
    // the FTP settings (the password enciphered) and MinArchivo. Throws EIniFileException
    // when the file cannot be written; the keys written before stay written.
    void GuardaINI();

    // Appends a closed recording to the upload queue and saves the queue file. A queue file
    // that cannot be written is reported in the status line and the log; the entry stays
    // queued in memory.
    void EncolarArchivoFTP(const QString &Archivo);

    // "Bloquear": asks for a lock password while none is set, otherwise locks the program
    // behind the lock window until the password is typed.
    void mnuBloquearClick();
    // Asks for a new lock password and stores its digest (PASS).
    void AsignaContrasena();
    // "Configurar" / "FTP": the FTP settings dialog.
    void mnuConfigFTPClick();
    // "Reproductor": the playback window on the folder it showed last, which is kept in the
    // program settings when it closes.
    void mnuReproductorClick();
    void mnuSalirClick();
    void mnuAcercaClick();
    void mnuFtpLimpiarClick();
    // "Iniciar Transferencia": the upload run at once, whether uploads are on or not.
    void mnuFtpTransferenciaClick();

    // The upload run: starts it on its worker unless the queue is empty or a run goes on.
    // The timer is off while it runs and on again when it ends.
    void tmrFTPTimer();
    // Deletes the queue line at the index and saves the queue file.
    void QuitaArchivoFTP(int Indice);
    // The upload run's reports, on the main thread.
    void FTPStatus(const QString &text);
    void FTPWorkBegin(qint64 expected);
    void FTPWork(qint64 count);
    void FTPWorkEnd();
    TFtpUploader &SubidaFTP() { return *m_SubidaFTP; }

    // The disk-space alert tick: measures the decks' recording roots and mails one alert when
    // the smallest free space is below LimiteMB. The timer stops while an alert goes out and
    // stays off once it went; a mail that failed is logged and tried again at the next tick.
    void TimerTimer();
    // Sends the alert mail (off the main thread) with the settings and MBLibres.
    void EnviaAvisoDisco();
    // "Configurar" / "Avisos": the alert settings dialog; the settings are read again after it.
    void mnuConfigAvisosClick();
    // The smallest free space of the last tick, in megabytes.
    qint64 MBLibres = 0;
    // The file-system query of the alert (tests replace it).
    TStatFS StatFS;
    // Time-out of the alert mail and the test mail.
    long TimeoutCorreoMs = 60000;
    TEnvioCorreo &EnvioAviso() { return *m_EnvioAviso; }

    // The program settings file (the executable's path with ".ini"), the queue file and the
    // journal of recordings in progress beside it.
    static QString ProgramSettingsPath();
    static QString FtpQueuePath();
    static QString FtpJournalPath();

    // The window's client area: what lies below the menu bar.
    QSize ClientSize() const;
    void SetClientSize(int width, int height);
    // The unconfigured-decks text of the last start-up (empty when every deck is complete).
    const QString &NoConfigurados() const { return m_NoConfigurados; }
    const TFtpQueue &ColaFTP() const { return m_ColaFTP; }
    const TFtpJournal &EnCursoFTP() const { return m_EnCursoFTP; }

    // Deck frames by index; the scroll boxes own them.
    QVector<TfrmDeck1 *> Decks;

    // Program settings (read by LeeINI).
    QString Mail;
    QString SMTPServer;
    int SMTPPuerto = 25;
    int LimiteMB = 0;
    bool AvisosActivos = false;
    QString Remitente;
    int MinArchivo = 60;
    QString FTPServer;
    QString FTPUsuario;
    QString FTPPass; // clear text; stored enciphered
    QString FTPRuta;
    int FTPPuerto = 21;
    bool FTPActivo = false;

    // Controls (owned by the window).
    QScrollArea *ScrollBox1 = nullptr;
    QScrollArea *ScrollBox2 = nullptr;
    QWidget *pnlStatus = nullptr;
    QLabel *lblStatus = nullptr;
    QProgressBar *pbProgress = nullptr;
    QListWidget *lbFTP = nullptr;
    QMenu *mnuFtp = nullptr;
    QAction *mnuFtpTransferencia = nullptr;
    QAction *mnuFtpLimpiar = nullptr;
    QAction *mnuReproductor = nullptr;
    QAction *mnuBloquear = nullptr;
    QMenu *mnuConfigurar = nullptr;
    QAction *mnuConfigAvisos = nullptr;
    QAction *mnuConfigFTP = nullptr;
    QAction *mnuAcerca = nullptr;
    QAction *mnuSalir = nullptr;
    QTimer *Timer = nullptr;  // 60 s disk-space alert
    QTimer *tmrFTP = nullptr; // 300 s upload run

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void BuildForm();
    void BuildMenus();
    QScrollArea *NewScrollBox();
    void AddDeckToScrollBox(QScrollArea *box, TfrmDeck1 *deck);
    void SetStatusHeight(int height);
    // Switches the upload timer by FTPActivo.
    void AplicaTimerFTP();
    void LayoutClient();
    void LayoutStatus();
    void RefreshQueueList();
    void ReportQueueError(const EFtpQueueException &e);
    void AnotaEnCurso(const QString &path);
    void QuitaEnCurso(const QString &path);
    void ColaGuardada();
    void MuestraAvisosInicio();
    void QuitaEnviado(const QString &path, quint64 generation);
    void AvisoTerminado(bool ok, const QString &error);
    void ScrollDecksToTop();

    QWidget *m_client = nullptr;
    int m_statusHeight = kStatusHeight;
    TFtpQueue m_ColaFTP;
    TFtpJournal m_EnCursoFTP; // recordings that go to m_ColaFTP once finished
    TFtpUploader *m_SubidaFTP = nullptr;
    int m_pbShift = 0;              // progress bar counts bytes >> m_pbShift (fits an int)
    bool m_CajaColaAbierta = false; // a queue-file error box is on screen
    bool m_ErrorFTP = false;        // the current upload run has ended on an error
    TEnvioCorreo *m_EnvioAviso = nullptr;
    TfrmBloqueo *m_Bloqueo = nullptr; // the lock window while it is shown
    // The last alert mail failed: its box has been shown, and is not shown again until a mail
    // goes out.
    bool m_AvisoFallando = false;
    QStringList m_AvisosInicio;   // the start-up's error texts, shown once the window is up
    QStringList m_EnCursoSinCola; // journaled recordings done, waiting for a saved queue
    QString m_NoConfigurados;
    bool m_Shown = false;
    bool m_Closed = false;
};

// The application's main window, once created.
extern TfrmMain *frmMain;
