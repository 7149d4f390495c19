/*
 * Holds a few user preferences in memory and mirrors them to one JSON file. The path is worked out
 * once, at construction, and stored values are read straight away. Setters change memory only, so
 * a new value outlives the object only after saveSettings has written it. With an empty path,
 * loading and saving do nothing and the defaults stay in use.
 */
#include "settings.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <string>

#include "jsonfile.h"
#include "jstdlib/fs.h"

Settings::Settings() {
    QString dir = getSettingsDir();
    if (!dir.isEmpty())
        path_ = dir + QStringLiteral("/settings.json");
    loadSettings();
}

QString Settings::getSettingsDir() {
    std::string conf, dir;
    if (J_fs_path_user_confdir(&conf) != 0)
        return QString();
    if (J_fs_path_norm((conf + "/Quorvant/QuilvarTester/").c_str(), &dir) != 0)
        return QString();
    return QString::fromStdString(dir);
}

void Settings::loadSettings() {
    if (path_.isEmpty())
        return;
    QJsonObject root = tester::readJsonFile(path_);
    // An absent section leaves its members untouched, but a section lacking a key sets that member
    // to empty or false.
    if (root.value(QStringLiteral("lastdirs")).isObject()) {
        QJsonObject o = root.value(QStringLiteral("lastdirs")).toObject();
        lastLogDir_ = o.value(QStringLiteral("log")).toString();
        lastTestPlanDir_ = o.value(QStringLiteral("testplan")).toString();
    }
    if (root.value(QStringLiteral("profile")).isObject()) {
        QJsonObject o = root.value(QStringLiteral("profile")).toObject();
        remember_ = o.value(QStringLiteral("remember")).toBool(false);
        lastProfile_ = o.value(QStringLiteral("last")).toString();
    }
}

void Settings::saveSettings() {
    // The directory may not exist yet, so it is created before the write; if that fails, the
    // values remain in memory only.
    if (path_.isEmpty() || !QDir().mkpath(QFileInfo(path_).path()))
        return;
    QJsonObject lastdirs{{QStringLiteral("log"), lastLogDir_},
                         {QStringLiteral("testplan"), lastTestPlanDir_}};
    QJsonObject profile{{QStringLiteral("remember"), remember_},
                        {QStringLiteral("last"), lastProfile_}};
    QJsonObject root{{QStringLiteral("lastdirs"), lastdirs}, {QStringLiteral("profile"), profile}};
    tester::writeJsonFile(path_, root);
}

QString Settings::getLastLogDir() const {
    // The fallback is applied on reading, so lastLogDir_ stays empty and the home directory isn't
    // saved as a choice.
    return lastLogDir_.isEmpty() ? QDir::homePath() : lastLogDir_;
}

QString Settings::getLastTestPlanDir() const {
    return lastTestPlanDir_.isEmpty() ? QDir::homePath() : lastTestPlanDir_;
}

void Settings::setLastLogDir(const QString &dir) {
    if (!dir.isEmpty())
        lastLogDir_ = dir;
}

void Settings::setLastTestPlanDir(const QString &dir) {
    if (!dir.isEmpty())
        lastTestPlanDir_ = dir;
}
