// The root class of the library's windows: a dialog that hands the shared default connection to
// its datasets, counts its class's existing and shown forms, keeps the layouts of its grids
// (column order, widths, visibility and sort of every QTableView on it) in the user's settings,
// and opens the developer tools on Ctrl+Shift+Alt+D.
//
// Forms are made with TFrmBase::Create<T>(owner): after the most derived constructor has built
// the controls it runs InitForm, hands over the connection (ApplyConnection) and then FormCreate,
// the form's create handler, in that order; a form made with a bare `new` misses them.
//
// Grid layouts live under GridLayoutRegistryPath(false) + "/" + the form's class name, one key
// per grid named by GetGridViewStorageName. They are restored when the form is shown and stored
// when it closes; errors of either are reported (ReportException), never thrown out of the
// event.
#pragma once

#include "ZConnection.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QComboBox;
class QTableView;

class TFrmBase;

// One record per form class met so far, in order of first use.
struct TFormCounter {
    QString ClassName; // in capitals
    int Shown = 0;
    int Existing = 0;
};

// The counters; no part of the program decides anything from them.
const std::vector<TFormCounter> &FormCounters();
int FindFormCounter(const QString &className);
void IncFormExisting(const QString &className);
void DecFormExisting(const QString &className);
void IncFormShown(const QString &className);
void DecFormShown(const QString &className);

// The settings path of a form class's grid layouts.
QString FormLayoutKey(const QString &className);

// Called, when set, after the developer tools of any form close; the form is the argument.
extern std::function<void(TFrmBase *)> DebugToolsClosedHook;
// True stops all restoring and storing of grid layouts.
extern bool DisableGridLayouts;

// The shared grid style ("Brantile"): a style sheet that grids of descendants may take.
const QString &BrantileStyleSheet();

class TFrmBase : public QDialog
{
    Q_OBJECT

public:
    explicit TFrmBase(QWidget *owner = nullptr);
    ~TFrmBase() override;

    // Makes a form of class T and runs its creation steps (see the file's comment).
    template <class T> static T *Create(QWidget *owner = nullptr)
    {
        T *form = new T(owner);
        form->AfterConstruction();
        return form;
    }
    // Makes a form of class T without owner, shows it modally, frees it (also when showing it
    // throws) and returns the modal result.
    template <class T> static int Execute()
    {
        std::unique_ptr<T> form(Create<T>(nullptr));
        return form->exec();
    }
    // Shows a new form of class T inside parent, closing and freeing the one shown that way
    // before; the new form is returned.
    template <class T> static T *ShowEmbedded(QWidget *parent, QWidget *owner)
    {
        CloseEmbedded();
        T *form = Create<T>(owner);
        EmbedForm(form, parent);
        return form;
    }

    TZConnection *GetConnection() const { return m_Connection; }
    // Connection := connection; ApplyConnection.
    virtual void SetConnection(TZConnection *connection);
    // The form's datasets get the connection and the marked ones are opened (AssignConnections).
    void ApplyConnection();

    // The name under which a grid's layout is kept: the names of its parents below the form
    // (unnamed ones and Qt's inner widgets left out) and its own, joined with "_".
    virtual void GetGridViewStorageName(QTableView *view, QString &name) const;
    virtual void ResetGridLayouts(QObject *component);
    void RestoreGridLayouts(QObject *component);
    void StoreGridLayouts(QObject *component);
    void EraseGridLayout(const QString &storageName);
    virtual bool PersistGridLayouts() const { return true; }
    virtual bool PersistGridView(QTableView *) const { return true; }
    virtual bool AllowDebugTools() const { return true; }
    void OpenDebugTools();
    void ShowFocusedControl();
    // The dataset viewer calls it first, so that a form can add datasets of its own to its list:
    // an item's text, and the dataset as its data (QVariant::fromValue<QObject *>(dataset)).
    virtual void AddDebugDatasets(QComboBox *) {}
    // Forwards to RegistraActividad (the activity log) and ignores its result.
    virtual void LogActivity(const QString &action, const QString &user, TZConnection *connection,
                             const QString &object, int objectNumber);

    // Called after the developer tools of this form close.
    std::function<void(TFrmBase *)> OnDebugToolsClosed;
    bool GridsReset() const { return m_GridsReset; }
    // The class name the form was made as (kept for its counters and its layout key).
    const QString &FormClassName() const { return m_ClassName; }

    // The client size of the form's description; a form with a fixed border keeps it.
    virtual void SetClientSize(int width, int height);
    void SetFixedBorder(bool fixed);

protected:
    // Runs in the constructor of the form's class, before the connection is handed over:
    // descendants prepare their data components here.
    virtual void InitForm() {}
    // The create handler: runs once the form is made (counter of existing forms +1). Descendants
    // that override it call the inherited one first.
    virtual void FormCreate();

    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

public:
    void done(int result) override;

private:
    void AfterConstruction();
    void FormClose();
    void FormKeyUp(int key, Qt::KeyboardModifiers modifiers);
    template <class F> void WalkGrids(QObject *component, F &&visit);
    static void CloseEmbedded();
    static void EmbedForm(TFrmBase *form, QWidget *parent);

    QPointer<TZConnection> m_Connection;
    QString m_ClassName;
    bool m_GridsReset = false;
    bool m_Created = false;
    bool m_ShownNow = false; // between a show and its close
    bool m_FixedBorder = false;
};
