#include "jsonfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>

namespace tester {

QJsonObject readJsonFile(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // The parser reads UTF-8; the file is Latin-1.
    QJsonDocument doc = QJsonDocument::fromJson(QString::fromLatin1(f.readAll()).toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

bool writeJsonFile(const QString &path, const QJsonObject &object, mode_t mode) {
    QByteArray data = QString::fromUtf8(QJsonDocument(object).toJson()).toLatin1();
    QByteArray name = QFile::encodeName(path);
    int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                    mode ? mode : 0666);
    if (fd < 0)
        return false;
    // An existing file keeps its old mode through open(): set it before
    // anything secret goes in.
    bool ok = !mode || ::fchmod(fd, mode) == 0;
    for (qsizetype done = 0; ok && done < data.size();) {
        ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0)
            ok = false;
        else
            done += n;
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace tester
