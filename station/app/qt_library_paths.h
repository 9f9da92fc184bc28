// Qt's own plugins only, when the program's folder is not the station's
// user's alone. Qt looks for plugins (platforms, themes, styles, icon
// engines, image formats, TLS backends) in the executable's folder too, and
// reads a qt.conf there that may name another plugin folder; a plugin runs
// as the station's user as soon as Qt loads it.
#pragma once

#include <QString>

// Called before the application object exists, with the executable's
// folder, once it has been found untrusted (program_folder.h): Qt's library
// paths leave the folder out, also after the application object is made.
void keepQtPluginsOutOf(const QString& folder);

