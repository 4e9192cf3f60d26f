// The dataset viewer (see ViewDatasetFrm.h).
#include "ViewDatasetFrm.h"

#include "BaseFrm.h"
#include "DBGrid.h"
#include "DataSetModel.h"
#include "QryBrowserFrm.h"
#include "VmkColors.h"
#include "VmkDialogs.h"
#include "ZQuery.h"
#include "vmkDebugUtils.h"
#include "vmkUtils.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace
{

// The three colour bytes are equal (210 * 65536 + 210 * 256 + 210 = 13816530), so it does not
// matter which end of the number holds red.
constexpr TColor kColorBarra = 13816530; // $D2D2D2
// The window size that the fixed coordinates below were drawn for. LayOut and AcomodaEtiquetas
// work out their positions from how far the current size is from this one, so changing either
// number shifts the controls.
constexpr int kAnchoDiseno = 787;
constexpr int kAltoDiseno = 408;

QFont Tahoma(bool bold)
{
    QFont f(QStringLiteral("Tahoma"));
    f.setPointSize(8);
    f.setBold(bold);
    return f;
}

// Makes one label of the caption row, 33 pixels down, sized to its text. The x given here is only
// a starting place for the server and BD labels, which AcomodaEtiquetas moves once their texts are
// known.
QLabel *Etiqueta(QWidget *parent, const char *name, const QString &text, bool bold, int x)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    l->setFont(Tahoma(bold));
    QPalette pal = l->palette();
    pal.setColor(QPalette::Window, parent->palette().color(QPalette::Button));
    l->setPalette(pal);
    l->move(x, 33);
    l->adjustSize();
    return l;
}

QPushButton *Boton(QWidget *bar, const char *name, const QString &text, int x, int width)
{
    auto *b = new QPushButton(text, bar);
    b->setObjectName(QLatin1String(name));
    b->setFont(Tahoma(true));
    b->setGeometry(x, 6, width, 28);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter typed in
    // edFilter would then press one of them.
    b->setAutoDefault(false);
    return b;
}

// The developer's own folder for saved queries, when there is one; else the program's folder.
QString CarpetaSQL()
{
    const QString developer = QDir::tempPath() + QStringLiteral("/sql");
    return QDir(developer).exists() ? developer : ExeFolder();
}

// Reads back the pointer stored with a list item, or null when the item holds no object. The
// pointer does not follow the object's life, so callers compare it with the live entries of
// m_Listados before using it as a dataset.
QObject *ObjetoDe(const QVariant &data)
{
    return data.value<QObject *>();
}

} // namespace

// Builds the controls in code, connects them and then puts them in their starting state. The order
// matters: chkReadOnlyClick and LayOut, called last, use controls from nearly every block above
// them.
TFrmViewDataset::TFrmViewDataset(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FrmViewDataset"));
    setWindowTitle(QStringLiteral("Ver dataset de una forma"));
    setFont(Tahoma(false));
    // Makes it an ordinary top-level window instead of a dialog one, even when it has an owner.
    setWindowFlags(Qt::Window);
    // Harmless to do before the controls exist: Qt holds back the resize event of a hidden widget
    // until it is shown, so resizeEvent does not reach LayOut with null pointers.
    resize(kAnchoDiseno, kAltoDiseno);

    cboDebug = new QComboBox(this);
    cboDebug->setObjectName(QStringLiteral("cboDebug"));
    cboDebug->setEditable(false);
    cboDebug->setGeometry(8, 6, 767, 21);

    lbllblCOnnection = Etiqueta(this, "lbllblCOnnection", QStringLiteral("Conección:"), true, 10);
    lblConnection = Etiqueta(this, "lblConnection", QString(), false, 76);
    lbllblServer = Etiqueta(this, "lbllblServer", QStringLiteral("Servidor:"), true, 202);
    lblServer = Etiqueta(this, "lblServer", QString(), false, 259);
    lbllblBD = Etiqueta(this, "lbllblBD", QStringLiteral("BD:"), true, 748);
    lblBD = Etiqueta(this, "lblBD", QString(), false, 772);
    lblBD->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    pnlDatos = new QWidget(this);
    pnlDatos->setObjectName(QStringLiteral("pnlDatos"));
    auto *datos = new QVBoxLayout(pnlDatos);
    datos->setContentsMargins(0, 0, 0, 0);
    cxSplitter1 = new QSplitter(Qt::Vertical, pnlDatos);
    cxSplitter1->setObjectName(QStringLiteral("cxSplitter1"));
    cxSplitter1->setHandleWidth(7);
    cxSplitter1->setChildrenCollapsible(false);
    datos->addWidget(cxSplitter1);
    cxgDebug = new TDBGrid(cxSplitter1);
    cxgDebug->setObjectName(QStringLiteral("cxgDebug"));
    dbtvDebug = cxgDebug->View();
    dbtvDebug->setObjectName(QStringLiteral("dbtvDebug"));
    memSQL = new QPlainTextEdit(cxSplitter1);
    memSQL->setObjectName(QStringLiteral("memSQL"));
    QFont courier(QStringLiteral("Courier"));
    courier.setStyleHint(QFont::TypeWriter);
    courier.setPointSize(10);
    memSQL->setFont(courier);
    memSQL->setReadOnly(true);
    memSQL->setLineWrapMode(QPlainTextEdit::NoWrap);
    memSQL->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memSQL->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Both widgets already joined the splitter when they were created with it as parent. Adding
    // them again fixes the order, grid first and text second, which the stretch factors and sizes
    // below refer to by index.
    cxSplitter1->addWidget(cxgDebug);
    cxSplitter1->addWidget(memSQL);
    cxSplitter1->setStretchFactor(0, 1);
    cxSplitter1->setStretchFactor(1, 0);
    // The panel is 286 high in the design: 190 for the grid, 7 for the handle and 89 for the SQL
    // text. With the stretch factors above, extra height goes to the grid.
    cxSplitter1->setSizes({286 - 89 - 7, 89});

    chkReadOnly = new QCheckBox(QStringLiteral("Read Only"), this);
    chkReadOnly->setObjectName(QStringLiteral("chkReadOnly"));
    chkReadOnly->setChecked(true);
    chkActive = new QCheckBox(QStringLiteral("Active"), this);
    chkActive->setObjectName(QStringLiteral("chkActive"));
    chkActive->setChecked(true);
    chkActive->setEnabled(false);
    chkFiltered = new QCheckBox(QStringLiteral("Filtered"), this);
    chkFiltered->setObjectName(QStringLiteral("chkFiltered"));
    edFilter = new QLineEdit(this);
    edFilter->setObjectName(QStringLiteral("edFilter"));
    edFilter->setReadOnly(true);

    pnlBotones = new QFrame(this);
    pnlBotones->setObjectName(QStringLiteral("pnlBotones"));
    pnlBotones->setAutoFillBackground(true);
    QPalette pal = pnlBotones->palette();
    pal.setColor(QPalette::Window, TColorToQColor(kColorBarra));
    pal.setColor(QPalette::Button, TColorToQColor(kColorBarra));
    pnlBotones->setPalette(pal);
    cxButton1 = Boton(pnlBotones, "cxButton1", QStringLiteral("Nueva ventana"), 9, 128);
    btnCancelar = Boton(pnlBotones, "btnCancelar", QStringLiteral("Cerrar"), 694, 81);

    pmnuQuery = new QMenu(this);
    pmnuQuery->setObjectName(QStringLiteral("pmnuQuery"));
    AbrirenQueryBrowser1 = pmnuQuery->addAction(QStringLiteral("Abrir en Query Browser"));
    Guardarenarchivo1 = pmnuQuery->addAction(QStringLiteral("Guardar en archivo"));
    Copiaraportapapeles1 = pmnuQuery->addAction(QStringLiteral("Copiar a portapapeles"));
    memSQL->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(memSQL, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { pmnuQuery->exec(memSQL->mapToGlobal(pos)); });
    mnuData = new QMenu(this);
    mnuData->setObjectName(QStringLiteral("mnuData"));
    ApplyBestFit1 = mnuData->addAction(QStringLiteral("Apply Best Fit"));
    ColumnAutoWidth1 = mnuData->addAction(QStringLiteral("Column Auto-Width"));
    Tipodedatodecolumna1 = mnuData->addAction(QStringLiteral("Tipo de dato de columna"));
    dbtvDebug->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(dbtvDebug, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { mnuData->exec(dbtvDebug->viewport()->mapToGlobal(pos)); });

    cxgDebug->SetNavigatorButtonVisible(nbSaveBookmark, false);
    cxgDebug->SetNavigatorButtonVisible(nbGotoBookmark, false);
    cxgDebug->SetNavigatorButtonVisible(nbFilter, false);

    setTabOrder(cboDebug, dbtvDebug);
    setTabOrder(dbtvDebug, memSQL);
    setTabOrder(memSQL, chkReadOnly);
    setTabOrder(chkReadOnly, chkActive);
    setTabOrder(chkActive, chkFiltered);
    setTabOrder(chkFiltered, edFilter);
    setTabOrder(edFilter, btnCancelar);
    setTabOrder(btnCancelar, cxButton1);

    // Connects a signal to a handler without arguments, run through GuardSlot. Whatever the signal
    // carries (an index, a check state, a text) is dropped, so a handler that needs it reads the
    // control itself.
    const auto on = [this](auto *sender, auto signal, void (TFrmViewDataset::*handler)()) {
        connect(sender, signal, this,
                [this, handler] { GuardSlot([this, handler] { (this->*handler)(); }); });
    };
    // The signals activated and clicked come from the user, not from setCurrentIndex or
    // setChecked, so code may update the combo and the check boxes without running their handlers.
    // The textChanged signal of edFilter differs: setText emits it too, and edFilterChange has to
    // allow for that.
    on(cboDebug, &QComboBox::activated, &TFrmViewDataset::cboDebugChange);
    on(chkActive, &QCheckBox::clicked, &TFrmViewDataset::chkActiveClick);
    on(chkFiltered, &QCheckBox::clicked, &TFrmViewDataset::chkFilteredClick);
    on(chkReadOnly, &QCheckBox::clicked, &TFrmViewDataset::chkReadOnlyClick);
    on(edFilter, &QLineEdit::textChanged, &TFrmViewDataset::edFilterChange);
    on(AbrirenQueryBrowser1, &QAction::triggered, &TFrmViewDataset::AbrirenQueryBrowser1Click);
    on(Guardarenarchivo1, &QAction::triggered, &TFrmViewDataset::Guardarenarchivo1Click);
    on(Copiaraportapapeles1, &QAction::triggered, &TFrmViewDataset::Copiaraportapapeles1Click);
    on(ApplyBestFit1, &QAction::triggered, &TFrmViewDataset::ApplyBestFit1Click);
    on(ColumnAutoWidth1, &QAction::triggered, &TFrmViewDataset::ColumnAutoWidth1Click);
    on(Tipodedatodecolumna1, &QAction::triggered, &TFrmViewDataset::Tipodedatodecolumna1Click);
    on(cxButton1, &QPushButton::clicked, &TFrmViewDataset::cxButton1Click);
    connect(btnCancelar, &QPushButton::clicked, this, &QDialog::close);
    // A click on a cell and a click on a header both record the column, which
    // Tipodedatodecolumna1Click uses later.
    connect(cxgDebug, &TDBGrid::CellClicked, this, [this](int c) { m_ColumnaSeleccionada = c; });
    connect(cxgDebug, &TDBGrid::ColumnHeaderClicked, this,
            [this](int c) { m_ColumnaSeleccionada = c; });
    connect(cxgDebug, &TDBGrid::Failed, this,
            [](const QString &m) { MessageDlg(m, mtError, mbOK); });

    // The create handler.
    m_NoModal = false;
    m_FiltradoPrevio = false;
    // Called directly because the setChecked(true) above runs no handler; without this call the
    // grid would not get the read-only settings that the box shows.
    chkReadOnlyClick();
    LayOut();
}

// Detaches the grid from the dataset while the grid still exists, since the child widgets are
// destroyed only after this body. The dataset itself is not freed, as the viewer does not own it.
TFrmViewDataset::~TFrmViewDataset()
{
    cxgDebug->SetDataSet(nullptr);
}

// --- The list -----------------------------------------------------------------------------------

TDataSet *TFrmViewDataset::DatasetAt(int index) const
{
    // An index of -1, which the combo gives when nothing is chosen, is a normal input and yields
    // null.
    if (index < 0 || index >= cboDebug->count())
        return nullptr;
    // The stored address is only compared, not followed. It must match a dataset that m_Listados
    // still sees alive, so an item whose dataset is gone gives null.
    QObject *o = ObjetoDe(cboDebug->itemData(index));
    for (const QPointer<TDataSet> &ds : m_Listados)
        if (ds && ds.data() == o)
            return ds;
    return nullptr;
}

// Fills the list for a form in two passes: it collects the datasets in the order found, then sorts
// the items and puts them back. A null Control leaves an empty list. AgregaDatasetsDe can add more
// afterwards, and those go straight to their sorted place.
void TFrmViewDataset::SetForma(QWidget *Control)
{
    m_Forma = Control;
    setWindowTitle(QStringLiteral("Ver dataset de la forma: ") +
                   (Control ? Control->windowTitle() : QString()));
    cboDebug->clear();
    // While this is false AgregaDataset appends. Insertion by place relies on the items being
    // sorted already, which does not hold until the refill below is done.
    m_Ordenada = false;
    if (Control)
        BuscaDatasets(Control, QString());
    // Alphabetical from now on, as a sorted list keeps its items.
    std::vector<std::pair<QString, QVariant>> items;
    for (int i = 0; i < cboDebug->count(); ++i)
        items.emplace_back(cboDebug->itemText(i), cboDebug->itemData(i));
    // Ignores case, as AgregaDataset does when it inserts later; the two must agree or later
    // insertions would land in the wrong place. Being stable, it leaves equal names in the order
    // found.
    std::stable_sort(items.begin(), items.end(), [](const auto &a, const auto &b) {
        return a.first.compare(b.first, Qt::CaseInsensitive) < 0;
    });
    cboDebug->clear();
    for (const auto &[text, data] : items)
        cboDebug->addItem(text, data);
    m_Ordenada = true;
    // A single dataset is shown at once. MuestraDataset has to be called here because
    // setCurrentIndex does not emit activated.
    if (cboDebug->count() == 1) {
        cboDebug->setCurrentIndex(0);
        if (TDataSet *ds = DatasetAt(0))
            MuestraDataset(ds);
    } else {
        // Qt makes the first item added to an empty combo the current one, so the choice is
        // cleared explicitly; otherwise the combo would name a dataset that the grid is not
        // showing.
        cboDebug->setCurrentIndex(-1);
    }
}

// Adds the datasets of another owner to the list. Prefix is put before each name exactly as given,
// so it must bring its own dot if one is wanted.
void TFrmViewDataset::AgregaDatasetsDe(QObject *Owner, const QString &Prefix)
{
    if (Owner)
        BuscaDatasets(Owner, Prefix);
}

// Walks the tree of children, adding each dataset it meets and descending into each widget;
// children of other kinds are skipped. For example, a dataset qryLines in a frame fraDetail that
// sits on a panel is listed as "fraDetail.qryLines", and a named frame nested inside that one adds
// its own name after the first dot. Owner must not be null; SetForma and AgregaDatasetsDe check
// it.
void TFrmViewDataset::BuscaDatasets(QObject *Owner, const QString &Prefix)
{
    // The form writes its items straight into the combo, bypassing AgregaDataset. They must be
    // adopted here, or DatasetAt would not find them in m_Listados and choosing one would do
    // nothing.
    if (auto *form = qobject_cast<TFrmBase *>(Owner)) {
        form->AddDebugDatasets(cboDebug);
        AdoptaElementos();
    }
    for (QObject *child : Owner->children()) {
        if (auto *ds = qobject_cast<TDataSet *>(child)) {
            AgregaDataset(ds, Prefix);
        } else if (auto *w = qobject_cast<QWidget *>(child)) {
            // A frame or an embedded form owns datasets of its own: they go under its name. A
            // panel, a splitter or any other container only holds widgets, and adds nothing to
            // the name of what it holds (a frame on a panel is the form's frame).
            const bool owner = qobject_cast<TFrmBase *>(w) ||
                               !w->findChildren<TDataSet *>(Qt::FindDirectChildrenOnly).isEmpty();
            // An owner without an object name passes the prefix on unchanged, which avoids an
            // entry with a bare dot.
            BuscaDatasets(w, owner && !w->objectName().isEmpty()
                                 ? Prefix + w->objectName() + QLatin1Char('.')
                                 : Prefix);
        }
    }
}

void TFrmViewDataset::AgregaDataset(TDataSet *Dataset, const QString &Prefix)
{
    const QString text = Prefix + Dataset->Name();
    // Stored as a plain QObject pointer, the type that ObjetoDe asks for.
    const QVariant data = QVariant::fromValue<QObject *>(Dataset);
    // Finds the first item that sorts after the new text, so an equal name goes behind those
    // already there. With "qryA" and "qryC" listed, "qryB" stops at 1 and is inserted between
    // them.
    if (m_Ordenada) {
        int at = 0;
        while (at < cboDebug->count() &&
               cboDebug->itemText(at).compare(text, Qt::CaseInsensitive) <= 0)
            ++at;
        cboDebug->insertItem(at, text, data);
    } else {
        cboDebug->addItem(text, data);
    }
    AdoptaElementos();
}

// Follows every dataset the list holds, so that a freed one leaves the list.
void TFrmViewDataset::AdoptaElementos()
{
    // Scans the whole list each time, as items may have come from the form as well as from
    // AgregaDataset. Datasets already in m_Listados are passed over, so each live one is connected
    // once even if it appears under two names.
    for (int i = 0; i < cboDebug->count(); ++i) {
        QObject *o = ObjetoDe(cboDebug->itemData(i));
        if (!o)
            continue;
        const bool known = std::any_of(m_Listados.begin(), m_Listados.end(),
                                       [o](const QPointer<TDataSet> &p) { return p.data() == o; });
        if (known)
            continue;
        // An object that is not a TDataSet is not followed, and DatasetAt then answers null for
        // its item.
        if (auto *ds = qobject_cast<TDataSet *>(o)) {
            m_Listados.emplace_back(ds);
            connect(ds, &QObject::destroyed, this, [this](QObject *gone) { Olvida(gone); });
        }
    }
}

// Runs when a listed dataset is destroyed. By then only its QObject part is left, so the pointer
// serves as an address to compare and must not be cast or used. Removing the item matters also
// because a dataset created later could get the same address and be mistaken for the old one.
void TFrmViewDataset::Olvida(QObject *Dataset)
{
    // Goes backwards because removeItem shifts the items after it; all entries for the dataset are
    // removed, not just the first.
    for (int i = cboDebug->count() - 1; i >= 0; --i)
        if (ObjetoDe(cboDebug->itemData(i)) == Dataset)
            cboDebug->removeItem(i);
    // Qt clears the QPointers to an object before it emits destroyed, so the entry to drop is
    // already null here.
    m_Listados.erase(std::remove_if(m_Listados.begin(), m_Listados.end(),
                                    [](const QPointer<TDataSet> &p) { return p.isNull(); }),
                     m_Listados.end());
}

void TFrmViewDataset::cboDebugChange()
{
    if (TDataSet *ds = DatasetAt(cboDebug->currentIndex()))
        MuestraDataset(ds);
}

// --- Showing a dataset --------------------------------------------------------------------------

void TFrmViewDataset::MuestraDataset(TDataSet *Dataset)
{
    // Choosing the dataset already on show changes nothing. Going on would read m_FiltradoPrevio
    // again and lose the earlier state if the Filtered box had been used meanwhile.
    if (!Dataset || Dataset == m_Mostrado)
        return;
    Dataset->DisableControls();
    // Matches DisableControls on every way out, including the early return and an exception. The
    // pointer is guarded because the message box below runs an event loop, in which the dataset
    // could be freed.
    struct Enable {
        QPointer<TDataSet> ds;
        ~Enable()
        {
            if (ds)
                ds->EnableControls();
        }
    } enable{Dataset};

    // Puts the outgoing dataset's Filtered back to the value kept in m_FiltradoPrevio. This has to
    // come before m_Mostrado and m_FiltradoPrevio are given their new values.
    if (m_Mostrado && m_Mostrado->Filtered() != m_FiltradoPrevio)
        m_Mostrado->SetFiltered(m_FiltradoPrevio);
    m_Mostrado = Dataset;
    cxgDebug->SetDataSet(Dataset);
    if (!Dataset->Active()) {
        ShowMessage(QStringLiteral("El dataset no está abierto"));
        return;
    }
    CreaColumnas();
    chkFiltered->setChecked(Dataset->Filtered());
    chkActive->setChecked(true);
    m_FiltradoPrevio = Dataset->Filtered();
    // This emits textChanged and so runs edFilterChange, which finds the text equal to the filter
    // of m_Mostrado and returns. That holds only because m_Mostrado already points to the new
    // dataset; set earlier, the text would be written into the previous one as its filter.
    edFilter->setText(Dataset->Filter());
    // Only a TZQuery has SQL and a connection to show. For any other dataset the text and labels
    // are emptied so that those of the previous one do not remain.
    if (auto *q = qobject_cast<TZQuery *>(Dataset)) {
        memSQL->setPlainText(q->SQL().join(QLatin1Char('\n')));
        TZConnection *c = q->Connection();
        lblConnection->setText(c ? c->Name() : QString());
        lblServer->setText(c ? c->HostName() : QString());
        lblBD->setText(c ? c->Database() : QString());
    } else {
        memSQL->clear();
        lblConnection->clear();
        lblServer->clear();
        lblBD->clear();
    }
    AcomodaEtiquetas();
}

// Rebuilds the grid's columns, one for each field of m_Mostrado in field order. The old ones are
// cleared first, and with no dataset the grid is left without columns.
void TFrmViewDataset::CreaColumnas()
{
    cxgDebug->ClearColumns();
    // The columns are new: none of them has been clicked.
    m_ColumnaSeleccionada = -1;
    if (!m_Mostrado)
        return;
    for (int i = 0; i < m_Mostrado->FieldCount(); ++i)
        cxgDebug->CreateColumn(i, ceDefault);
}

// Arranges the caption row from right to left: the BD pair against the right margin, then the
// server pair in the space left over. It must run after the texts change and after the window's
// width does, since both enter the sums.
void TFrmViewDataset::AcomodaEtiquetas()
{
    for (QLabel *l : {lblConnection, lblServer, lblBD})
        l->adjustSize();
    // lblBD keeps its right edge at the window's right margin.
    const int rightBD = width() - (kAnchoDiseno - 775);
    // The margin is 787 - 775 = 12. In a window 787 wide the right edge is 775, so an lblBD 60
    // wide starts at 715, and its caption ends 4 pixels before that.
    lblBD->move(rightBD - lblBD->width(), lblBD->y());
    lbllblBD->move(lblBD->x() - 4 - lbllblBD->width(), lbllblBD->y());
    // Reads the final position of lblBD, so the moves above must come first. With the right edge
    // at 775, lbllblCOnnection at 10 and lblServer 100 wide, w is 775 - 10 - 204 = 561, and the
    // server caption starts at 10 + 280 = 290.
    const int w =
        (lblBD->x() + lblBD->width()) - lbllblCOnnection->x() - (2 * lblServer->width() + 4);
    lbllblServer->move(lbllblCOnnection->x() + w / 2, lbllblServer->y());
    lblServer->move(lbllblServer->x() + lbllblServer->width() + 4, lblServer->y());
}

// --- Switches and the filter --------------------------------------------------------------------

void TFrmViewDataset::chkActiveClick()
{
    // Its destructor sets the box to the dataset's real state however the handler ends. If opening
    // throws, the box the user has just ticked goes back to unticked.
    struct Sync {
        TFrmViewDataset *f;
        ~Sync()
        {
            if (f->m_Mostrado)
                f->chkActive->setChecked(f->m_Mostrado->Active());
        }
    } sync{this};
    if (m_Mostrado) {
        const bool wasActive = m_Mostrado->Active();
        m_Mostrado->SetActive(chkActive->isChecked());
        // Columns are built only when the dataset goes from closed to open: MuestraDataset creates
        // none for a closed dataset, so this is where they first appear.
        if (!wasActive && m_Mostrado->Active())
            CreaColumnas();
    }
}

// Works as chkActiveClick does: the box ends up showing what the dataset accepted, even when
// SetFiltered throws.
void TFrmViewDataset::chkFilteredClick()
{
    struct Sync {
        TFrmViewDataset *f;
        ~Sync()
        {
            if (f->m_Mostrado)
                f->chkFiltered->setChecked(f->m_Mostrado->Filtered());
        }
    } sync{this};
    if (m_Mostrado)
        m_Mostrado->SetFiltered(chkFiltered->isChecked());
}

// Here on means that changes are allowed, the opposite of the box. Unticking it enables adding,
// editing and deleting, shows the navigator, and unlocks the Active box and the filter text. The
// Filtered box is not touched and can be used in either state.
void TFrmViewDataset::chkReadOnlyClick()
{
    const bool on = !chkReadOnly->isChecked();
    cxgDebug->SetAppending(on);
    cxgDebug->SetEditing(on);
    cxgDebug->SetDeleting(on);
    cxgDebug->SetInserting(on);
    cxgDebug->SetNavigatorVisible(on);
    cxgDebug->SetCellSelect(on);
    chkActive->setEnabled(on);
    edFilter->setReadOnly(!on);
}

// Runs at each change of the text, so a filter being typed is applied piece by piece. The equality
// test stops the call that MuestraDataset causes by filling the box.
void TFrmViewDataset::edFilterChange()
{
    if (!m_Mostrado || m_Mostrado->Filter() == edFilter->text())
        return;
    try {
        // A half-typed expression may be refused. It is reported here and filtering is switched
        // off, while the text stays in the box for the user to go on with.
        m_Mostrado->SetFilter(edFilter->text());
    } catch (const std::exception &e) {
        MessageDlg(ExceptionClassName(e) + QStringLiteral(": ") + QString::fromUtf8(e.what()),
                   mtError, mbOK);
        // Tested again because other events can run while the error box is open.
        if (m_Mostrado)
            m_Mostrado->SetFiltered(false);
    }
    // Read back from the dataset, since either path above may have left Filtered different from
    // what the box shows.
    if (m_Mostrado)
        chkFiltered->setChecked(m_Mostrado->Filtered());
}

// --- Menus --------------------------------------------------------------------------------------

void TFrmViewDataset::ApplyBestFit1Click()
{
    cxgDebug->ApplyBestFit();
}

// Only switches the automatic width on; choosing the entry again does not switch it off.
void TFrmViewDataset::ColumnAutoWidth1Click()
{
    cxgDebug->SetColumnAutoWidth(true);
}

void TFrmViewDataset::Tipodedatodecolumna1Click()
{
    TField *field = cxgDebug->Model()->FieldOf(m_ColumnaSeleccionada);
    // The column is -1 after CreaColumnas until a cell or header is clicked, and the answer is
    // then "No asignado". The type is read only once the field is known not to be null.
    ShowMessage(m_ColumnaSeleccionada < 0 || !field ? QStringLiteral("No asignado")
                                                    : FieldTypeName(field->DataType()));
}

void TFrmViewDataset::AbrirenQueryBrowser1Click()
{
    std::unique_ptr<TFrmQryBrowser> browser(new TFrmQryBrowser(nullptr));
    if (auto *q = qobject_cast<TZQuery *>(m_Mostrado.data()))
        browser->memQry->setPlainText(q->SQL().join(QLatin1Char('\n')));
    browser->btnEjecutar->click();
    browser->exec();
}

void TFrmViewDataset::Guardarenarchivo1Click()
{
    // Does nothing when no query is on show. The lines saved are the query's present SQL, not the
    // text in memSQL, which was copied when the dataset was shown.
    auto *q = qobject_cast<TZQuery *>(m_Mostrado.data());
    if (!q)
        return;
    // The name offered is the query's own: qryLines gives "qryLines.sql". An empty path means the
    // user cancelled.
    const QString path = PromptSaveFileName(QStringLiteral("Guardar Query como ..."), CarpetaSQL(),
                                            q->Name() + QStringLiteral(".sql"),
                                            QStringLiteral("*.sql|*.sql"), QStringLiteral("sql"));
    if (path.isEmpty())
        return;
    GuardaLineas(path, q->SQL());
}

void TFrmViewDataset::Copiaraportapapeles1Click()
{
    QGuiApplication::clipboard()->setText(memSQL->toPlainText());
}

// --- Windows ------------------------------------------------------------------------------------

void TFrmViewDataset::cxButton1Click()
{
    auto *viewer = new TFrmViewDataset(nullptr);
    viewer->SetForma(m_Forma);
    viewer->SetNoModal(m_NoModal);
    if (m_NoModal) {
        viewer->ShowModeless(this);
        return;
    }
    std::unique_ptr<TFrmViewDataset> owned(viewer);
    owned->exec();
}

void TFrmViewDataset::ShowModeless(QWidget *Opener)
{
    // A modal window blocks every window but those it stands for: the transient window of a
    // window is one of them, and being transient gives no ownership.
    winId();
    // Null when the opener has no native window yet; the viewer is then shown without a transient
    // parent.
    QWindow *opener = Opener ? Opener->window()->windowHandle() : nullptr;
    if (QWindow *w = windowHandle(); w && opener)
        w->setTransientParent(opener);
    show();
}

// Must be set to match how the viewer is opened. With true the window deletes itself when closed,
// so no other owner may delete it as well.
void TFrmViewDataset::SetNoModal(bool Value)
{
    m_NoModal = Value;
    // The close handler: a modeless viewer frees itself on closing.
    setAttribute(Qt::WA_DeleteOnClose, Value);
}

void TFrmViewDataset::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Spontaneous events come from the window system, as when a minimised window is restored.
    // Together with m_Centrada this centres the window only once, so a place chosen by the user is
    // kept when it is shown again.
    if (m_Centrada || event->spontaneous())
        return;
    m_Centrada = true;
    // Centred on the program's main window, or on the screen when it has none.
    QWidget *main = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<QMainWindow *>(w) && w->isVisible()) {
            main = w;
            break;
        }
    const QRect area =
        main ? main->frameGeometry() : (screen() ? screen()->availableGeometry() : QRect());
    // On a free area of 1920 by 1040 at the origin, the centres are (959, 519) and, for a window
    // of 787 by 408, (393, 203), so it moves to (566, 316).
    if (area.isValid())
        move(area.center() - rect().center());
}

void TFrmViewDataset::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    LayOut();
    // LayOut does not place the caption row, whose positions also depend on the width.
    AcomodaEtiquetas();
}

// The controls keep their anchors to the window's sides as it changes size.
void TFrmViewDataset::LayOut()
{
    // Both differences are 0 at the design size and negative below it. At 887 by 508 each is 100:
    // pnlDatos becomes 868 by 386, edFilter is 629 wide at y 442, and the button bar starts at 508
    // - 41 = 467.
    const int dw = width() - kAnchoDiseno;
    const int dh = height() - kAltoDiseno;
    cboDebug->setGeometry(8, 6, 767 + dw, 21);
    pnlDatos->setGeometry(8, 52, 768 + dw, 286 + dh);
    chkReadOnly->setGeometry(8, 343 + dh, 78, 17);
    chkActive->setGeometry(88, 344 + dh, 76, 17);
    chkFiltered->setGeometry(167, 344 + dh, 76, 17);
    edFilter->setGeometry(246, 342 + dh, 529 + dw, 21);
    pnlBotones->setGeometry(0, height() - 41, width(), 41);
    // The buttons are children of the bar, so their y stays at 6 and only the width moves them.
    cxButton1->move(9 + dw, 6);
    btnCancelar->move(694 + dw, 6);
}
