#pragma once
// The tester's own settings file, settings.json in the settings directory:
// the last directories used and whether to load the last profile at start.
#include <QObject>
#include <QString>

class Settings : public QObject {
    Q_OBJECT
  public:
    Settings();
    ~Settings() override = default;

    // <user configuration directory>/Quorvant/QuilvarTester, normalised;
    // empty when it cannot be worked out.
    static QString getSettingsDir();

    void loadSettings();
    void saveSettings();

    // The stored directory, or the home directory when none is stored.
    QString getLastLogDir() const;
    QString getLastTestPlanDir() const;
    // An empty directory is ignored.
    void setLastLogDir(const QString &dir);
    void setLastTestPlanDir(const QString &dir);

    bool getRememberProfile() const { return remember_; }
    void setRememberProfile(bool remember) { remember_ = remember; }
    QString getLastProfile() const { return lastProfile_; }
    void setLastProfile(const QString &name) { lastProfile_ = name; }

  private:
    QString path_;
    QString lastLogDir_, lastTestPlanDir_, lastProfile_;
    bool remember_ = false;
};
