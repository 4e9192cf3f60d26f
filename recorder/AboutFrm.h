// The About box: the program's name and version on a white panel.
#pragma once

#include <QDialog>

class QLabel;

class TfrmAbout : public QDialog
{
    Q_OBJECT

public:
    explicit TfrmAbout(QWidget *parent = nullptr);

    QLabel *lblVersion = nullptr;
};
