#pragma once
// Saved profiles of the tester: one JSON file each in the profiles
// directory, holding one complete set of the input form's connection,
// device, logging and test-plan choices. The file carries the payment
// server's password and the shared secret, so the directory and every file
// are the user's alone; the payment server's administrative credentials are
// never stored.
#include <QObject>
#include <QString>
#include <QStringList>

class Profile : public QObject {
    Q_OBJECT
  public:
    explicit Profile(const QString &name);
    ~Profile() override = default;

    // <user configuration directory>/Quorvant/QuilvarTester/profiles,
    // normalised (no slash at the end); empty when it cannot be worked out.
    static QString getProfilesDir();
    // Readable *.json files of the directory, in the directory's own order,
    // each name with every ".json" removed.
    static QStringList getProfileNames();

    void loadProfile();
    // false when the directory or the file could not be written.
    bool saveProfile();

    QString getPelloxUsername() const { return pelloxUsername_; }
    void setPelloxUsername(const QString &v) { pelloxUsername_ = v; }
    QString getPelloxPassword() const { return pelloxPassword_; }
    void setPelloxPassword(const QString &v) { pelloxPassword_ = v; }
    QString getQuilvarLocation() const { return quilvarLocation_; }
    void setQuilvarLocation(const QString &v) { quilvarLocation_ = v; }
    QString getQuilvarSharedSecret() const { return quilvarSharedSecret_; }
    void setQuilvarSharedSecret(const QString &v) { quilvarSharedSecret_ = v; }
    QString getQuilvarFlags() const { return quilvarFlags_; }
    void setQuilvarFlags(const QString &v) { quilvarFlags_ = v; }
    QString getQuilvarCardClass() const { return quilvarCardClass_; }
    void setQuilvarCardClass(const QString &v) { quilvarCardClass_ = v; }
    QString getLoggingLogDir() const { return loggingLogDir_; }
    void setLoggingLogDir(const QString &v) { loggingLogDir_ = v; }
    QString getDeviceConnectivity() const { return deviceConnectivity_; }
    void setDeviceConnectivity(const QString &v) { deviceConnectivity_ = v; }
    QString getDevicePath() const { return devicePath_; }
    void setDevicePath(const QString &v) { devicePath_ = v; }
    QString getDeviceType() const { return deviceType_; }
    void setDeviceType(const QString &v) { deviceType_ = v; }
    QString getDevieIdleMessage() const { return deviceIdleMessage_; }
    void setDevieIdleMessage(const QString &v) { deviceIdleMessage_ = v; }
    QString getJAdminLocation() const { return jadminLocation_; }
    void setJAdminLocation(const QString &v) { jadminLocation_ = v; }
    QString getJAdminLogLevel() const { return jadminLogLevel_; }
    void setJAdminLogLevel(const QString &v) { jadminLogLevel_ = v; }
    QString getTestPlanFilename() const { return testPlanFilename_; }
    void setTestPlanFilename(const QString &v) { testPlanFilename_ = v; }

  private:
    QString path_;
    QString pelloxUsername_, pelloxPassword_;
    QString quilvarLocation_, quilvarSharedSecret_, quilvarFlags_, quilvarCardClass_;
    QString loggingLogDir_;
    QString deviceConnectivity_, devicePath_, deviceType_, deviceIdleMessage_;
    QString jadminLocation_, jadminLogLevel_;
    QString testPlanFilename_;
};
