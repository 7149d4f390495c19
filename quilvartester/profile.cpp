#include "profile.h"

#include <QDir>
#include <string>

#include "jstdlib/fs.h"

QString Profile::getProfilesDir() {
    std::string conf, dir;
    if (J_fs_path_user_confdir(&conf) != 0)
        return QString();
    if (J_fs_path_norm((conf + "/Quorvant/QuilvarTester/profiles/").c_str(), &dir) != 0)
        return QString();
    return QString::fromStdString(dir);
}

QStringList Profile::getProfileNames() {
    QString dir = getProfilesDir();
    if (dir.isEmpty())
        return {};
    QStringList names;
    const QStringList files = QDir(dir).entryList(
        {QStringLiteral("*.json")},
        QDir::Files | QDir::Readable | QDir::Hidden | QDir::CaseSensitive, QDir::Unsorted);
    for (QString f : files) names << f.remove(QStringLiteral(".json"));
    return names;
}
