/*
 * Reads and writes one profile as a JSON object with one nested object per group of settings. The
 * constructor works out the path and loads at once, so a new name simply gives empty fields.
 * saveProfile writes every field from memory, and its section and key names have to match those
 * loadProfile reads. When no directory can be found the path stays empty, and loading and saving
 * then do nothing.
 */
#include "profile.h"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <functional>
#include <string>

#include "jsonfile.h"
#include "jstdlib/fs.h"

namespace {

// Owner only: 0700 lets the user alone enter the directory, and 0600 lets the user alone read and
// write the file.
constexpr mode_t kProfilesDirMode = 0700;
constexpr mode_t kProfileFileMode = 0600;

// A missing key and a value that is not a text both give an empty text.
QString str(const QJsonObject &o, const char *key) {
    return o.value(QLatin1String(key)).toString();
}

}  // namespace

// The name goes into the file name as it is: "shop" becomes shop.json in the profiles directory.
Profile::Profile(const QString &name) {
    QString dir = getProfilesDir();
    if (!dir.isEmpty())
        path_ = QStringLiteral("%1/%2.json").arg(dir, name);
    loadProfile();
}

// Only works out the path; the directory need not exist until saveProfile makes it.
QString Profile::getProfilesDir() {
    std::string conf, dir;
    if (J_fs_path_user_confdir(&conf) != 0)
        return QString();
    if (J_fs_path_norm((conf + "/Quorvant/QuilvarTester/profiles/").c_str(), &dir) != 0)
        return QString();
    return QString::fromStdString(dir);
}

// A directory that does not exist gives an empty list, the same as one without profiles.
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

void Profile::loadProfile() {
    if (path_.isEmpty())
        return;
    QJsonObject root = tester::readJsonFile(path_);
    // Runs f only when the section is there and is an object. A missing section leaves its members
    // untouched, while a section lacking a key empties that member.
    auto section = [&root](const char *name, const std::function<void(const QJsonObject &)> &f) {
        QJsonValue v = root.value(QLatin1String(name));
        if (v.isObject())
            f(v.toObject());
    };
    section("pellox", [this](const QJsonObject &o) {
        pelloxUsername_ = str(o, "username");
        pelloxPassword_ = str(o, "password");
    });
    section("quilvar", [this](const QJsonObject &o) {
        quilvarLocation_ = str(o, "location");
        quilvarSharedSecret_ = str(o, "sharedsecret");
        quilvarFlags_ = str(o, "flags");
        quilvarCardClass_ = str(o, "cardclass");
    });
    section("logging", [this](const QJsonObject &o) { loggingLogDir_ = str(o, "logdir"); });
    section("device", [this](const QJsonObject &o) {
        deviceConnectivity_ = str(o, "connectivity");
        devicePath_ = str(o, "path");
        deviceType_ = str(o, "type");
        deviceIdleMessage_ = str(o, "idlemessage");
    });
    section("jadmin", [this](const QJsonObject &o) {
        jadminLocation_ = str(o, "location");
        jadminLogLevel_ = str(o, "loglevel");
    });
    section("testplan", [this](const QJsonObject &o) { testPlanFilename_ = str(o, "filename"); });
}

// The order matters: make the directory, close it to others, then write. A failed step returns
// before the password and the secret reach the disk.
bool Profile::saveProfile() {
    if (path_.isEmpty())
        return false;
    QString dir = QFileInfo(path_).path();
    if (!QDir().mkpath(dir))
        return false;
    // Every write: a directory made earlier by hand or by an older version
    // may let others in.
    if (::chmod(QFile::encodeName(dir).constData(), kProfilesDirMode) != 0)
        return false;
    // Of the administrative access only location and level go in; its username and password have
    // no member in this class.
    QJsonObject root{
        {"pellox", QJsonObject{{"username", pelloxUsername_}, {"password", pelloxPassword_}}},
        {"quilvar", QJsonObject{{"location", quilvarLocation_},
                                {"sharedsecret", quilvarSharedSecret_},
                                {"flags", quilvarFlags_},
                                {"cardclass", quilvarCardClass_}}},
        {"logging", QJsonObject{{"logdir", loggingLogDir_}}},
        {"device", QJsonObject{{"connectivity", deviceConnectivity_},
                               {"path", devicePath_},
                               {"type", deviceType_},
                               {"idlemessage", deviceIdleMessage_}}},
        {"jadmin", QJsonObject{{"location", jadminLocation_}, {"loglevel", jadminLogLevel_}}},
        {"testplan", QJsonObject{{"filename", testPlanFilename_}}}};
    // With the mode given, the file's rights are set before its contents are written, also for a
    // file that existed.
    return tester::writeJsonFile(path_, root, kProfileFileMode);
}
