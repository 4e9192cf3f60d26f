// The playback window.
#include "PlayerFrm.h"

#include "PlayerCore.h"
#include "VmkColors.h"
#include "VmkDXPlayer.h"
#include "VmkDialogs.h"
#include "VmkFileNames.h"
#include "VmkLevel.h"
#include "vmkUtils.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QShowEvent>
#include <QSlider>
#include <QStorageInfo>
#include <QStyle>

#include <algorithm>
#include <cmath>

namespace {

constexpr TColor kPanelColor = 13816530;   // red, green and blue 210
// A TColor keeps red in its low byte and blue in its high one, so 0x000080 is red 128, not navy;
// TColorToQColor turns it into Qt's order.
constexpr TColor kCaptionColor = 0x000080; // maroon
constexpr int kPanelHeight = 41;

// The size is in pixels, not points, so the text keeps fitting the fixed pixel positions in
// BuildForm whatever the screen's resolution.
QFont FormFont(bool bold = false)
{
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPixelSize(11);
    f.setBold(bold);
    return f;
}

// Not to be confused with the Fill methods of the two lists: TfrmPlayer has no Fill of its own, so
// the calls in BuildForm reach this one. A plain child widget does not paint its palette's
// background by itself, hence the auto-fill flag.
void Fill(QWidget *w, TColor color)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::Window, TColorToQColor(color));
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

// A folder's entry, both held as NombreDeBytes keeps names (the file system's bytes).
QString Join(const QString &folder, const QString &name)
{
    // The root already ends in a slash: "/" and "home" give "/home", while "/home" and "ana" give
    // "/home/ana". Without the test the first would become "//home".
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// Names in the order a person reads them, letter case aside.
void SortAsShown(QStringList &names)
{
    // Only the comparison uses the readable form; the list itself keeps the names as they were,
    // since they are needed to open the entries.
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return NombreVisible(a).compare(NombreVisible(b), Qt::CaseInsensitive) < 0;
    });
}

QLabel *NewLabel(QWidget *parent, const QString &text, int x, int y, TColor color)
{
    auto *l = new QLabel(text, parent);
    l->setFont(FormFont(true));
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, TColorToQColor(color));
    l->setPalette(pal);
    l->move(x, y);
    l->adjustSize();
    return l;
}

} // namespace

// ---- Folder list ---------------------------------------------------------------------------

TDirectoryListBox::TDirectoryListBox(QWidget *parent) : QListWidget(parent)
{
    setStyleSheet(QStringLiteral("QListWidget::item { height: 17px; }"));
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // A double click (or Enter) opens a folder; a single click only selects it.
    connect(this, &QListWidget::itemActivated, this, [this](QListWidgetItem *item) {
        // The row's text is indented and made readable, so the path is taken from the item's data.
        // SetDirectory refills the list and thereby deletes this item; the path is already a
        // string of its own by then, and nothing after the call may touch the item.
        GuardSlot([&] { SetDirectory(item->data(Qt::UserRole).toString()); });
    });
    // Shows the root without emitting DirectoryChanged, so a file list connected later still has
    // to be started by a call to SetDirectory.
    Fill();
}

void TDirectoryListBox::SetDirectory(const QString &Folder)
{
    if (Folder.trimmed().isEmpty() || QDir::isRelativePath(Folder))
        return;
    // cleanPath drops a trailing slash and resolves "..", so "/home/ana/../" is kept as "/home".
    // SelectDriveOf compares paths as text and relies on this form.
    const QString folder = EsCarpeta(Folder) ? QDir::cleanPath(Folder) : QDir::currentPath();
    m_Directory = folder;
    // The list is refilled before the signal goes out, and both happen even when the folder is the
    // one already shown, so opening it again refreshes this list and the file list.
    Fill();
    emit DirectoryChanged(m_Directory);
}

void TDirectoryListBox::Fill()
{
    clear();
    const QIcon open = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closed = style()->standardIcon(QStyle::SP_DirClosedIcon);
    // From the root down to the folder, one step further in each line.
    QStringList parts = m_Directory.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path = QStringLiteral("/");
    int depth = 0;
    // Giving the item this list as its parent appends it, so the order of the calls is the order
    // of the rows. Each level indents by three spaces: for "/home/ana" the rows are "/" with none,
    // "home" with 3, "ana" with 6 and the sub-folders with 9.
    auto add = [&](const QString &text, const QString &full, const QIcon &icon, int level) {
        auto *item = new QListWidgetItem(icon, QString(level * 3, QLatin1Char(' ')) + text, this);
        item->setData(Qt::UserRole, full);
        return item;
    };
    // Moves down with the loop and ends on the row of the folder itself; for "/" there are no
    // parts, and it stays on the root row.
    QListWidgetItem *current = add(QStringLiteral("/"), path, open, depth);
    for (const QString &part : parts) {
        path = Join(path, part);
        current = add(NombreVisible(part), path, open, ++depth);
    }
    // By their bytes: Qt's listing leaves out names that are not UTF-8.
    QStringList subfolders = EntradasDeCarpeta(m_Directory, TEntradas::Carpetas);
    SortAsShown(subfolders);
    for (const QString &sub : subfolders)
        add(NombreVisible(sub), Join(m_Directory, sub), closed, depth + 1);
    setCurrentItem(current);
}

// ---- File list -----------------------------------------------------------------------------

TFileListBox::TFileListBox(QWidget *parent) : QListWidget(parent) {}

void TFileListBox::SetMask(const QString &Mask)
{
    m_Mask = Mask;
    Fill();
}

void TFileListBox::SetDirectory(const QString &Folder)
{
    // The path is taken as it comes, without a check; in this window it arrives from
    // TDirectoryListBox, which has already replaced a folder that does not exist.
    m_Directory = Folder;
    Fill();
}

QString TFileListBox::FileName() const
{
    const QListWidgetItem *item = currentItem();
    // An item can be current without being selected, for example after Ctrl+click has deselected
    // it; that counts as no file. After a refill there is no current item until one is chosen.
    if (!item || !item->isSelected())
        return QString();
    return Join(m_Directory, item->data(Qt::UserRole).toString());
}

void TFileListBox::Fill()
{
    clear();
    // Until a folder is set the list stays empty, which lets BuildForm set the mask first.
    if (m_Directory.isEmpty())
        return;
    // The wildcard expressions are anchored at both ends: "*.mp3" accepts "a.MP3" but not
    // "a.mp3.tmp". One matching pattern is enough, and an empty mask yields no patterns and
    // therefore an empty list.
    QList<QRegularExpression> masks;
    for (const QString &pattern : m_Mask.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        masks << QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern),
                                    QRegularExpression::CaseInsensitiveOption);
    // By their bytes: Qt's listing leaves out names that are not UTF-8, and such a name is
    // shown as it reads but opened as it is.
    QStringList files = EntradasDeCarpeta(m_Directory, TEntradas::Archivos);
    SortAsShown(files);
    for (const QString &file : files) {
        const QString shown = NombreVisible(file);
        if (!std::any_of(masks.begin(), masks.end(),
                         [&](const QRegularExpression &m) { return m.match(shown).hasMatch(); }))
            continue;
        auto *item = new QListWidgetItem(shown, this);
        item->setData(Qt::UserRole, file);
    }
}

// ---- The window ----------------------------------------------------------------------------

TfrmPlayer::TfrmPlayer(const QStringList &RutasDecks, QWidget *parent) : QDialog(parent)
{
    BuildForm(RutasDecks);
}

TfrmPlayer::~TfrmPlayer()
{
    // The player goes first, while the controls its events reach still stand.
    delete Player;
    Player = nullptr;
}

// The order matters at the end: the signals are connected before the closing SetDirectory, because
// its DirectoryChanged is what first fills the file list and selects the drive. Moved above the
// connections, that call would leave the file list empty.
void TfrmPlayer::BuildForm(const QStringList &RutasDecks)
{
    setObjectName(QStringLiteral("frmPlayer"));
    setWindowTitle(QStringLiteral("Reproductor"));
    setWindowFlags(Qt::Dialog | Qt::Tool | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setModal(true);
    setFixedSize(kClientWidth, kClientHeight);
    setFont(FormFont());
    Fill(this, clWhite);

    JvDriveCombo1 = new QComboBox(this);
    JvDriveCombo1->setGeometry(16, 16, 269, 22);
    // The text may carry the volume's name, as in "/mnt/rec [DISCO]", so the bare root is stored
    // as the item's data; the drive handler and SelectDriveOf read that and not the text.
    for (const QString &root : reproductor::UnidadesGrabacion(RutasDecks)) {
        const QString name = QStorageInfo(root).name();
        JvDriveCombo1->addItem(name.isEmpty() ? root : root + QStringLiteral(" [") + name + ']',
                               root);
    }

    dlbDirectorios = new TDirectoryListBox(this);
    dlbDirectorios->setObjectName(QStringLiteral("dlbDirectorios"));
    dlbDirectorios->setGeometry(16, 48, 269, 378);

    JvGroupHeader1 = new QLabel(QStringLiteral("Grabaciones disponibles"), this);
    JvGroupHeader1->setFont(FormFont(true));
    JvGroupHeader1->setGeometry(292, 114, 293, 17);
    JvGroupHeader1->setStyleSheet(QStringLiteral("border-bottom: 1px solid #808080;"));

    Archivos = new TFileListBox(this);
    Archivos->setObjectName(QStringLiteral("Archivos"));
    Archivos->setGeometry(292, 132, 293, 294);
    Archivos->setFont(FormFont(true));
    Archivos->setFrameShape(QFrame::Box);
    Fill(Archivos->viewport(), clWhite);
    Archivos->SetMask(QStringLiteral("*.wma;*.mp3;*.m4a"));

    btnReproducir = new TPictureButton(this);
    btnReproducir->setGeometry(292, 80, 25, 25);
    btnReproducir->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    // Checkable only to be able to look pressed. A click does not change the state of a
    // TPictureButton, so btnReproducirClick can return without a selected file and leave the
    // button as it was.
    btnReproducir->setCheckable(true);
    btnPausa = new TPictureButton(this);
    btnPausa->setGeometry(324, 80, 25, 25);
    btnPausa->setIcon(style()->standardIcon(QStyle::SP_MediaPause));
    btnPausa->setCheckable(true);
    btnStop = new QToolButton(this);
    btnStop->setGeometry(356, 80, 25, 25);
    btnStop->setIcon(style()->standardIcon(QStyle::SP_MediaStop));

    slPosicion = new QSlider(Qt::Horizontal, this);
    slPosicion->setGeometry(387, 80, 150, 28);
    // Provisional range: btnReproducirClick sets the maximum to the recording's length, after
    // which one step is one second.
    slPosicion->setRange(0, 100);
    slPosicion->setFocusPolicy(Qt::StrongFocus);
    // The filter sees the mouse before the slider does; see eventFilter.
    slPosicion->installEventFilter(this);

    GroupBox1 = new QGroupBox(this);
    GroupBox1->setGeometry(292, 15, 241, 49);
    Fill(GroupBox1, kPanelColor);
    NewLabel(GroupBox1, QStringLiteral("Estación"), 8, 12, kCaptionColor);
    NewLabel(GroupBox1, QStringLiteral("Fecha"), 78, 12, kCaptionColor);
    NewLabel(GroupBox1, QStringLiteral("Hora"), 156, 12, kCaptionColor);
    lblEstacion = NewLabel(GroupBox1, QString(), 8, 28, clBlack);
    lblFecha = NewLabel(GroupBox1, QString(), 78, 28, clBlack);
    lblHora = NewLabel(GroupBox1, QString(), 156, 28, clBlack);
    // The value labels were created empty, and no layout resizes them when their text changes, so
    // they get a fixed size here. The widths keep the columns apart: 8 + 68 = 76 ends before 78,
    // 78 + 68 = 146 before 156, and 156 + 80 = 236 inside the box's 241.
    for (QLabel *l : {lblEstacion, lblFecha, lblHora})
        l->resize(l == lblHora ? 80 : 68, 14);

    const auto meter = [this](int x) {
        auto *m = new TVmkLevel(this);
        m->setGeometry(x, 16, 18, 89);
        m->SetTickHeight(1);
        m->SetBorderStyle(bsFlat);
        m->SetLevel(0);
        m->SetMaxValue(90);
        m->SetMinValue(0);
        m->SetHiLevelColor(clRed);
        m->SetLowLevelColor(clLime);
        m->SetMidLevelColor(clYellow);
        m->SetHiLevelPercent(25);
        m->SetMidLevelPercent(20);
        m->SetStyle(lsVertical);
        return m;
    };
    VULeft = meter(544);
    VURight = meter(568);

    Panel1 = new QWidget(this);
    Panel1->setGeometry(0, kClientHeight - kPanelHeight, kClientWidth, kPanelHeight);
    Fill(Panel1, kPanelColor);
    btnCerrar = new QPushButton(QStringLiteral("&Cerrar"), Panel1);
    btnCerrar->setGeometry(505, 7, 81, 28);
    btnCerrar->setFont(FormFont(true));
    // Push buttons in a dialog are auto-default otherwise, and Enter pressed in the folder list
    // would then also click Cerrar and close the window.
    btnCerrar->setAutoDefault(false);

    // The player as the window's description sets it up: on output device 1.
    Player = new TVmkDXPlayer(this);
    Player->SetTipoAudio(0);
    Player->SetEsMusica(false);
    Player->SetAudioDeviceIndex(1);
    Player->SetAutoCue(true);
    Player->SetCueLevel(4000);
    Player->SetDecodeFileName(true);
    Player->SetVolume(100);
    Player->SetLoop(false);
    Player->SetPlayerNumber(-1);
    Player->SetIsAssigned(false);
    Player->SetAutoGetWave(false);
    Player->SetClearProgressItems(kAllClearProgressItems);
    Player->SetFadeTimeMS(3000);
    Player->SetCueInSecs(0);
    Player->SetCueInEnabled(false);
    Player->OnStop = [this](QObject *) { PlayerStop(); };
    Player->OnProgress = [this](QObject *) { PlayerProgress(); };

    // The drive list drives the folder list, which drives the file list and shows its drive.
    connect(JvDriveCombo1, &QComboBox::activated, this, [this](int index) {
        // QComboBox emits activated for a user's choice, not for setCurrentIndex. The selection
        // made by SelectDriveOf therefore does not come back here and throw the folder list back
        // to the drive's root.
        GuardSlot([&] { dlbDirectorios->SetDirectory(JvDriveCombo1->itemData(index).toString()); });
    });
    connect(dlbDirectorios, &TDirectoryListBox::DirectoryChanged, this,
            [this](const QString &folder) {
                GuardSlot([&] {
                    Archivos->SetDirectory(folder);
                    SelectDriveOf(folder);
                });
            });
    connect(btnReproducir, &QToolButton::clicked, this,
            [this] { GuardSlot([this] { btnReproducirClick(); }); });
    connect(btnPausa, &QToolButton::clicked, this,
            [this] { GuardSlot([this] { btnPausaClick(); }); });
    connect(btnStop, &QToolButton::clicked, this,
            [this] { GuardSlot([this] { btnStopClick(); }); });
    connect(btnCerrar, &QPushButton::clicked, this,
            [this] { GuardSlot([this] { btnCerrarClick(); }); });

    // The folder of the window's description, until the main window sets another.
    dlbDirectorios->SetDirectory(QStringLiteral("/"));
}

void TfrmPlayer::SelectDriveOf(const QString &Folder)
{
    // The deepest mount point that holds the folder.
    int best = -1;
    int bestLength = -1;
    // With the roots "/", "/mnt" and "/mnt/rec", the folder "/mnt/rec/a" is held by all three, and
    // the longest, of 8 characters, wins. The added slash keeps "/mnt/rec" from claiming
    // "/mnt/rec2". "/" needs its own test, since "//" starts no cleaned path.
    for (int i = 0; i < JvDriveCombo1->count(); ++i) {
        const QString root = JvDriveCombo1->itemData(i).toString();
        const bool holds = Folder == root || root == QLatin1String("/") ||
                           Folder.startsWith(root + QLatin1Char('/'));
        if (holds && root.size() > bestLength) {
            best = i;
            bestLength = int(root.size());
        }
    }
    // When no listed root holds the folder, the drive list keeps its selection.
    if (best >= 0)
        JvDriveCombo1->setCurrentIndex(best);
}

// Resets what is displayed, not the player. HoraInicio and the slider's range and enabled state
// keep the last file's values until the next one is started. Running it twice in a row does no
// harm.
void TfrmPlayer::LimpiaControles()
{
    // Below their range: both meters show empty.
    VULeft->SetLevel(-50);
    VURight->SetLevel(-50);
    slPosicion->setValue(0);
    lblEstacion->clear();
    lblFecha->clear();
    lblHora->clear();
    btnReproducir->setChecked(false);
    btnPausa->setChecked(false);
}

void TfrmPlayer::btnReproducirClick()
{
    // With nothing selected the click has no effect, and a recording that is playing goes on.
    const QString file = Archivos->FileName();
    if (file.isEmpty())
        return;
    btnReproducir->setChecked(true);
    btnPausa->setChecked(false);
    // Opened again and played from its start on every click.
    Player->Open(file);
    Player->Play();
    const reproductor::DatosGrabacion datos = reproductor::DatosDeArchivo(file);
    lblEstacion->setText(datos.Estacion);
    lblFecha->setText(datos.Fecha);
    // Kept for PlayerProgress, which adds the playing position to it.
    HoraInicio = datos.HoraInicio;
    // The previous file may have left the slider disabled. A length of 185.4 s gives a maximum of
    // 185; one that rounds to 0 gives no usable scale, and the slider is disabled again.
    slPosicion->setEnabled(true);
    const int length = RoundEven(Player->LengthSecs());
    if (length > 0)
        slPosicion->setMaximum(length);
    else
        slPosicion->setEnabled(false);
}

void TfrmPlayer::PlayerProgress()
{
    // The slider takes the rounded position, the clock the whole seconds elapsed: 59.7 s into a
    // recording begun at 14:00:00 puts the slider at 60 and shows 14:00:59. QTime wraps at
    // midnight, so 23:59:50 plus 15 s reads 00:00:05.
    const double position = Player->PositionSecs();
    if (slPosicion->isEnabled())
        slPosicion->setValue(RoundEven(position));
    // The time of day at which the sound now playing went on air.
    // A name that holds no start time shows none.
    lblHora->setText(HoraInicio.isValid() ? TimeToStr(HoraInicio.addSecs(int(std::trunc(position))))
                                          : QString());
}

void TfrmPlayer::slPosicionMouseDown(int X)
{
    const int width = slPosicion->width();
    if (width <= 0)
        return;
    // The click's share of the width is its share of the length: in a 200 s recording on the
    // 150-pixel slider, X = 75 gives second 100.
    const int position = RoundEven(Player->LengthSecs() * X / width);
    Player->Seek(position);
    slPosicion->setValue(position);
}

void TfrmPlayer::slPosicionMouseMove(bool LeftHeld, int X)
{
    if (!LeftHeld)
        return;
    // The slider follows the drag; the player follows the slider.
    const int width = slPosicion->width();
    if (width > 0)
        slPosicion->setValue(RoundEven(double(slPosicion->maximum()) * X / width));
    // The position is read back from the slider because setValue limits it to the range. A drag
    // may leave the widget: with a maximum of 200 and a width of 150, X = -20 computes -27 and
    // seeks to 0, X = 180 computes 240 and seeks to 200.
    Player->Seek(slPosicion->value());
}

void TfrmPlayer::btnPausaClick()
{
    // While a recording plays or is paused one button of the pair is down, and swapping both moves
    // the mark to the other.
    btnReproducir->setChecked(!btnReproducir->isChecked());
    btnPausa->setChecked(!btnPausa->isChecked());
    Player->TogglePause();
}

void TfrmPlayer::btnStopClick()
{
    Player->Stop();
    // Clears the window without depending on the player reporting the stop through OnStop; if it
    // does, the second clearing changes nothing.
    LimpiaControles();
}

void TfrmPlayer::btnCerrarClick()
{
    Player->Stop();
    // close() leads through QDialog's reject to done, which calls FormClose, so the player is told
    // to stop a second time here.
    close();
}

void TfrmPlayer::PlayerStop()
{
    LimpiaControles();
}

void TfrmPlayer::FormShow()
{
    LimpiaControles();
}

void TfrmPlayer::FormClose()
{
    Player->Stop();
}

void TfrmPlayer::done(int result)
{
    // Runs before QDialog::done, which hides the window and ends a modal exec: the player is
    // stopped by the time the caller goes on.
    GuardSlot([this] { FormClose(); });
    QDialog::done(result);
}

void TfrmPlayer::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A spontaneous show comes from the window system, such as restoring a minimized window.
    // Clearing then would wipe the station, the date and the buttons of a recording still playing.
    if (!event->spontaneous())
        GuardSlot([this] { FormShow(); });
}

bool TfrmPlayer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == slPosicion) {
        if (event->type() == QEvent::MouseButtonPress) {
            const auto *me = static_cast<QMouseEvent *>(event);
            GuardSlot([&] { slPosicionMouseDown(int(me->position().x())); });
            return true; // the slider's own paging would move it elsewhere
        }
        if (event->type() == QEvent::MouseMove) {
            const auto *me = static_cast<QMouseEvent *>(event);
            // A move event reports the held buttons through buttons(); its button() is empty. X is
            // relative to the slider and may lie outside it during a drag.
            GuardSlot([&] {
                slPosicionMouseMove(me->buttons() & Qt::LeftButton, int(me->position().x()));
            });
            // Moves are kept from the slider as the press was, so its own dragging does not
            // interfere. Other events, the keyboard's among them, go on to it.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}
