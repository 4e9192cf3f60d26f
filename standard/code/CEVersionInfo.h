// Version-information reader: the ten strings of a program's version block and the four parts
// of its file version. The running program's block is compiled in from the build's product
// settings, because Linux executables carry no version resource.
#pragma once

#include <QObject>
#include <QString>

class TCEVersionInfo : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString CompanyName MEMBER CompanyName)
    Q_PROPERTY(QString FileDescription MEMBER FileDescription)
    Q_PROPERTY(QString FileVersion MEMBER FileVersion)
    Q_PROPERTY(QString Internalname MEMBER Internalname)
    Q_PROPERTY(QString LegalCopyright MEMBER LegalCopyright)
    Q_PROPERTY(QString LegalTradeMarks MEMBER LegalTradeMarks)
    Q_PROPERTY(QString OriginalFilename MEMBER OriginalFilename)
    Q_PROPERTY(QString ProductName MEMBER ProductName)
    Q_PROPERTY(QString ProductVersion MEMBER ProductVersion)
    Q_PROPERTY(QString Comments MEMBER Comments)
    Q_PROPERTY(QString MajorVersion MEMBER MajorVersion)
    Q_PROPERTY(QString MinorVersion MEMBER MinorVersion)
    Q_PROPERTY(QString Release MEMBER Release)
    Q_PROPERTY(QString Build MEMBER Build)

public:
    // Reads the running executable's block at once.
    explicit TCEVersionInfo(QObject *owner = nullptr);

    // Refills every property from the version block of the named file. A file without a block
    // gives "<info not available>" in all fourteen.
    Q_INVOKABLE void GetInfo(const QString &fileName);

    QString CompanyName;
    QString FileDescription;
    QString FileVersion;
    QString Internalname;
    QString LegalCopyright;
    QString LegalTradeMarks;
    QString OriginalFilename;
    QString ProductName;
    QString ProductVersion;
    QString Comments;
    QString MajorVersion;
    QString MinorVersion;
    QString Release;
    QString Build;
};

// The text a property takes when there is nothing to read.
inline constexpr char kInfoNotAvailable[] = "<info not available>";

// Splits a file version into major, minor, release and build at "." (or "," when it holds no
// "."): "5.2.6" gives 5, 2, "" and 6; "1.2.3.4.5" gives build "4.5"; a text with neither
// separator, or an empty one, gives "<info not available>" in all four.
void SplitFileVersion(const QString &fileVersion, QString &major, QString &minor, QString &release,
                      QString &build);
