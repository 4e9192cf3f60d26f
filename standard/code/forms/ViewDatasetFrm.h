// The dataset viewer: a developer window that shows the live datasets of a form. It lists every
// dataset that the form and the controls on it (frames, embedded forms) own, those the form adds
// through its hook (TFrmBase::AddDebugDatasets) and, when asked, those of another owner; the
// chosen one shows in a grid with its connection, server, database, SQL text and filter. The
// dataset can be opened and closed, filtered, edited in the grid; its SQL saved, copied or run in
// the query browser.
//
// The viewer refers to the form and to the datasets without owning them: a dataset freed while
// the viewer is open leaves its list, and a form freed leaves the viewer with what it still
// lists.
//
// Names in the list: a dataset of the form is listed by its name; one of a frame or an embedded
// form by that widget's name, a point and its own. A widget is such an owner when it is a form
// or holds datasets itself; a panel or another container that only holds widgets adds nothing
// to the names, so a frame on a panel is listed as the form's frame.
#pragma once

#include <QDialog>
#include <QPointer>

#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QTableView;
class TDBGrid;
class TDataSet;

class TFrmViewDataset : public QDialog
{
    Q_OBJECT

public:
    explicit TFrmViewDataset(QWidget *owner = nullptr);
    ~TFrmViewDataset() override;

    // The form (or any widget) whose datasets are listed; the list is filled anew.
    void SetForma(QWidget *Control);
    QWidget *Forma() const { return m_Forma; }
    // Adds the datasets of another owner, each item's text beginning with Prefix.
    void AgregaDatasetsDe(QObject *Owner, const QString &Prefix);
    // Modeless: the window frees itself when it is closed. Set before it is shown.
    void SetNoModal(bool Value);
    bool NoModal() const { return m_NoModal; }
    // Shows the window without waiting, as one of Opener's windows: a modal window that Opener
    // is (or belongs to) does not block it, so it takes input at once. It does not become
    // Opener's child and outlives it.
    void ShowModeless(QWidget *Opener);
    void SetFiltradoPrevio(bool Value) { m_FiltradoPrevio = Value; }
    bool FiltradoPrevio() const { return m_FiltradoPrevio; }
    // The grid column last clicked (cell or header), or -1.
    int ColumnaSeleccionada() const { return m_ColumnaSeleccionada; }
    // The dataset shown, or null.
    TDataSet *DatasetMostrado() const { return m_Mostrado; }
    // The dataset listed at an item, or null.
    TDataSet *DatasetAt(int index) const;

    QComboBox *cboDebug = nullptr;
    QLabel *lbllblCOnnection = nullptr;
    QLabel *lblConnection = nullptr;
    QLabel *lbllblServer = nullptr;
    QLabel *lblServer = nullptr;
    QLabel *lbllblBD = nullptr;
    QLabel *lblBD = nullptr;
    QWidget *pnlDatos = nullptr;
    TDBGrid *cxgDebug = nullptr;
    QTableView *dbtvDebug = nullptr;
    QSplitter *cxSplitter1 = nullptr;
    QPlainTextEdit *memSQL = nullptr;
    QCheckBox *chkReadOnly = nullptr;
    QCheckBox *chkActive = nullptr;
    QCheckBox *chkFiltered = nullptr;
    QLineEdit *edFilter = nullptr;
    QFrame *pnlBotones = nullptr;
    QPushButton *cxButton1 = nullptr;
    QPushButton *btnCancelar = nullptr;
    QMenu *pmnuQuery = nullptr;
    QAction *AbrirenQueryBrowser1 = nullptr;
    QAction *Guardarenarchivo1 = nullptr;
    QAction *Copiaraportapapeles1 = nullptr;
    QMenu *mnuData = nullptr;
    QAction *ApplyBestFit1 = nullptr;
    QAction *ColumnAutoWidth1 = nullptr;
    QAction *Tipodedatodecolumna1 = nullptr;

    void MuestraDataset(TDataSet *Dataset);
    void cboDebugChange();
    void chkActiveClick();
    void chkFilteredClick();
    void chkReadOnlyClick();
    void edFilterChange();
    void AbrirenQueryBrowser1Click();
    void Guardarenarchivo1Click();
    void Copiaraportapapeles1Click();
    void ApplyBestFit1Click();
    void ColumnAutoWidth1Click();
    void Tipodedatodecolumna1Click();
    void cxButton1Click();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void BuscaDatasets(QObject *Owner, const QString &Prefix);
    void AgregaDataset(TDataSet *Dataset, const QString &Prefix);
    void AdoptaElementos();
    void Olvida(QObject *Dataset);
    void CreaColumnas();
    void AcomodaEtiquetas();
    void LayOut();

    QPointer<QWidget> m_Forma;
    bool m_NoModal = false;
    bool m_FiltradoPrevio = false;
    int m_ColumnaSeleccionada = -1;
    QPointer<TDataSet> m_Mostrado;
    std::vector<QPointer<TDataSet>> m_Listados; // every dataset the list has held
    bool m_Ordenada = false;                    // later items go in alphabetical order
    bool m_Centrada = false;
};
