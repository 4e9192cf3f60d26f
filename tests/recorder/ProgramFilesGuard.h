// The recorder keeps its files beside the executable (here, the test program): this guard
// moves them aside for one test and puts back whatever was there before.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

class ProgramFilesGuard
{
public:
    explicit ProgramFilesGuard(const QStringList &paths)
    {
        for (const QString &path : paths) {
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                m_saved[path] = f.readAll();
            else
                m_saved[path] = std::nullopt;
            f.close();
            Remove(path);
        }
    }
    ~ProgramFilesGuard()
    {
        for (const auto &[path, data] : m_saved) {
            Remove(path);
            if (data) {
                QFile f(path);
                if (f.open(QIODevice::WriteOnly))
                    f.write(*data);
            }
        }
    }
    ProgramFilesGuard(const ProgramFilesGuard &) = delete;
    ProgramFilesGuard &operator=(const ProgramFilesGuard &) = delete;

    static QByteArray Read(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    static void Remove(const QString &path)
    {
        if (QFileInfo(path).isDir())
            QDir(path).removeRecursively();
        else
            QFile::remove(path);
    }

    std::map<QString, std::optional<QByteArray>> m_saved;
};
