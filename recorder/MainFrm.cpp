// The recorder's main window: start-up, layout, menus, the upload queue's list and shutdown.
#include "MainFrm.h"

#include "AboutFrm.h"
#include "BloqueoFrm.h"
#include "ConfigAvisosFrm.h"
#include "Deck1Frm.h"
#include "FTPFrm.h"
#include "PlayerFrm.h"
#include "VmkClock.h"
#include "VmkColors.h"
#include "VmkDialogs.h"
#include "VmkIniFile.h"
#include "segVmk.h"
#include "vmkDebugUtils.h"
#include "vmkUtils.h"
#include "vmkUtilsGui.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <utility>

int NumEstaciones = 1;
QString PassBloqueo;
QString RutaReproductor;
TfrmMain *frmMain = nullptr;

namespace {

constexpr TColor kFormColor = 13816530;     // red, green and blue 210
constexpr TColor kScrollBoxColor = 11178878; // red 126, green 147, blue 170
constexpr int kScrollBoxWidth = 600;
constexpr int kQueueItemHeight = 13;

const char *const kSeccionConfig = "CONFIG";
const char *const kSeccionFTP = "FTP";

// The box that lists the decks whose settings are incomplete.
const char *const kTextoNoConfiguradas = "Las siguientes estaciones no están configuradas:\r\n";

void SetBackground(QWidget *w, TColor color)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, TColorToQColor(color));
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

} // namespace

TfrmMain::TfrmMain(QWidget *parent) : QMainWindow(parent)
{
    BuildForm();
    m_ColaFTP.SetFilePath(FtpQueuePath());
    m_EnCursoFTP.SetFilePath(FtpJournalPath());
}

TfrmMain::~TfrmMain()
{
    // The program's end is over once its window is gone.
    if (m_Closed)
        SetProgramEnding(false);
    // The worker reports to this window: it ends before the window does.
    m_SubidaFTP->Cancel();
    m_SubidaFTP->Wait();
    delete m_EnvioAviso; // gives up a mail on its way and waits for its worker
    m_EnvioAviso = nullptr;
    if (frmMain == this)
        frmMain = nullptr;
}

QString TfrmMain::ProgramSettingsPath()
{
    const QFileInfo exe(ExeFilePath());
    return exe.path() + QLatin1Char('/') + exe.completeBaseName() + QStringLiteral(".ini");
}

QString TfrmMain::FtpQueuePath()
{
    return ExeFolder() + QLatin1Char('/') + QLatin1String(TFtpQueue::kFileName);
}

QString TfrmMain::FtpJournalPath()
{
    return ExeFolder() + QLatin1Char('/') + QLatin1String(TFtpJournal::kFileName);
}

void TfrmMain::BuildForm()
{
    setWindowTitle(QStringLiteral("Quorvane"));
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(11);
    setFont(font);
    SetBackground(this, kFormColor);

    m_client = new QWidget(this);
    m_client->installEventFilter(this);
    setCentralWidget(m_client);

    ScrollBox1 = NewScrollBox();
    ScrollBox1->setObjectName(QStringLiteral("ScrollBox1"));
    ScrollBox2 = NewScrollBox();
    ScrollBox2->setObjectName(QStringLiteral("ScrollBox2"));

    pnlStatus = new QWidget(m_client);
    pnlStatus->setObjectName(QStringLiteral("pnlStatus"));
    pnlStatus->installEventFilter(this);
    lblStatus = new QLabel(pnlStatus);
    lblStatus->setObjectName(QStringLiteral("lblStatus"));
    pbProgress = new QProgressBar(pnlStatus);
    pbProgress->setObjectName(QStringLiteral("pbProgress"));
    pbProgress->setTextVisible(false);
    pbProgress->setRange(0, 100);
    pbProgress->setValue(0);
    lbFTP = new QListWidget(pnlStatus);
    lbFTP->setObjectName(QStringLiteral("lbFTP"));
    lbFTP->setUniformItemSizes(true);
    lbFTP->setContextMenuPolicy(Qt::CustomContextMenu);

    mnuFtp = new QMenu(this);
    mnuFtpTransferencia = mnuFtp->addAction(QStringLiteral("Iniciar Transferencia"));
    connect(mnuFtpTransferencia, &QAction::triggered, this,
            [this] { GuardSlot([this] { mnuFtpTransferenciaClick(); }); });
    mnuFtpLimpiar = mnuFtp->addAction(QStringLiteral("Limpiar"));
    connect(mnuFtpLimpiar, &QAction::triggered, this,
            [this] { GuardSlot([this] { mnuFtpLimpiarClick(); }); });
    connect(lbFTP, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { mnuFtp->popup(lbFTP->viewport()->mapToGlobal(pos)); });

    BuildMenus();

    Timer = new QTimer(this);
    Timer->setObjectName(QStringLiteral("Timer"));
    Timer->setInterval(60000);
    connect(Timer, &QTimer::timeout, this, [this] { GuardSlot([this] { TimerTimer(); }); });
    m_EnvioAviso = new TEnvioCorreo(this);
    connect(m_EnvioAviso, &TEnvioCorreo::Terminado, this,
            [this](bool ok, const QString &error) { AvisoTerminado(ok, error); });
    tmrFTP = new QTimer(this);
    tmrFTP->setObjectName(QStringLiteral("tmrFTP"));
    tmrFTP->setInterval(300000);
    connect(tmrFTP, &QTimer::timeout, this, [this] { GuardSlot([this] { tmrFTPTimer(); }); });

    // The upload run's worker reports through queued signals; this window is their context,
    // so nothing reaches it once it is gone.
    m_SubidaFTP = new TFtpUploader(this);
    connect(m_SubidaFTP, &TFtpUploader::Status, this, [this](const QString &t) { FTPStatus(t); });
    connect(m_SubidaFTP, &TFtpUploader::WorkBegin, this, [this](qint64 n) { FTPWorkBegin(n); });
    connect(m_SubidaFTP, &TFtpUploader::Work, this, [this](qint64 n) { FTPWork(n); });
    connect(m_SubidaFTP, &TFtpUploader::WorkEnd, this, [this] { FTPWorkEnd(); });
    connect(m_SubidaFTP, &TFtpUploader::Failed, this, [this](const QString &m) {
        lblStatus->setText(m);
        m_ErrorFTP = true;
    });
    connect(m_SubidaFTP, &TFtpUploader::Sent, this,
            [this](const QString &p, quint64 g) { GuardSlot([&] { QuitaEnviado(p, g); }); });
    connect(m_SubidaFTP, &TFtpUploader::Dropped, this,
            [this](const QString &p, quint64 g) { GuardSlot([&] { QuitaEnviado(p, g); }); });
    connect(m_SubidaFTP, &TFtpUploader::Finished, this, [this] {
        FTPWorkEnd();
        if (!m_Closed)
            tmrFTP->start();
    });

    SetClientSize(kClientWidth, kClientHeight);
}

void TfrmMain::BuildMenus()
{
    QMenuBar *bar = menuBar();
    mnuReproductor = bar->addAction(QStringLiteral("Reproductor"));
    mnuReproductor->setObjectName(QStringLiteral("mnuReproductor"));
    mnuBloquear = bar->addAction(QStringLiteral("Bloquear"));
    mnuBloquear->setObjectName(QStringLiteral("mnuBloquear"));
    mnuConfigurar = bar->addMenu(QStringLiteral("Configurar"));
    mnuConfigurar->setObjectName(QStringLiteral("mnuConfigurar"));
    mnuConfigAvisos = mnuConfigurar->addAction(QStringLiteral("Avisos"));
    mnuConfigAvisos->setObjectName(QStringLiteral("mnuConfigAvisos"));
    mnuConfigFTP = mnuConfigurar->addAction(QStringLiteral("FTP"));
    mnuConfigFTP->setObjectName(QStringLiteral("mnuConfigFTP"));
    mnuAcerca = bar->addAction(QStringLiteral("Acerca de.."));
    mnuAcerca->setObjectName(QStringLiteral("mnuAcerca"));
    mnuSalir = bar->addAction(QStringLiteral("Salir"));
    mnuSalir->setObjectName(QStringLiteral("mnuSalir"));

    connect(mnuBloquear, &QAction::triggered, this,
            [this] { GuardSlot([this] { mnuBloquearClick(); }); });

    connect(mnuConfigAvisos, &QAction::triggered, this,
            [this] { GuardSlot([this] { mnuConfigAvisosClick(); }); });

    connect(mnuReproductor, &QAction::triggered, this,
            [this] { GuardSlot([this] { mnuReproductorClick(); }); });

    connect(mnuConfigFTP, &QAction::triggered, this,
            [this] { GuardSlot([this] { mnuConfigFTPClick(); }); });

    connect(mnuAcerca, &QAction::triggered, this,
            [this] { GuardSlot([this] { mnuAcercaClick(); }); });
    connect(mnuSalir, &QAction::triggered, this,
            [this] { GuardSlot([this] { mnuSalirClick(); }); });
}

QScrollArea *TfrmMain::NewScrollBox()
{
    auto *box = new QScrollArea(m_client);
    box->setFrameShape(QFrame::NoFrame);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setWidgetResizable(true);
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addStretch(1);
    box->setWidget(content);
    SetBackground(box->viewport(), kScrollBoxColor);
    SetBackground(content, kScrollBoxColor);
    return box;
}

void TfrmMain::AddDeckToScrollBox(QScrollArea *box, TfrmDeck1 *deck)
{
    auto *column = static_cast<QVBoxLayout *>(box->widget()->layout());
    // The decks are created from the last index down, so each new one goes on top and the
    // column reads in index order from the top.
    if (deck->minimumHeight() == 0)
        deck->setFixedHeight(deck->height());
    column->insertWidget(0, deck);
    deck->raise();
}

QSize TfrmMain::ClientSize() const
{
    return m_client->size();
}

void TfrmMain::SetClientSize(int width, int height)
{
    // The menu bar sits above the client area; the window is sized so that what lies below
    // it has the asked size.
    int bar = menuBar()->heightForWidth(width);
    if (bar < 0)
        bar = menuBar()->sizeHint().height();
    resize(width, height + bar);
    m_client->resize(width, height);
    LayoutClient();
}

void TfrmMain::SetStatusHeight(int height)
{
    m_statusHeight = std::max(0, height);
    LayoutClient();
}

void TfrmMain::LayoutClient()
{
    const int w = m_client->width();
    const int h = m_client->height();
    const int status = std::min(m_statusHeight, h);
    const int decksHeight = h - status;
    // The decks take the window's width: one column the whole of it, two columns half each
    // (the left one at least its designed width), so that a deck's file line shows whole.
    const bool twoColumns = Decks.size() > kDecksPerColumn;
    const int leftWidth = twoColumns ? std::max(kScrollBoxWidth, w / 2) : w;
    ScrollBox1->setGeometry(0, 0, leftWidth, decksHeight);
    const int rightWidth = twoColumns ? std::max(0, w - leftWidth) : 0;
    ScrollBox2->setGeometry(leftWidth, 0, rightWidth, decksHeight);
    ScrollBox2->setVisible(rightWidth > 0);
    pnlStatus->setGeometry(0, decksHeight, w, status);
    pnlStatus->setVisible(status > 0);
}

void TfrmMain::LayoutStatus()
{
    // Designed for a panel of 584 x 146: the bar keeps its distance from the right edge, the
    // list grows with the panel on every side.
    const int dw = pnlStatus->width() - kClientWidth;
    const int dh = pnlStatus->height() - kStatusHeight;
    pbProgress->setGeometry(423 + dw, 4, 150, 15);
    lblStatus->setGeometry(8, 6, std::max(0, pbProgress->x() - 16), 15);
    lbFTP->setGeometry(8, 25, std::max(0, 565 + dw), std::max(0, 112 + dh));
}

bool TfrmMain::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize) {
        if (watched == m_client)
            LayoutClient();
        else if (watched == pnlStatus)
            LayoutStatus();
    }
    return QMainWindow::eventFilter(watched, event);
}

bool TfrmMain::FormCreate()
{
    frmMain = this;
    const TIniFile ini(ProgramSettingsPath());
    NumEstaciones = ini.ReadInteger(kSeccionConfig, QStringLiteral("ESTACIONES"), 1);
    if (NumEstaciones < 1)
        return false;

    int width = ClientSize().width();
    if (NumEstaciones > kDecksPerColumn)
        width = kWideWidth;

    LeeINI();
    setWindowTitle(QStringLiteral("Quorvane v") + GetFileVersion());

    Decks = QVector<TfrmDeck1 *>(NumEstaciones, nullptr);
    m_NoConfigurados.clear();
    for (int i = NumEstaciones - 1; i >= 0; --i) {
        QScrollArea *box = i < kDecksPerColumn ? ScrollBox1 : ScrollBox2;
        auto *deck = new TfrmDeck1(box->widget(), i);
        Decks[i] = deck;
        AddDeckToScrollBox(box, deck);
        deck->FTPActivo = FTPActivo;
        // Queued: the file is taken into the queue from the event loop, after the deck has
        // finished its own work on it.
        connect(deck, &TfrmDeck1::ArchivoCerrado, this,
                [this](const QString &path) { GuardSlot([&] { EncolarArchivoFTP(path); }); },
                Qt::QueuedConnection);
        // Queued as well, so that a file leaves the journal only after it has been queued.
        connect(
            deck, &TfrmDeck1::ArchivoIniciado, this,
            [this](const QString &path) { GuardSlot([&] { AnotaEnCurso(path); }); },
            Qt::QueuedConnection);
        connect(
            deck, &TfrmDeck1::ArchivoTerminado, this,
            [this](const QString &path) { GuardSlot([&] { QuitaEnCurso(path); }); },
            Qt::QueuedConnection);
        deck->show();
        if (!deck->EstaConfigurado()) {
            const QString line =
                deck->Estacion + QStringLiteral(" (Deck ") + QString::number(i) + ')';
            m_NoConfigurados = m_NoConfigurados.isEmpty()
                                   ? line
                                   : line + QStringLiteral("\r\n") + m_NoConfigurados;
        }
    }

    const int deckHeight = Decks[0]->height();
    const int rows = std::min(NumEstaciones, kDecksPerColumn);
    SetStatusHeight(FTPActivo ? kStatusHeight : 0);
    SetClientSize(width, deckHeight * rows + (FTPActivo ? kStatusHeight : 0));
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }

    m_ColaFTP.SetFilePath(FtpQueuePath());
    m_EnCursoFTP.SetFilePath(FtpJournalPath());
    // Nothing here waits for a click: what the user must be told is logged now and shown in
    // boxes once the decks' schedules run (FormShow).
    m_AvisosInicio.clear();
    QString errorCola;
    const auto avisa = [&](const EFtpQueueException &e) {
        Log(QStringLiteral("Error: ") + e.Message(), 0, true, false);
        m_AvisosInicio << e.Message();
        errorCola = e.Message();
    };
    bool colaLeida = false;
    try {
        m_ColaFTP.Load();
        colaLeida = true;
    } catch (const EFtpQueueException &e) {
        avisa(e);
    }
    try {
        // The decks have not started yet: what the journal holds was being recorded when an
        // earlier run ended without closing its decks. Without the queue's own lines those
        // files cannot be queued; the journal keeps them for a start that can.
        if (colaLeida)
            m_EnCursoFTP.Recover(m_ColaFTP);
        else
            m_EnCursoFTP.Load();
    } catch (const EFtpQueueException &e) {
        avisa(e);
    }
    RefreshQueueList();

    if (FTPActivo)
        tmrFTP->start();
    else
        tmrFTP->stop();
    lblStatus->setText(errorCola);

    if (!m_NoConfigurados.isEmpty()) {
        const QString texto = QString::fromUtf8(kTextoNoConfiguradas) + m_NoConfigurados;
        Log(QString(texto)
                .replace(QStringLiteral(":\r\n"), QStringLiteral(": "))
                .replace(QStringLiteral("\r\n"), QStringLiteral(", ")),
            0, true, false);
        m_AvisosInicio << texto;
    }

    ScrollDecksToTop();
    return true;
}

void TfrmMain::LeeINI()
{
    const TIniFile ini(ProgramSettingsPath());
    const QString config = QString::fromLatin1(kSeccionConfig);
    const QString ftp = QString::fromLatin1(kSeccionFTP);
    PassBloqueo = ini.ReadString(config, QStringLiteral("PASS"), QString());
    RutaReproductor = ini.ReadString(config, QStringLiteral("RUTA"), QString());
    Mail = ini.ReadString(config, QStringLiteral("MAIL"), QString());
    SMTPServer = ini.ReadString(config, QStringLiteral("SMTPServer"), QString());
    SMTPPuerto = ini.ReadInteger(config, QStringLiteral("SMTPPuerto"), 25);
    LimiteMB = ini.ReadInteger(config, QStringLiteral("LIMITEMB"), 0);
    AvisosActivos = ini.ReadBool(config, QStringLiteral("ACTIVO"), false);
    if (AvisosActivos)
        Timer->start();
    else
        Timer->stop();
    Remitente = ini.ReadString(config, QStringLiteral("REMITENTE"),
                               QStringLiteral("quorvane@localhost"));
    FTPServer = ini.ReadString(ftp, QStringLiteral("Server"), QString());
    FTPUsuario = ini.ReadString(ftp, QStringLiteral("Usuario"), QString());
    FTPPass = CifraTexto(ini.ReadString(ftp, QStringLiteral("Pass"), QString()), false);
    FTPRuta = ini.ReadString(ftp, QStringLiteral("Ruta"), QString());
    FTPPuerto = ini.ReadInteger(ftp, QStringLiteral("Puerto"), 21);
    FTPActivo = ini.ReadBool(ftp, QStringLiteral("Activo"), false);
    MinArchivo = ini.ReadInteger(config, QStringLiteral("MinArchivo"), 60);
}

void TfrmMain::GuardaINI()
{
    TIniFile ini(ProgramSettingsPath());
    const QString config = QString::fromLatin1(kSeccionConfig);
    const QString ftp = QString::fromLatin1(kSeccionFTP);
    ini.WriteString(config, QStringLiteral("PASS"), PassBloqueo);
    ini.WriteString(config, QStringLiteral("RUTA"), RutaReproductor);
    ini.WriteString(ftp, QStringLiteral("Server"), FTPServer);
    ini.WriteString(ftp, QStringLiteral("Usuario"), FTPUsuario);
    ini.WriteString(ftp, QStringLiteral("Pass"), CifraTexto(FTPPass, true));
    ini.WriteString(ftp, QStringLiteral("Ruta"), FTPRuta);
    ini.WriteInteger(ftp, QStringLiteral("Puerto"), FTPPuerto);
    ini.WriteInteger(config, QStringLiteral("MinArchivo"), MinArchivo);
    ini.WriteBool(ftp, QStringLiteral("Activo"), FTPActivo);
}

void TfrmMain::mnuBloquearClick()
{
    if (PassBloqueo.isEmpty()) {
        AsignaContrasena();
        return;
    }
    TfrmBloqueo bloqueo(this);
    m_Bloqueo = &bloqueo;
    bloqueo.exec();
    m_Bloqueo = nullptr;
}

void TfrmMain::AsignaContrasena()
{
    QString texto;
    if (!InputPassword(QStringLiteral("Contraseña"), QStringLiteral("Escriba la contresaña:"),
                       texto) ||
        texto.isEmpty())
        return;
    PassBloqueo = MD5Hex(texto);
    GuardaINI();
    ShowMessage(QStringLiteral("La contraseña fué guardada."));
}

void TfrmMain::mnuConfigFTPClick()
{
    // Whatever the dialog's end (a settings file that cannot be written included), the
    // upload timer follows the switch and the deck columns return to the top.
    const auto aplica = [this] {
        AplicaTimerFTP();
        ScrollDecksToTop();
    };
    try {
        TfrmFTP dlg;
        dlg.edServer->setText(FTPServer);
        dlg.edUsername->setText(FTPUsuario);
        dlg.edPassword->setText(FTPPass);
        dlg.edRuta->setText(FTPRuta);
        dlg.edPort->setValue(FTPPuerto);
        dlg.chkActivo->setChecked(FTPActivo);
        if (dlg.exec() == QDialog::Accepted) {
            FTPServer = dlg.edServer->text();
            FTPUsuario = dlg.edUsername->text();
            FTPPass = dlg.edPassword->text();
            FTPRuta = dlg.edRuta->text();
            FTPPuerto = dlg.edPort->value();
            FTPActivo = dlg.chkActivo->isChecked();
            AplicaTimerFTP();
            GuardaINI();
            // The status panel follows the switch; the window grows or shrinks with it so
            // that the decks keep their room.
            const int status = FTPActivo ? kStatusHeight : 0;
            const int grow = status - m_statusHeight;
            SetStatusHeight(status);
            if (grow != 0)
                SetClientSize(ClientSize().width(), ClientSize().height() + grow);
        }
    } catch (...) {
        aplica();
        throw;
    }
    aplica();
}

void TfrmMain::mnuReproductorClick()
{
    QStringList rutas;
    for (const TfrmDeck1 *deck : Decks)
        if (deck)
            rutas << deck->Ruta;
    {
        TfrmPlayer frm(rutas);
        frm.dlbDirectorios->SetDirectory(RutaReproductor);
        frm.exec();
        RutaReproductor = frm.dlbDirectorios->Directory();
    }
    GuardaINI();
}

void TfrmMain::AplicaTimerFTP()
{
    // Not restarted when it already runs: the next run keeps its time.
    if (!FTPActivo)
        tmrFTP->stop();
    else if (!tmrFTP->isActive())
        tmrFTP->start();
}

void TfrmMain::FormShow()
{
    // The columns already stand in index order; from here on each deck follows its
    // schedule, configured or not (an incomplete deck refuses to record on its own).
    for (TfrmDeck1 *deck : std::as_const(Decks))
        if (deck && !deck->Timer->isActive())
            deck->Timer->start();
    // The start-up's boxes come once the window is on screen; the decks record while they
    // are open.
    if (!m_AvisosInicio.isEmpty())
        QTimer::singleShot(0, this, [this] { GuardSlot([this] { MuestraAvisosInicio(); }); });
}

void TfrmMain::MuestraAvisosInicio()
{
    const QStringList avisos = std::exchange(m_AvisosInicio, {});
    for (const QString &aviso : avisos) {
        if (m_Closed)
            return; // already logged
        MessageDlg(aviso, mtError, mbOK);
    }
}

void TfrmMain::FormClose()
{
    if (m_Closed)
        return;
    m_Closed = true;
    // From here on nothing waits for a click: what fails while the program ends is logged.
    SetProgramEnding(true);
    // Closed behind the lock (a termination signal): the lock ends with the program.
    if (m_Bloqueo)
        m_Bloqueo->Termina();
    Timer->stop();
    tmrFTP->stop();
    // An upload in flight is given up; its file stays at the head of the queue.
    m_SubidaFTP->Cancel();
    // All decks together: their encoders finish their files at the same time, within one
    // wait. A deck that cannot save its settings does not keep the others from closing.
    GuardSlot([this] { TfrmDeck1::CierraDecks(Decks); });
    m_SubidaFTP->Wait();
    // The files the decks finished while closing, and the entries the run reported sent,
    // reach the queue file before the program ends.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void TfrmMain::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (!event->spontaneous() && !m_Shown) {
        m_Shown = true;
        GuardSlot([this] { FormShow(); });
    }
}

void TfrmMain::closeEvent(QCloseEvent *event)
{
    GuardSlot([this] { FormClose(); });
    event->accept();
}

void TfrmMain::mnuSalirClick()
{
    close();
}

void TfrmMain::mnuAcercaClick()
{
    TfrmAbout about;
    about.lblVersion->setText(QStringLiteral("Vormak Quorvane v") + GetFileVersion());
    about.exec();
}

void TfrmMain::EncolarArchivoFTP(const QString &Archivo)
{
    m_SubidaFTP->Append(Archivo);
    try {
        m_ColaFTP.Append(Archivo);
    } catch (const EFtpQueueException &e) {
        RefreshQueueList();
        ReportQueueError(e);
    }
    RefreshQueueList();
    ColaGuardada();
}

void TfrmMain::QuitaArchivoFTP(int Indice)
{
    try {
        m_ColaFTP.RemoveAt(Indice);
    } catch (const EFtpQueueException &e) {
        RefreshQueueList();
        ReportQueueError(e);
    }
    RefreshQueueList();
    ColaGuardada();
}

void TfrmMain::QuitaEnviado(const QString &path, quint64 generation)
{
    // An entry sent before a "Limpiar" is no longer queued; otherwise it is the first entry
    // of that path (the run always works on the head).
    if (generation != m_SubidaFTP->Generation())
        return;
    const int index = int(m_ColaFTP.Items().indexOf(path));
    if (index >= 0)
        QuitaArchivoFTP(index);
}

void TfrmMain::mnuFtpLimpiarClick()
{
    m_SubidaFTP->Clear();
    try {
        m_ColaFTP.Clear();
    } catch (const EFtpQueueException &e) {
        RefreshQueueList();
        ReportQueueError(e);
    }
    RefreshQueueList();
    ColaGuardada();
}

void TfrmMain::mnuFtpTransferenciaClick()
{
    tmrFTPTimer();
}

void TfrmMain::tmrFTPTimer()
{
    if (m_ColaFTP.IsEmpty() || m_SubidaFTP->Running() || m_Closed)
        return;
    tmrFTP->stop();
    TFtpUploadSettings s; // with the run's own time-outs
    s.Server = FTPServer;
    s.Usuario = FTPUsuario;
    s.Pass = FTPPass;
    s.Ruta = FTPRuta;
    s.Puerto = FTPPuerto;
    m_ErrorFTP = false;
    if (!m_SubidaFTP->Start(s, m_ColaFTP.Items()))
        tmrFTP->start();
}

void TfrmMain::FTPStatus(const QString &text)
{
    // The error that ended a run stays in view; the disconnect that follows does not hide it.
    if (!m_ErrorFTP)
        lblStatus->setText(text);
}

void TfrmMain::FTPWorkBegin(qint64 expected)
{
    // The bar counts in units that keep the largest file within its int range.
    m_pbShift = 0;
    while ((expected >> m_pbShift) > std::numeric_limits<int>::max())
        ++m_pbShift;
    pbProgress->setRange(0, int(std::max<qint64>(1, expected >> m_pbShift)));
    pbProgress->setValue(0);
}

void TfrmMain::FTPWork(qint64 count)
{
    pbProgress->setValue(int(std::min<qint64>(count >> m_pbShift, pbProgress->maximum())));
}

void TfrmMain::FTPWorkEnd()
{
    pbProgress->setValue(0);
}

void TfrmMain::ReportQueueError(const EFtpQueueException &e)
{
    // The queue keeps the change in memory and saves it again with the next change; the
    // user is told now, in the status line and in a box, and the log keeps the reason. A
    // failure that repeats while the box is open (every closed file) is logged only.
    lblStatus->setText(e.Message());
    if (m_CajaColaAbierta) {
        Log(QStringLiteral("Error: ") + e.Message(), 0, true, false);
        return;
    }
    m_CajaColaAbierta = true;
    ReportException(e);
    m_CajaColaAbierta = false;
}

void TfrmMain::AnotaEnCurso(const QString &path)
{
    try {
        m_EnCursoFTP.Add(path);
    } catch (const EFtpQueueException &e) {
        ReportQueueError(e);
    }
}

void TfrmMain::QuitaEnCurso(const QString &path)
{
    // A file the queue holds only in memory (its file could not be saved) stays in the
    // journal: should the program be killed now, the next start still queues it.
    if (!m_ColaFTP.Saved() && m_ColaFTP.Items().contains(path)) {
        if (!m_EnCursoSinCola.contains(path))
            m_EnCursoSinCola << path;
        return;
    }
    try {
        m_EnCursoFTP.Remove(path);
    } catch (const EFtpQueueException &e) {
        ReportQueueError(e);
    }
}

void TfrmMain::ColaGuardada()
{
    // The queue file holds every entry the queue has: the recordings the journal kept for it
    // are queued (or already sent) now.
    if (!m_ColaFTP.Saved() || m_EnCursoSinCola.isEmpty())
        return;
    const QStringList paths = std::exchange(m_EnCursoSinCola, {});
    for (const QString &path : paths)
        QuitaEnCurso(path);
}

void TfrmMain::RefreshQueueList()
{
    lbFTP->clear();
    for (const QString &path : m_ColaFTP.Items()) {
        auto *item = new QListWidgetItem(path, lbFTP);
        item->setSizeHint(QSize(0, kQueueItemHeight));
    }
}

void TfrmMain::TimerTimer()
{
    QStringList rutas;
    for (TfrmDeck1 *deck : std::as_const(Decks))
        if (deck)
            rutas << deck->Ruta; // measured as it stands: the deck's own root is not touched
    const std::optional<qint64> menor = MenorEspacioLibre(rutas, StatFS);
    if (!menor)
        return; // no deck has a recording root yet
    MBLibres = MegabytesDe(*menor);
    if (MBLibres < LimiteMB && !m_EnvioAviso->Ocupado()) {
        Timer->stop();
        EnviaAvisoDisco();
    }
}

void TfrmMain::EnviaAvisoDisco()
{
    TCorreoAviso c;
    c.Servidor = SMTPServer;
    c.Puerto = SMTPPuerto;
    c.Remitente = Remitente;
    c.Destinos = Mail;
    c.Asunto = QString::fromUtf8(kAsuntoAviso);
    c.Texto = TextoAvisoDisco(MBLibres, VmkNow());
    c.TimeoutMs = TimeoutCorreoMs;
    m_EnvioAviso->Envia(c);
}

void TfrmMain::AvisoTerminado(bool ok, const QString &error)
{
    if (ok) {
        m_AvisoFallando = false;
        Log(QStringLiteral("Aviso - Correo de disco enviado a ") + Mail + QStringLiteral(": ") +
                QString::number(MBLibres) + QStringLiteral(" MB libres"),
            0, true, false);
        return;
    }
    Log(QStringLiteral("Aviso - Error al mandar el correo de disco: ") + error, 0, true, false);
    // Tried again at the next tick, while alerts are on.
    if (AvisosActivos && !m_Closed && !Timer->isActive())
        Timer->start();
    // One box for a run of failures: a mail server that stays down is in the log at every
    // try, and the box does not come back every minute.
    if (m_AvisoFallando)
        return;
    m_AvisoFallando = true;
    ShowMessage(error);
}

void TfrmMain::mnuConfigAvisosClick()
{
    try {
        TfrmConfigAvisos dlg;
        dlg.ArchivoINI = ProgramSettingsPath();
        dlg.edMail->setText(Mail);
        dlg.edServer->setText(SMTPServer);
        dlg.edPuerto->setValue(SMTPPuerto);
        dlg.edLimiteMB->setValue(LimiteMB);
        dlg.chkActivar->setChecked(AvisosActivos);
        dlg.Remitente = Remitente;
        dlg.TimeoutCorreoMs = TimeoutCorreoMs;
        dlg.exec();
    } catch (...) {
        LeeINI();
        throw;
    }
    LeeINI();
}

void TfrmMain::ScrollDecksToTop()
{
    ScrollBox1->verticalScrollBar()->setValue(0);
    ScrollBox2->verticalScrollBar()->setValue(0);
}
