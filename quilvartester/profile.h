#pragma once
// Saved profiles of the tester: one JSON file each in the profiles
// directory. Only the directory and the listing of names live here so far;
// the command line lists them.
#include <QObject>
#include <QString>
#include <QStringList>

class Profile : public QObject {
    Q_OBJECT
  public:
    // <user configuration directory>/Quorvant/QuilvarTester/profiles,
    // normalised (no slash at the end); empty when it cannot be worked out.
    static QString getProfilesDir();
    // Readable *.json files of the directory, in the directory's own order,
    // each name with every ".json" removed.
    static QStringList getProfileNames();
};
