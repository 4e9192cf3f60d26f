// The developer tools' menu (see DebugFrm.h).
#include "DebugFrm.h"

#include "BaseFrm.h"
#include "BaseVariables.h"
#include "QryBrowserFrm.h"
#include "ViewDatasetFrm.h"
#include "VmkColors.h"
#include "VmkDialogs.h"
#include "ZConnection.h"
#include "vmkDebugUtils.h"

#include <QFrame>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>

#include <memory>

namespace
{

// Builds the modal menu of developer tools and runs the chosen tool for one base form.
// ShowDebugForm either lets g_answerForTests answer or makes a TFrmDebug, gives it the default
// connection's owner and the form, and returns the result of exec. The constructor ties the
// buttons to the click handlers, and the first show queues FormShow, which can end the window at
// its warning. The query browser and the dataset viewer leave the menu open, while reset, toggle
// and close end it through done, whose code is what the caller gets back.
std::function<int(TFrmBase *)> g_answerForTests;

constexpr TColor kColorBotones = 13816530; // $D2D2D2

// The buttons' pictures: a database drum, a grid, a circular arrow, a bug and a door.
QIcon Picture(int which)
{
    QPixmap pm(24, 24);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink(30, 60, 140);
    switch (which) {
    case 0: // query browser
        p.setPen(QPen(ink, 1.5));
        p.setBrush(QColor(120, 160, 220));
        p.drawRect(QRectF(5, 6, 14, 12));
        p.drawEllipse(QRectF(5, 3, 14, 6));
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so a
        // start and a span of 180 * 16 draw the lower half of the ellipse: the drum's bottom rim.
        p.drawArc(QRectF(5, 15, 14, 6), 180 * 16, 180 * 16);
        break;
    case 1: // dataset viewer
        p.setPen(QPen(ink, 1.2));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(3, 4, 18, 16));
        for (int y = 9; y < 20; y += 5)
            p.drawLine(QPointF(3, y), QPointF(21, y));
        p.drawLine(QPointF(10, 4), QPointF(10, 20));
        break;
    case 2: // reset
        p.setPen(QPen(QColor(0, 120, 0), 2.2));
        p.setBrush(Qt::NoBrush);
        // Starts at 60 degrees and runs 280 anticlockwise to 340, which leaves a gap of 80 degrees
        // on the right. The triangle below sits over the start, near (15.5, 6), as the arrow's
        // head.
        p.drawArc(QRectF(5, 5, 14, 14), 60 * 16, 280 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 120, 0));
        p.drawPolygon(QPolygonF({QPointF(14, 1.5), QPointF(19, 6), QPointF(13, 8)}));
        break;
    case 3: // debug mode
        p.setPen(QPen(QColor(150, 30, 30), 1.5));
        p.setBrush(QColor(220, 80, 60));
        p.drawEllipse(QRectF(7, 6, 10, 14));
        for (int y : {9, 13, 17}) {
            p.drawLine(QPointF(3, y), QPointF(7, y));
            p.drawLine(QPointF(17, y), QPointF(21, y));
        }
        break;
    default: // close
        p.setPen(QPen(QColor(190, 20, 20), 2.5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(7, 7), QPointF(17, 17));
        p.drawLine(QPointF(17, 7), QPointF(7, 17));
        break;
    }
    return QIcon(pm);
}

QPushButton *Boton(QWidget *parent, const char *name, const QString &text, const QRect &geometry,
                   int picture)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPointSize(8);
    f.setBold(true);
    b->setFont(f);
    QPalette pal = b->palette();
    pal.setColor(QPalette::Button, TColorToQColor(kColorBotones));
    b->setPalette(pal);
    b->setGeometry(geometry);
    b->setIcon(Picture(picture));
    b->setIconSize(QSize(24, 24));
    // A push button inside a QDialog is auto-default unless told otherwise, and Enter could then
    // press it.
    b->setAutoDefault(false);
    return b;
}

} // namespace

TFrmDebug::TFrmDebug(QWidget *owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("FrmDebug"));
    setWindowTitle(QStringLiteral("P E L I G R O - - - P E L I G R O"));
    QFont font(QStringLiteral("Tahoma"));
    font.setPointSize(8);
    setFont(font);
    setFixedSize(405, 263);

    btnQueryBrowser =
        Boton(this, "btnQueryBrowser", QStringLiteral("Query Browser"), {10, 10, 387, 41}, 0);
    btnViewDataset = Boton(this, "btnViewDataset", QStringLiteral("Ver dataset de la forma"),
                           {10, 57, 387, 41}, 1);
    BtnResetIniGrid =
        Boton(this, "BtnResetIniGrid", QStringLiteral("Resetear Ini de propiedades de grid"),
              {10, 105, 387, 41}, 2);
    btnToogleDebug =
        Boton(this, "btnToogleDebug", QStringLiteral("btnToogleDebug"), {10, 152, 387, 41}, 3);
    pnlBotones = new QFrame(this);
    pnlBotones->setObjectName(QStringLiteral("pnlBotones"));
    // The window has a fixed size and no layout, so the bar's top is worked out by hand: 263 - 41
    // = 222.
    pnlBotones->setGeometry(0, 263 - 41, 405, 41);
    pnlBotones->setAutoFillBackground(true);
    QPalette pal = pnlBotones->palette();
    pal.setColor(QPalette::Window, TColorToQColor(kColorBotones));
    pnlBotones->setPalette(pal);
    btnCancelar = Boton(pnlBotones, "btnCancelar", QStringLiteral("Cerrar"), {313, 6, 81, 28}, 4);
    btnCancelar->setIconSize(QSize(16, 16));

    // The focus chain differs from the order on screen: close, query browser, reset, debug toggle,
    // dataset viewer.
    setTabOrder(btnCancelar, btnQueryBrowser);
    setTabOrder(btnQueryBrowser, BtnResetIniGrid);
    setTabOrder(BtnResetIniGrid, btnToogleDebug);
    setTabOrder(btnToogleDebug, btnViewDataset);

    connect(btnQueryBrowser, &QPushButton::clicked, this,
            [this] { GuardSlot([this] { btnQueryBrowserClick(); }); });
    connect(btnViewDataset, &QPushButton::clicked, this,
            [this] { GuardSlot([this] { btnViewDatasetClick(); }); });
    connect(BtnResetIniGrid, &QPushButton::clicked, this, [this] { BtnResetIniGridClick(); });
    connect(btnToogleDebug, &QPushButton::clicked, this, [this] { btnToogleDebugClick(); });
    connect(btnCancelar, &QPushButton::clicked, this, [this] { btnCancelarClick(); });

    // The create handler.
    m_ConnectionOwner = nullptr;
    // Replaces the placeholder caption with the action a click would perform, not the current
    // state. Setting it once is enough, because the toggle closes the window and the next one
    // reads the mode afresh.
    btnToogleDebug->setText(IsDebugMode() ? QStringLiteral("Desactivar modo debug")
                                          : QStringLiteral("Activar modo debug"));
}

QString TFrmDebug::Advertencia()
{
    return QStringList{
        QStringLiteral("P E L I G R O - - - - P E L I G R O - - - - P E L I G R O"),
        QStringLiteral("Estra es una herramienta que debe de ser utilizada única y "
                       "exclusivamente por los desarrolladores de Vormak y puede inutilizar "
                       "totalmente el sistema."),
        QStringLiteral("Si usted no pertenece a Vormak presione inmediatamente el botón"),
        QStringLiteral("CANCELAR"),
        QStringLiteral("para regresar al sistema de manera segura."),
        QStringLiteral("Gracias."),
    }
        .join(QStringLiteral("\r\n\r\n"));
}

void TFrmDebug::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, for example on restoring a minimised
    // window. Together with m_Shown this keeps the warning to one per window object.
    if (m_Shown || event->spontaneous())
        return;
    m_Shown = true;
    // Once the window's modal loop runs, so that leaving at the warning can end it.
    QTimer::singleShot(0, this, [this] { GuardSlot([this] { FormShow(); }); });
}

void TFrmDebug::FormShow()
{
    if (IsDebugMode())
        return;
    // Cancel ends the menu's exec with mrCancel; with OK the menu simply stays open.
    if (MessageDlg(Advertencia(), mtError, mbOK | mbCancel) == mrCancel)
        done(mrCancel);
}

void TFrmDebug::btnQueryBrowserClick()
{
    std::unique_ptr<TFrmQryBrowser> browser(new TFrmQryBrowser(nullptr));
    if (m_Form) {
        // The search goes through all levels of children. The browser's constructor has already
        // listed the default connection, and AgregaConeccion drops it if it turns up here again.
        for (TZConnection *c : m_Form->findChildren<TZConnection *>())
            if (c->Connected())
                browser->AgregaConeccion(c);
    }
    browser->exec();
}

void TFrmDebug::btnViewDatasetClick()
{
    if (!m_Form)
        return;
    // The form and the extra datasets are handed over before the viewer is shown. An owner named
    // "Datos" is passed with the text "Datos." beside it.
    auto *viewer = new TFrmViewDataset(nullptr);
    viewer->SetForma(m_Form);
    if (m_ConnectionOwner)
        viewer->AgregaDatasetsDe(m_ConnectionOwner,
                                 m_ConnectionOwner->objectName() + QLatin1Char('.'));
    viewer->SetNoModal(true);
    // The menu is modal: the viewer shows as one of its windows, so that it takes input while
    // the menu stays open.
    viewer->ShowModeless(this);
}

void TFrmDebug::BtnResetIniGridClick()
{
    // Nothing is reset here: the code travels back through ShowDebugForm, and its caller does the
    // work.
    done(mrResetGrids);
}

void TFrmDebug::btnToogleDebugClick()
{
    SetDebugMode(!IsDebugMode());
    done(mrCancel);
}

void TFrmDebug::btnCancelarClick()
{
    done(mrCancel);
}

// Esc and the window's close button arrive here through QDialog. The inherited version would end
// with QDialog::Rejected, which is 0, instead of mrCancel.
void TFrmDebug::reject()
{
    done(mrCancel);
}

int ShowDebugForm(TFrmBase *Form)
{
    if (g_answerForTests)
        return g_answerForTests(Form);
    std::unique_ptr<TFrmDebug> window(new TFrmDebug(nullptr));
    // The parent of the default connection is passed on so that btnViewDatasetClick can list its
    // datasets too; without one the viewer gets just the form.
    if (DefaultConnection && DefaultConnection->parent())
        window->SetConnectionOwner(DefaultConnection->parent());
    window->SetForm(Form);
    return window->exec();
}

void SetShowDebugFormForTests(std::function<int(TFrmBase *)> answer)
{
    g_answerForTests = std::move(answer);
}
