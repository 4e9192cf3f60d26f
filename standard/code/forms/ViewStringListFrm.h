// The string-list viewer: a read-only text with a prompt line above it and a save-to-file button,
// shown through ViewStringList and ViewText.
#pragma once

#include "OkCancelFrm.h"

#include <QStringList>

#include <memory>

class QLabel;
class QMenu;
class QPlainTextEdit;
class QToolButton;

class TFrmViewStringList : public TFrmOKCancel
{
    Q_OBJECT

public:
    explicit TFrmViewStringList(QWidget *owner = nullptr);

    QPlainTextEdit *memStrings = nullptr;
    QLabel *lblPrompt = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QAction *Guardar1 = nullptr;
    QAction *actGuardar = nullptr;
    QToolButton *btnGuardar = nullptr;
    bool ShowCancel = false;

    // With Cancel both buttons stand side by side; without it "&Aceptar" takes Cancel's place.
    void SetShowCancel(bool Value);
    void SetPrompt(const QString &Text);
    void SetLines(const QStringList &Lines);
    // Asks for a file and writes the lines there; a file that cannot be written throws.
    void actGuardarExecute();

protected:
    void FormCreate() override;
};

// Shows Lines in a new viewer of class T (modal, freed afterwards) and returns its modal result.
template <class T = TFrmViewStringList>
int ViewStringList(const QString &Caption, const QString &Prompt, const QStringList &Lines,
                   bool ShowCancel)
{
    std::unique_ptr<T> form(TFrmBase::Create<T>(nullptr));
    form->SetShowCancel(ShowCancel);
    form->setWindowTitle(Caption);
    form->SetPrompt(Prompt);
    form->SetLines(Lines);
    return form->exec();
}

// The text's lines (split at CR LF, LF or CR) through ViewStringList.
QStringList TextLines(const QString &Text);
template <class T = TFrmViewStringList>
int ViewText(const QString &Caption, const QString &Prompt, const QString &Text, bool ShowCancel)
{
    return ViewStringList<T>(Caption, Prompt, TextLines(Text), ShowCancel);
}
