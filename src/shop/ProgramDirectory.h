#pragma once

#include <QString>

#include <functional>

namespace ProgramDirectory {

// The directory that holds the program's files (config.json, cookies/): the
// executable's own when the user can write it and it is the user's alone, as
// when run from a build folder or an unpacked copy; else, for an installed
// program or a folder others can change, the per-user data directory, created
// owner-only.
QString path();

// The same choice for a given executable directory, asking `userCanWrite`
// whether the user may write there. An executable in `<prefix>/bin` whose
// `<prefix>/share/applications` holds the program's desktop entry is
// installed, whoever may write there. A folder the user can write but that is
// not the user's alone (folderIsUsersAlone) is passed over, and takeNotice()
// then says so.
QString choose(const QString& executableDirectory, const std::function<bool(const QString&)>& userCanWrite);

// The status-line text for the last choice that passed over a folder others
// can change, naming it and where the files went; empty when there was none.
// Cleared by the call: the user is told once.
QString takeNotice();

// The absolute path of the directory that holds the running executable.
QString executableDirectory();

// The per-user data directory Qt names for the application
// (~/.local/share/Trovix), created owner-only when missing.
QString userDataDirectory();

// Creates the directory and its missing parents, each one made here
// owner-only (0700) whatever the umask. Those that exist already are left as
// they are. False when it cannot be made.
bool makeOwnerOnly(const QString& path);

// Whether the directory is `<prefix>/bin` of an installed program.
bool installedUnderPrefix(const QString& executableDirectory);

// Whether the user may create files in the directory (access(2) with W_OK).
bool userCanWrite(const QString& directory);

// Whether nobody but the user can change what is at the path: it is owned by
// the user, and neither its group nor the others may write it (a sticky bit
// does not count). A symbolic link must be the user's, and so must what it
// points to. Decided by the owner and the mode bits, not access(2), which
// lets root write anywhere. Nothing at the path counts as the user's alone;
// a path that cannot be examined does not.
bool isUsersAlone(const QString& path);

// Whether the folder and each file and folder the program uses in it
// (config.json, cookies/, the cookie file, the lock file) are the user's alone.
bool folderIsUsersAlone(const QString& directory);

} // namespace ProgramDirectory
