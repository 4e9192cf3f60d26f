// The query browser: a developer window that runs SQL on one of the connections the program
// holds. A statement that returns rows (it begins with SELECT or SHOW) opens in the grid, any
// other is executed and its count of changed rows shown; the editor's text is saved to and
// loaded from ".sql" files and copied to the clipboard.
//
// A statement that fails, whatever its kind, is dumped (DEBUG/SQLERROR_*.err) and its error
// shown in one box; the window stays usable. A large result shows its first rows at once and
// reads the rest as the grid scrolls to it. While a statement runs the busy cursor shows and the
// window does not respond.
#pragma once

#include <QDialog>
#include <QPointer>

#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QTableView;
class TCoolPanel;
class TDBGrid;
class TVMKZQuery;
class TZConnection;

class TFrmQryBrowser : public QDialog
{
    Q_OBJECT

public:
    explicit TFrmQryBrowser(QWidget *owner = nullptr);
    ~TFrmQryBrowser() override;

    // Lists the connection under its Name, unless that same object is listed already.
    void AgregaConeccion(TZConnection *Connection);

    TCoolPanel *pnlMain = nullptr;
    QLabel *Label1 = nullptr;
    QComboBox *cboConnection = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *lblServer = nullptr;
    QLabel *Label3 = nullptr;
    QLabel *lblBD = nullptr;
    QWidget *pnlFondo = nullptr;
    QWidget *pnlQry = nullptr;
    QPlainTextEdit *memQry = nullptr;
    QPushButton *btnEjecutar = nullptr;
    QSplitter *Splitter1 = nullptr;
    QWidget *Panel1 = nullptr;
    TDBGrid *cxGrid1 = nullptr;
    QTableView *cxdbtv = nullptr;
    QCheckBox *chkReadOnly = nullptr;
    QFrame *pnlBotones = nullptr;
    QLabel *lblRegistrosAfectados = nullptr;
    QPushButton *btnCancelar = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QAction *Guardar1 = nullptr;
    QAction *Cargar1 = nullptr;
    QAction *Copiaraportapapeles1 = nullptr;
    // The grid's query (Tag 1); its connection is always the chosen one.
    TVMKZQuery *ZQuery = nullptr;

    // The connection listed at an item, or null (none, or freed since).
    TZConnection *ConnectionAt(int index) const;

    void cboConnectionCloseUp();
    void btnEjecutarClick();
    void chkReadOnlyClick();
    void cxdbtvColumnHeaderClick(int column);
    void Guardar1Click();
    void Cargar1Click();
    void Copiaraportapapeles1Click();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void reject() override;

private:
    void AplicaConeccion();
    // Opens ZQuery in the grid: the count, then one column per field with its type's editor.
    // Returns the failure's message, for the error box, or an empty text.
    QString AbreEnRejilla();
    void MuestraCuenta();
    void ShowError(const QString &message);
    void LayOut();

    std::vector<QPointer<TZConnection>> m_Connections; // per item of cboConnection
    bool m_CountShown = false; // the label shows the count of ZQuery's records
};
