// Version-information reader over the version block compiled into the program.
#include "CEVersionInfo.h"

#include "vmkUtils.h"

#include "ProductVersion.h"

#include <QFileInfo>
#include <QHash>

#include <array>

namespace {

// The ten keys of a block's string table, in the order the properties are filled.
const std::array<const char *, 10> kVersionKeys = {
    "CompanyName",     "FileDescription",  "FileVersion", "InternalName",   "LegalCopyright",
    "LegalTradeMarks", "OriginalFilename", "ProductName", "ProductVersion", "Comments"};

// A version block as the reader sees it: a translation entry and string values addressed by
// sub-block paths, as a Windows version resource is queried.
struct TVersionBlock {
    quint16 language = 0;
    quint16 codePage = 0;
    QHash<QString, QString> strings; // "\\StringFileInfo\\llllcccc\\Key" -> value
};

QString StringPath(quint16 language, quint16 codePage, const QString &key) {
    return QStringLiteral("\\StringFileInfo\\%1%2\\")
               .arg(language, 4, 16, QLatin1Char('0'))
               .arg(codePage, 4, 16, QLatin1Char('0')) +
           key;
}

// The running program's own block, built from the product settings of the build.
const TVersionBlock &OwnBlock() {
    static const TVersionBlock block = [] {
        TVersionBlock b;
        b.language = QV_VB_LANGUAGE;
        b.codePage = QV_VB_CODEPAGE;
        const std::array<const char *, 10> values = {
            QV_VB_COMPANY_NAME,      QV_VB_FILE_DESCRIPTION, QV_VB_FILE_VERSION,
            QV_VB_INTERNAL_NAME,     QV_VB_LEGAL_COPYRIGHT,  QV_VB_LEGAL_TRADEMARKS,
            QV_VB_ORIGINAL_FILENAME, QV_VB_PRODUCT_NAME,     QV_VB_PRODUCT_VERSION,
            QV_VB_COMMENTS};
        for (size_t i = 0; i < kVersionKeys.size(); ++i)
            b.strings.insert(StringPath(b.language, b.codePage, QLatin1String(kVersionKeys[i])),
                             QString::fromUtf8(values[i]));
        return b;
    }();
    return block;
}

// The block of a file, or none. Only the running program carries one.
const TVersionBlock *BlockOf(const QString &fileName) {
    const QString wanted = QFileInfo(fileName).canonicalFilePath();
    if (!wanted.isEmpty() && wanted == QFileInfo(ExeFilePath()).canonicalFilePath())
        return &OwnBlock();
    return nullptr;
}

} // namespace

void SplitFileVersion(const QString &fileVersion, QString &major, QString &minor, QString &release,
                      QString &build) {
    QChar separator;
    if (fileVersion.contains(QLatin1Char('.')))
        separator = QLatin1Char('.');
    else if (fileVersion.contains(QLatin1Char(',')))
        separator = QLatin1Char(',');
    if (fileVersion.isEmpty() || separator.isNull()) {
        major = minor = release = build = QLatin1String(kInfoNotAvailable);
        return;
    }
    // Each part is the text before the next separator; when there is none the part is empty
    // and the rest is carried on whole, so the last parts fall to the build.
    QString rest = fileVersion;
    auto takePart = [&](QString &part) {
        const qsizetype p = rest.indexOf(separator);
        if (p < 0) {
            part.clear();
            return;
        }
        part = rest.left(p);
        rest = rest.mid(p + 1);
    };
    takePart(major);
    takePart(minor);
    takePart(release);
    build = rest;
}

TCEVersionInfo::TCEVersionInfo(QObject *owner) : QObject(owner) {
    GetInfo(ExeFilePath());
}

void TCEVersionInfo::GetInfo(const QString &fileName) {
    QString *const targets[] = {&CompanyName,    &FileDescription, &FileVersion,      &Internalname,
                                &LegalCopyright, &LegalTradeMarks, &OriginalFilename, &ProductName,
                                &ProductVersion, &Comments};
    const TVersionBlock *block = BlockOf(fileName);
    if (!block) {
        for (QString *target : targets)
            *target = QLatin1String(kInfoNotAvailable);
        MajorVersion = MinorVersion = Release = Build = QLatin1String(kInfoNotAvailable);
        return;
    }
    for (size_t i = 0; i < kVersionKeys.size(); ++i)
        *targets[i] = block->strings.value(
            StringPath(block->language, block->codePage, QLatin1String(kVersionKeys[i])));
    SplitFileVersion(FileVersion, MajorVersion, MinorVersion, Release, Build);
}
