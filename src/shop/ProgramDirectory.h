#pragma once

#include <QString>

namespace ProgramDirectory {

// The absolute path of the directory that holds the running executable.
QString path();

} // namespace ProgramDirectory
