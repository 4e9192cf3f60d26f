// The query browser (see QryBrowserFrm.h).
#include "QryBrowserFrm.h"

#include "BaseVariables.h"
#include "CoolPanel.h"
#include "DBGrid.h"
#include "DataSetModel.h"
#include "VmkColors.h"
#include "VmkDBUtils.h"
#include "VmkDialogs.h"
#include "vmkUtils.h"
#include "vmkUtilsGui.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QEvent>
#include <QFile>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>

#include <stdexcept>

namespace
{

// Lets a developer type an SQL statement, run it on a chosen connection and see the rows in a grid
// or the count of affected records. btnEjecutarClick puts the editor's text into ZQuery and sorts
// it by its first word: statements with rows go through AbreEnRejilla, the others through
// EjecutaSQL. The connection list and m_Connections run in parallel, and AplicaConeccion moves the
// query to the entry selected. m_CountShown tells whether the status label belongs to an open
// result, so that rows read later may update it. Failures are gathered as text and shown once the
// busy cursor is gone.
constexpr TColor kColorBarra = 13816530; // $D2D2D2

QFont Tahoma(bool bold)
{
    QFont f(QStringLiteral("Tahoma"));
    f.setPointSize(8);
    f.setBold(bold);
    return f;
}

// Labels made here belong to no layout, so each is sized by adjustSize. The font has to be set
// before that, because the size follows from it; whoever changes the text later must call
// adjustSize again.
QLabel *Etiqueta(QWidget *parent, const char *name, const QString &text, bool bold, int x, int y)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->setFont(Tahoma(bold));
    l->move(x, y);
    l->adjustSize();
    return l;
}

// Whether a statement gives rows: its text, blanks left out, begins with SELECT or SHOW.
bool DaRegistros(const QString &sql)
{
    // Just the first letters count, in either case: "  select 1" is trimmed and matches, while
    // "WITH t AS ..." gives false and so goes through EjecutaSQL.
    const QString t = sql.trimmed();
    return t.left(6).toUpper() == QLatin1String("SELECT") ||
           t.left(4).toUpper() == QLatin1String("SHOW");
}

// The editor for a field's type: text, currency, date and blob fields get their own.
TColumnEditor EditorFor(TFieldType type)
{
    switch (type) {
    case ftString:
        return ceText;
    case ftCurrency:
        return ceCurrency;
    case ftDate:
    case ftDateTime:
        return ceDate;
    case ftBlob:
        return ceBlob;
    default:
        return ceDefault;
    }
}

// The lines of a text file as an editor shows them: UTF-8, or Latin-1 for a file that is not.
QString TextoDeArchivo(QByteArray data)
{
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    QString text = QString::fromUtf8(data);
    // Decoding puts the replacement character in place of bytes that are not valid UTF-8. The
    // second test spares a file that really contains that character, stored as EF BF BD. A lone
    // byte E9, for instance, fails as UTF-8 and is read again as the Latin-1 letter "é".
    if (text.contains(QChar::ReplacementCharacter) && !data.contains("\xEF\xBF\xBD"))
        text = QString::fromLatin1(data);
    // The pairs must go first: with the single CR replaced before them, each CR LF would turn into
    // two line breaks.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // Drops one final line break at most: "a\nb\n" becomes "a\nb", and "a\n\n" keeps one of its
    // two.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text;
}

} // namespace

TFrmQryBrowser::TFrmQryBrowser(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FrmQryBrowser"));
    setWindowTitle(QStringLiteral("FrmQryBrowser"));
    setFont(Tahoma(false));
    resize(678, 456);

    ZQuery = new TVMKZQuery(this);
    ZQuery->setObjectName(QStringLiteral("ZQuery"));
    ZQuery->SetTag(1);
    // Rows are read in blocks of the grid model's page size, which is why a count can be partial
    // and MuestraCuenta has two wordings.
    ZQuery->SetFetchRows(TDataSetModel::kPage);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    pnlMain = new TCoolPanel(this);
    pnlMain->setObjectName(QStringLiteral("pnlMain"));
    pnlMain->SetPanelStyle(psRised);
    pnlMain->SetColor(clWhite);
    pnlMain->SetBackgroundColor(kColorBarra);
    pnlMain->SetBorderColor(clGray);
    pnlMain->SetBorderArc(20);
    pnlMain->SetRoundedCorners(kAllCorners);
    pnlMain->SetDrawnSides(kAllSides);
    pnlMain->SetDefaultBackgroundColor(true);
    // pnlFondo and the close button have no layout to move them, so the resize events of their
    // parents are watched and answered with LayOut.
    pnlMain->installEventFilter(this);
    column->addWidget(pnlMain, 1);

    Label1 = Etiqueta(pnlMain, "Label1", QStringLiteral("Conección:"), true, 16, 24);
    cboConnection = new QComboBox(pnlMain);
    cboConnection->setObjectName(QStringLiteral("cboConnection"));
    cboConnection->setGeometry(82, 21, 145, 21);
    Label2 = Etiqueta(pnlMain, "Label2", QStringLiteral("Servidor:"), true, 250, 16);
    lblServer = Etiqueta(pnlMain, "lblServer", QStringLiteral("lblServer"), false, 307, 16);
    Label3 = Etiqueta(pnlMain, "Label3", QStringLiteral("BD:"), true, 250, 35);
    lblBD = Etiqueta(pnlMain, "lblBD", QStringLiteral("lblBD"), false, 274, 35);

    pnlFondo = new QWidget(pnlMain);
    pnlFondo->setObjectName(QStringLiteral("pnlFondo"));
    pnlFondo->setGeometry(16, 56, 643, 337);
    auto *fondo = new QVBoxLayout(pnlFondo);
    fondo->setContentsMargins(0, 0, 0, 0);
    Splitter1 = new QSplitter(Qt::Vertical, pnlFondo);
    Splitter1->setObjectName(QStringLiteral("Splitter1"));
    Splitter1->setHandleWidth(5);
    Splitter1->setChildrenCollapsible(false);
    Splitter1->setStyleSheet(QStringLiteral("QSplitter::handle { background: silver; }"));
    fondo->addWidget(Splitter1);

    pnlQry = new QWidget(Splitter1);
    pnlQry->setObjectName(QStringLiteral("pnlQry"));
    auto *qry = new QVBoxLayout(pnlQry);
    qry->setContentsMargins(0, 0, 0, 0);
    qry->setSpacing(0);
    memQry = new QPlainTextEdit(pnlQry);
    memQry->setObjectName(QStringLiteral("memQry"));
    QFont courier(QStringLiteral("Courier"));
    courier.setStyleHint(QFont::TypeWriter);
    courier.setPointSize(10);
    memQry->setFont(courier);
    memQry->setLineWrapMode(QPlainTextEdit::NoWrap);
    memQry->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memQry->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memQry->installEventFilter(this);
    qry->addWidget(memQry, 1);
    btnEjecutar = new QPushButton(QStringLiteral("Ejecutar"), pnlQry);
    btnEjecutar->setObjectName(QStringLiteral("btnEjecutar"));
    btnEjecutar->setFont(Tahoma(true));
    btnEjecutar->setFixedHeight(28);
    // Keeps Enter elsewhere in the dialog from running the statement by way of an auto-default
    // button.
    btnEjecutar->setAutoDefault(false);
    qry->addWidget(btnEjecutar);

    Panel1 = new QWidget(Splitter1);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    auto *panel = new QVBoxLayout(Panel1);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->setSpacing(2);
    cxGrid1 = new TDBGrid(Panel1);
    cxGrid1->setObjectName(QStringLiteral("cxGrid1"));
    cxdbtv = cxGrid1->View();
    cxdbtv->setObjectName(QStringLiteral("cxdbtv"));
    cxGrid1->SetDataSet(ZQuery);
    cxGrid1->SetNavigatorButtonVisible(nbSaveBookmark, false);
    cxGrid1->SetNavigatorButtonVisible(nbGotoBookmark, false);
    cxGrid1->SetNavigatorButtonVisible(nbFilter, false);
    cxGrid1->SetNavigatorHints({{nbFirst, "First"},
                                {nbPriorPage, "Prior page"},
                                {nbPrior, "Prior"},
                                {nbNext, "Next"},
                                {nbNextPage, "NextPage"},
                                {nbLast, "Last"},
                                {nbInsert, "Insert"},
                                {nbAppend, "Append"},
                                {nbDelete, "Delete"},
                                {nbEdit, "Edit"},
                                {nbPost, "Post"},
                                {nbCancel, "Cancel"},
                                {nbRefresh, "Refresh"},
                                {nbFilter, "Filter"}});
    panel->addWidget(cxGrid1, 1);
    chkReadOnly = new QCheckBox(QStringLiteral("Read Only"), Panel1);
    chkReadOnly->setObjectName(QStringLiteral("chkReadOnly"));
    chkReadOnly->setChecked(true);
    panel->addWidget(chkReadOnly);
    // The order fixes the indexes used below: 0 is the editor on top, 1 the grid.
    Splitter1->addWidget(pnlQry);
    Splitter1->addWidget(Panel1);
    // The two heights and the handle fill pnlFondo's initial 337 pixels: 129 for the editor, 5 for
    // the handle and 203 for the grid. The stretch factors then give extra height to the grid.
    Splitter1->setSizes({129, 337 - 129 - 5});
    Splitter1->setStretchFactor(0, 0);
    Splitter1->setStretchFactor(1, 1);

    pnlBotones = new QFrame(this);
    pnlBotones->setObjectName(QStringLiteral("pnlBotones"));
    pnlBotones->setFixedHeight(41);
    pnlBotones->setAutoFillBackground(true);
    QPalette pal = pnlBotones->palette();
    pal.setColor(QPalette::Window, TColorToQColor(kColorBarra));
    pal.setColor(QPalette::Button, TColorToQColor(kColorBarra));
    pnlBotones->setPalette(pal);
    pnlBotones->installEventFilter(this);
    column->addWidget(pnlBotones);
    lblRegistrosAfectados = Etiqueta(pnlBotones, "lblRegistrosAfectados", QString(), true, 16, 16);
    btnCancelar = new QPushButton(QStringLiteral("&Cerrar"), pnlBotones);
    btnCancelar->setObjectName(QStringLiteral("btnCancelar"));
    btnCancelar->setFont(Tahoma(true));
    btnCancelar->resize(81, 28);
    btnCancelar->setAutoDefault(false);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    Guardar1 = PopupMenu1->addAction(QStringLiteral("Guardar"));
    Cargar1 = PopupMenu1->addAction(QStringLiteral("Cargar"));
    Copiaraportapapeles1 = PopupMenu1->addAction(QStringLiteral("Copiar a portapapeles"));
    // With this policy the editor emits customContextMenuRequested instead of opening its built-in
    // menu.
    memQry->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(memQry, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { PopupMenu1->exec(memQry->mapToGlobal(pos)); });

    setTabOrder(memQry, btnEjecutar);
    setTabOrder(btnEjecutar, cxdbtv);
    setTabOrder(cxdbtv, chkReadOnly);
    setTabOrder(chkReadOnly, cboConnection);
    setTabOrder(cboConnection, btnCancelar);

    // The activated signal comes from a choice by the user, not from setCurrentIndex.
    // AgregaConeccion can therefore touch the index without switching the query, and the
    // constructor has to call AplicaConeccion itself.
    connect(cboConnection, &QComboBox::activated, this,
            [this] { GuardSlot([this] { cboConnectionCloseUp(); }); });
    connect(btnEjecutar, &QPushButton::clicked, this,
            [this] { GuardSlot([this] { btnEjecutarClick(); }); });
    connect(chkReadOnly, &QCheckBox::clicked, this,
            [this] { GuardSlot([this] { chkReadOnlyClick(); }); });
    connect(cxGrid1, &TDBGrid::ColumnHeaderClicked, this,
            [this](int c) { GuardSlot([this, c] { cxdbtvColumnHeaderClick(c); }); });
    connect(cxGrid1, &TDBGrid::Failed, this, [this](const QString &m) { ShowError(m); });
    connect(Guardar1, &QAction::triggered, this,
            [this] { GuardSlot([this] { Guardar1Click(); }); });
    connect(Cargar1, &QAction::triggered, this, [this] { GuardSlot([this] { Cargar1Click(); }); });
    connect(Copiaraportapapeles1, &QAction::triggered, this,
            [this] { GuardSlot([this] { Copiaraportapapeles1Click(); }); });
    connect(btnCancelar, &QPushButton::clicked, this, [this] { done(mrCancel); });
    // Scrolling the grid can fetch more rows, and the label then has to follow. The flag keeps a
    // fetch from overwriting the text of a statement that gave no rows.
    connect(ZQuery, &TDataSet::RecordsFetched, this, [this] {
        if (m_CountShown)
            MuestraCuenta();
    });

    // The create handler.
    cboConnection->clear();
    m_Connections.clear();
    if (DefaultConnection)
        AgregaConeccion(DefaultConnection);
    // AgregaConeccion puts the index back to -1 after adding to an empty list, so the first entry
    // has to be selected explicitly.
    cboConnection->setCurrentIndex(cboConnection->count() > 0 ? 0 : -1);
    AplicaConeccion();
    // Setting the check box from code does not emit clicked, so the grid's initial read-only state
    // is applied by hand.
    chkReadOnlyClick();
    LayOut();
}

TFrmQryBrowser::~TFrmQryBrowser()
{
    // The grid lets go of the query before the query goes.
    cxGrid1->SetDataSet(nullptr);
}

// Null and connections already listed are ignored. Entry i of m_Connections must stay the
// connection of item i in the combo box, so both grow together here and neither may be sorted or
// trimmed alone.
void TFrmQryBrowser::AgregaConeccion(TZConnection *Connection)
{
    if (!Connection)
        return;
    for (const QPointer<TZConnection> &c : m_Connections)
        if (c == Connection)
            return;
    // Listed, not chosen: the query keeps the connection chosen until the user picks another,
    // and the list shows no choice while none was made.
    const int chosen = cboConnection->currentIndex();
    m_Connections.emplace_back(Connection);
    cboConnection->addItem(Connection->Name());
    cboConnection->setCurrentIndex(chosen);
}

// Gives null for -1, the combo box's index when nothing is chosen, and also for a connection
// destroyed since it was listed, because the entries are QPointers.
TZConnection *TFrmQryBrowser::ConnectionAt(int index) const
{
    if (index < 0 || index >= int(m_Connections.size()))
        return nullptr;
    return m_Connections[size_t(index)];
}

void TFrmQryBrowser::cboConnectionCloseUp()
{
    AplicaConeccion();
}

namespace
{

// The busy cursor for the length of a statement; the boxes that report it come after.
struct TBusy {
    TBusy() { BusyCursorOn(); }
    ~TBusy() { BusyCursorOff(); }
    TBusy(const TBusy &) = delete;
    TBusy &operator=(const TBusy &) = delete;
};

} // namespace

void TFrmQryBrowser::AplicaConeccion()
{
    // Read before the connection changes, as it tells whether a result was open under the previous
    // one.
    const bool wasOpen = ZQuery->Active();
    TZConnection *connection = ConnectionAt(cboConnection->currentIndex());
    ZQuery->SetConnection(connection);
    lblServer->setText(connection ? connection->HostName() : QString());
    lblServer->adjustSize();
    lblBD->setText(connection ? connection->Database() : QString());
    lblBD->adjustSize();
    // An open result is fetched again from the new connection, but just when that is already
    // connected. Otherwise the query is merely assigned, and the user runs it when ready.
    if (wasOpen && connection && connection->Connected()) {
        QString error;
        {
            TBusy busy;
            error = AbreEnRejilla();
        }
        if (!error.isEmpty())
            ShowError(error);
    }
}

void TFrmQryBrowser::btnEjecutarClick()
{
    QString error;
    QString info;
    {
        TBusy busy;
        // The columns belong to the previous result; AbreEnRejilla makes new ones, one for each
        // field of the next.
        cxGrid1->ClearColumns();
        // Cleared before anything runs, so that after a failure or a statement without rows a late
        // fetch does not write a record count. AbreEnRejilla sets it again once the query is open.
        m_CountShown = false;
        const QString sql = memQry->toPlainText();
        ZQuery->SetSQL(sql.split(QLatin1Char('\n')));
        if (DaRegistros(sql)) {
            error = AbreEnRejilla();
        } else {
            try {
                // Runs the text as ZQuery holds it, hence SetSQL has to come first even though the
                // query itself is not opened on this path.
                const int32_t n = EjecutaSQL(ZQuery->Connection(), ZQuery->SQLText(), QString());
                if (sql.trimmed().left(6).toUpper() == QLatin1String("INSERT")) {
                    // The result of an insert is the new row's ID, not a count of rows.
                    lblRegistrosAfectados->setText(
                        QStringLiteral("ID del registro insertado: %1.").arg(n));
                    info = QStringLiteral("Query ejecutado, ID del registro insertado: %1.").arg(n);
                } else {
                    lblRegistrosAfectados->setText(
                        QStringLiteral("%1 registros afectados.").arg(n));
                    info = QStringLiteral("Query ejecutado, se afectaron %1 registros.").arg(n);
                }
                lblRegistrosAfectados->adjustSize();
            } catch (const std::exception &e) {
                error = QString::fromUtf8(e.what());
            }
        }
    }
    // At most one of the two texts is filled. Both are empty after a successful SELECT or SHOW,
    // which reports through the label and opens no box.
    if (!error.isEmpty())
        ShowError(error);
    else if (!info.isEmpty())
        MessageDlg(info, mtInformation, mbOK);
}

// Opens ZQuery and builds the grid's columns, returning the error text, or an empty string on
// success, instead of throwing. That lets both callers end the busy cursor before they show a box.
QString TFrmQryBrowser::AbreEnRejilla()
{
    ZQuery->DisableControls();
    // Its destructor matches DisableControls on each way out, the early return after a failed Open
    // included. A missed EnableControls would leave the grid cut off from the query.
    struct Enable {
        TVMKZQuery *q;
        ~Enable() { q->EnableControls(); }
    } enable{ZQuery};
    try {
        ZQuery->Open();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    m_CountShown = true;
    MuestraCuenta();
    for (int i = 0; i < ZQuery->FieldCount(); ++i)
        cxGrid1->CreateColumn(i, EditorFor(ZQuery->Fields(i)->DataType()));
    return QString();
}

void TFrmQryBrowser::MuestraCuenta()
{
    // Counts the rows read so far, not the rows of the whole result. With 50 read and more waiting
    // the longer text appears; when the last block arrives, RecordsFetched leads back here and the
    // plain total replaces it.
    const int n = ZQuery->RecordCount();
    lblRegistrosAfectados->setText(
        ZQuery->AllFetched() ? QStringLiteral("%1 registros encontrados.").arg(n)
                             : QStringLiteral("%1 registros leídos; hay más, que se leen al "
                                              "bajar en la rejilla.")
                                   .arg(n));
    lblRegistrosAfectados->adjustSize();
}

void TFrmQryBrowser::ShowError(const QString &message)
{
    MessageDlg(QStringLiteral("Error en la ejecucion del Query:\r\n\r\n") + message, mtError, mbOK);
}

void TFrmQryBrowser::chkReadOnlyClick()
{
    // The box says "read only", so its state is inverted once and applied to all editing
    // abilities, the navigator and cell selection together.
    const bool on = !chkReadOnly->isChecked();
    cxGrid1->SetAppending(on);
    cxGrid1->SetEditing(on);
    cxGrid1->SetDeleting(on);
    cxGrid1->SetInserting(on);
    cxGrid1->SetNavigatorVisible(on);
    cxGrid1->SetCellSelect(on);
}

void TFrmQryBrowser::cxdbtvColumnHeaderClick(int column)
{
    // A header click shows the type of the column's field; a column without a field does nothing.
    if (TField *field = cxGrid1->Model()->FieldOf(column))
        ShowMessage(FieldTypeName(field->DataType()));
}

void TFrmQryBrowser::Guardar1Click()
{
    const QString path =
        PromptSaveFileName(QStringLiteral("Guardar query"), QString(), QString(),
                           QStringLiteral("Archivos SQL|*.SQL"), QStringLiteral("sql"));
    // An empty path means there is no file to write, so the handler ends quietly.
    if (path.isEmpty())
        return;
    GuardaLineas(path, memQry->toPlainText().split(QLatin1Char('\n')));
}

void TFrmQryBrowser::Cargar1Click()
{
    const QString path = PromptOpenFileName(QStringLiteral("Cargar query"), QString(),
                                            QStringLiteral("Archivos SQL|*.SQL"));
    if (path.isEmpty())
        return;
    // The editor's text is replaced after the file has been opened and read. If opening fails, the
    // exception leaves first and the typed statement stays as it was.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("No fue posible leer el archivo \"%1\": %2")
                                     .arg(path, file.errorString())
                                     .toStdString());
    memQry->setPlainText(TextoDeArchivo(file.readAll()));
}

void TFrmQryBrowser::Copiaraportapapeles1Click()
{
    QGuiApplication::clipboard()->setText(memQry->toPlainText());
}

// F9, or Enter with Ctrl held, released in the editor runs the statement; neither reaches the
// editor.
bool TFrmQryBrowser::eventFilter(QObject *watched, QEvent *event)
{
    // Both halves of the key stroke are swallowed: a Ctrl+Enter press that got through could
    // change the text before it runs. The release starts the statement, and auto-repeated releases
    // are skipped so that holding the key runs it once. For Enter, Ctrl must still be down when
    // Enter is let go.
    if (watched == memQry &&
        (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)) {
        auto *key = static_cast<QKeyEvent *>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (key->key() == Qt::Key_F9 || (enter && (key->modifiers() & Qt::ControlModifier))) {
            if (event->type() == QEvent::KeyRelease && !key->isAutoRepeat())
                GuardSlot([this] { btnEjecutarClick(); });
            return true;
        }
    } else if ((watched == pnlMain || watched == pnlBotones) && event->type() == QEvent::Resize) {
        LayOut();
    }
    return QDialog::eventFilter(watched, event);
}

// At the initial 678 x 456 the panel is 678 x 415, which gives pnlFondo 678 - 35 = 643 by 415 - 78
// = 337, the same as in the constructor. The close button lands at 678 - 81 - 11 = 586. qMax keeps
// the size from going negative in a very small window.
void TFrmQryBrowser::LayOut()
{
    // pnlFondo keeps its margins to all four sides; "&Cerrar" stands at the bar's right.
    pnlFondo->setGeometry(16, 56, qMax(0, pnlMain->width() - 16 - 19),
                          qMax(0, pnlMain->height() - 56 - 22));
    btnCancelar->move(pnlBotones->width() - btnCancelar->width() - 11, 6);
}

// Esc and the window's own closing then give mrCancel, the same result as the close button, rather
// than QDialog's 0.
void TFrmQryBrowser::reject()
{
    done(mrCancel);
}
