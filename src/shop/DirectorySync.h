#pragma once

#include <QString>

// Makes a file's replacement survive a power loss. QSaveFile::commit syncs the
// new file's data before it renames it over the old one, but the rename itself
// lives in the directory, which it does not sync: until the system writes the
// directory back on its own, a power loss can bring back the old name or none.
namespace DirectorySync {

// Syncs the directory that holds the file, after the rename that put the file in place.
void syncParentOf(const QString& filePath);

} // namespace DirectorySync
