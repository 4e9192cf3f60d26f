// The deck settings dialog: station, daily hours, recording device or stream URL, input,
// channel, format, sample rate, bit rate, recording root and minutes per file of one deck. It
// loads the deck's section of ConfDecks.ini itself; the deck takes the values (AplicaA) when the
// dialog closes with OK.
//
// The lists keep their text editable: a list's item index is the position of the item chosen,
// or, for a text typed over it, of the first item whose text equals the list's text (-1 when
// none does), so a typed value that matches no item stores as "no selection" or, for the number
// lists, as the number typed. Items of the same name (two sound cards of one model) each keep
// their own position.
#pragma once

#include "ConfDecks.h"
#include "OkCancelFrm.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;

class TfrmConfigura : public TFrmOKCancel
{
    Q_OBJECT

public:
    explicit TfrmConfigura(QWidget *owner = nullptr);

    QLineEdit *edEstacion = nullptr;
    QComboBox *cmbInicio = nullptr;
    QComboBox *cmbFin = nullptr;
    QComboBox *cmbTarjetas = nullptr;
    QComboBox *cmbEntradas = nullptr;
    QComboBox *cmbCanal = nullptr;
    QComboBox *cmbFormato = nullptr;
    QComboBox *cmbMuestreos = nullptr;
    QComboBox *cmbBitsSeg = nullptr;
    QLineEdit *edRuta = nullptr;
    QComboBox *cbduracion = nullptr;
    QFrame *pnlURL = nullptr;
    QLineEdit *edURL = nullptr;
    QComboBox *cmbTarjetasMonitor = nullptr;
    QCheckBox *chkMonitorActivo = nullptr;

    // Stores the deck index and loads its section.
    void SetDeck(int numDeck);
    void LeeINI();
    void cmbTarjetasPropertiesChange();
    void cmbFormatoPropertiesChange();
    void LlenaBitsSeg();
    int FormatoSeleccionado() const;
    // Sets the deck's settings fields from the controls (see the class comment).
    void AplicaA(TConfDeck &conf) const;

    // The item index as the list's choice, or its typed text, selects it.
    static int ItemIndex(const QComboBox *combo);
    static void SetItemIndex(QComboBox *combo, int index);

protected:
    void FormCreate() override;
    // Refuses a station name or URL that would be handled unsafely.
    bool ValidateData(QStringList &Errors) override;

private:
    void BuscaRuta();

    int m_NumDeck = 0;
};
