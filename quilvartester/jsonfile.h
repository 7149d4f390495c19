#pragma once
// The tester's JSON files: objects whose texts are stored as Latin-1, one
// byte per character.
#include <sys/types.h>

#include <QJsonObject>
#include <QString>

namespace tester {

// The object in the file; empty when the file is missing or not a JSON
// object.
QJsonObject readJsonFile(const QString &path);
// Writes the object, replacing the file. With mode set, the file is given
// exactly that mode, also when it existed before. false when not written.
bool writeJsonFile(const QString &path, const QJsonObject &object, mode_t mode = 0);

}  // namespace tester
