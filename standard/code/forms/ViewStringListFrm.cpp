// The string-list viewer (see ViewStringListFrm.h).
#include "ViewStringListFrm.h"

#include "CoolPanel.h"
#include "VmkDialogs.h"
#include "vmkUtils.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>

#include <stdexcept>

// Splits text into lines and runs a read-only window that shows lines and saves them to a file.
// The constructor sends the tool button and the context menu entry to one action, so both ways of
// saving end in actGuardarExecute. FormCreate starts without Cancel, and a later SetShowCancel
// replaces that choice.
QStringList TextLines(const QString &Text)
{
    // CR LF stands first in the pattern so that it counts as one break, not two. "a\r\nb\n" splits
    // into "a", "b" and an empty piece, which is then dropped; an empty text gives no lines at
    // all.
    QStringList lines = Text.split(QRegularExpression(QStringLiteral("\r\n|\n|\r")));
    // A text that ends with a line break has no further line after it.
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

TFrmViewStringList::TFrmViewStringList(QWidget *owner) : TFrmOKCancel(owner)
{
    setObjectName(QStringLiteral("FrmViewStringList"));
    setWindowTitle(QStringLiteral("FrmViewStringList"));

    lblPrompt = new QLabel(pnlMain);
    lblPrompt->setObjectName(QStringLiteral("lblPrompt"));
    lblPrompt->setGeometry(16, 24, 612, 13);
    QFont bold(QStringLiteral("Tahoma"));
    bold.setPointSize(8);
    bold.setBold(true);
    lblPrompt->setFont(bold);

    memStrings = new QPlainTextEdit(pnlMain);
    memStrings->setObjectName(QStringLiteral("memStrings"));
    memStrings->setGeometry(16, 43, 641, 350);
    memStrings->setReadOnly(true);
    memStrings->setLineWrapMode(QPlainTextEdit::NoWrap);
    memStrings->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memStrings->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    actGuardar = new QAction(ilOkCancel[2], QString(), this);
    actGuardar->setObjectName(QStringLiteral("actGuardar"));
    // A failed write throws, and GuardSlot reports it here so that it does not leave the slot.
    connect(actGuardar, &QAction::triggered, this,
            [this] { GuardSlot([this] { actGuardarExecute(); }); });

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Guardar1 = PopupMenu1->addAction(QStringLiteral("Guardar"));
    Guardar1->setObjectName(QStringLiteral("Guardar1"));
    connect(Guardar1, &QAction::triggered, actGuardar, &QAction::trigger);
    memStrings->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(memStrings, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { PopupMenu1->exec(memStrings->mapToGlobal(pos)); });

    btnGuardar = new QToolButton(pnlMain);
    btnGuardar->setObjectName(QStringLiteral("btnGuardar"));
    btnGuardar->setGeometry(634, 15, 23, 22);
    btnGuardar->setAutoRaise(true);
    btnGuardar->setDefaultAction(actGuardar);
}

void TFrmViewStringList::FormCreate()
{
    TFrmOKCancel::FormCreate();
    SetShowCancel(false);
}

void TFrmViewStringList::SetShowCancel(bool Value)
{
    ShowCancel = Value;
    // With Cancel shown, Aceptar's margin is 87 more than Cancel's: 10 would give 97. It is set
    // before LayoutBar so that the new layout can use it.
    m_AceptarMargen = Value ? m_CancelarMargen + 87 : m_CancelarMargen;
    LayoutBar();
    btnCancelar->setVisible(Value);
}

void TFrmViewStringList::SetPrompt(const QString &Text)
{
    lblPrompt->setText(Text);
}

void TFrmViewStringList::SetLines(const QStringList &Lines)
{
    memStrings->setPlainText(Lines.join(QLatin1Char('\n')));
}

void TFrmViewStringList::actGuardarExecute()
{
    const QString path =
        PromptSaveFileName(QStringLiteral("Guardar en archivo.."), ExeFolder(), QString(),
                           QStringLiteral("*.txt"), QStringLiteral("txt"));
    if (path.isEmpty())
        return;
    // Saves what the box holds. Unlike TextLines, this split keeps a final empty piece, so an
    // empty box passes on one empty line.
    GuardaLineas(path, memStrings->toPlainText().split(QLatin1Char('\n')));
}
