// The deck's file line: a label that holds the whole line (text(), and its tooltip) and shows,
// when the line is wider than the label, the part of it that deck::LineaVisible keeps: the
// time and the cause of an error line, the middle left out.
#pragma once

#include <QLabel>

class TEtiquetaArchivo : public QLabel
{
    Q_OBJECT

public:
    explicit TEtiquetaArchivo(QWidget *parent = nullptr);

    // The text as it is drawn at the label's present width.
    QString TextoMostrado() const;

protected:
    void paintEvent(QPaintEvent *event) override;
};
