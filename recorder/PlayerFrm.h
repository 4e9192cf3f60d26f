// The playback window: find any recording by drive and folder and hear it, with the station,
// the date and the time of day at which the sound now playing went on air, all read from the
// recording's file name. It plays through one TVmkDXPlayer; the main window opens it modally
// from "Reproductor" and keeps the folder it showed last.
#pragma once

#include <QDialog>
#include <QListWidget>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QToolButton>

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSlider;
class QWidget;
class TVmkDXPlayer;
class TVmkLevel;

// The folder list: the current folder's ancestors from its file system's root down, the folder
// itself, and its sub-folders below; a double click opens a folder. Folders are listed and kept
// by the bytes of their names (VmkFileNames.h), so a name that is not UTF-8 is reached too.
class TDirectoryListBox : public QListWidget
{
    Q_OBJECT

public:
    explicit TDirectoryListBox(QWidget *parent = nullptr);

    QString Directory() const { return m_Directory; }
    // An empty or relative text keeps the folder shown; a folder that does not exist shows the
    // process's current folder.
    void SetDirectory(const QString &Folder);

signals:
    void DirectoryChanged(const QString &Folder);

private:
    void Fill();
    QString m_Directory = QStringLiteral("/");
};

// The file list: the audio files of one folder that match the mask, with their extensions,
// listed and opened by the bytes of their names (shown as NombreVisible reads them).
class TFileListBox : public QListWidget
{
    Q_OBJECT

public:
    explicit TFileListBox(QWidget *parent = nullptr);

    // Patterns separated by ";", matched without regard to letter case.
    void SetMask(const QString &Mask);
    QString Mask() const { return m_Mask; }
    void SetDirectory(const QString &Folder);
    QString Directory() const { return m_Directory; }
    // The full path of the selected file, as NombreDeBytes keeps it; empty when none is
    // selected.
    QString FileName() const;

private:
    void Fill();
    QString m_Mask;
    QString m_Directory;
};

// A picture button that stays pressed; only its owner changes its state, a click does not.
class TPictureButton : public QToolButton
{
    Q_OBJECT

public:
    using QToolButton::QToolButton;

protected:
    void nextCheckState() override {}
};

class TfrmPlayer : public QDialog
{
    Q_OBJECT

public:
    // RutasDecks: the recording roots of the decks, whose file systems the drive list offers
    // besides the usual mount points.
    explicit TfrmPlayer(const QStringList &RutasDecks = {}, QWidget *parent = nullptr);
    ~TfrmPlayer() override;

    static constexpr int kClientWidth = 607;
    static constexpr int kClientHeight = 489;

    // Controls (owned by the window).
    QComboBox *JvDriveCombo1 = nullptr;
    TDirectoryListBox *dlbDirectorios = nullptr;
    TFileListBox *Archivos = nullptr;
    QLabel *JvGroupHeader1 = nullptr;
    TPictureButton *btnReproducir = nullptr;
    TPictureButton *btnPausa = nullptr;
    QToolButton *btnStop = nullptr;
    QSlider *slPosicion = nullptr;
    QGroupBox *GroupBox1 = nullptr;
    QLabel *lblEstacion = nullptr;
    QLabel *lblFecha = nullptr;
    QLabel *lblHora = nullptr;
    TVmkLevel *VULeft = nullptr;
    TVmkLevel *VURight = nullptr;
    QWidget *Panel1 = nullptr;
    QPushButton *btnCerrar = nullptr;
    TVmkDXPlayer *Player = nullptr;

    // The start time of the file last started, from its name: 00:00:00 until then, invalid for
    // a name that holds none.
    QTime HoraInicio = QTime(0, 0);

    void LimpiaControles();
    void btnReproducirClick();
    void btnPausaClick();
    void btnStopClick();
    void btnCerrarClick();
    // X: the pixel of the click from the slider's left edge.
    void slPosicionMouseDown(int X);
    void slPosicionMouseMove(bool LeftHeld, int X);
    void PlayerProgress();
    void PlayerStop();
    void FormShow();
    void FormClose();

    // Any way the window closes (Cerrar, the close box, Esc) stops the player.
    void done(int result) override;

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void BuildForm(const QStringList &RutasDecks);
    void SelectDriveOf(const QString &Folder);
};
