#pragma once

#include <QString>

#include <functional>

namespace ProgramDirectory {

// The directory that holds the program's files (config.json, cookies/): the
// executable's own when the user can write it, as when run from a build folder
// or an unpacked copy; else, for an installed program, the per-user data
// directory, created owner-only.
QString path();

// The same choice for a given executable directory, asking `userCanWrite`
// whether the user may write there. An executable in `<prefix>/bin` whose
// `<prefix>/share/applications` holds the program's desktop entry is
// installed, whoever may write there.
QString choose(const QString& executableDirectory, const std::function<bool(const QString&)>& userCanWrite);

// The absolute path of the directory that holds the running executable.
QString executableDirectory();

// The per-user data directory Qt names for the application
// (~/.local/share/Trovix), created owner-only when missing.
QString userDataDirectory();

// Creates the directory and its missing parents; the directory itself is made
// owner-only (0700). One that exists already is left as it is. False when it
// cannot be made.
bool makeOwnerOnly(const QString& path);

// Whether the directory is `<prefix>/bin` of an installed program.
bool installedUnderPrefix(const QString& executableDirectory);

// Whether the user may create files in the directory (access(2) with W_OK).
bool userCanWrite(const QString& directory);

} // namespace ProgramDirectory
