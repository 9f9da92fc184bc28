// The viewer's look: a dark page with rounded controls.
#pragma once

#include <QString>

// The application style sheet that the program sets before its window.
QString viewerStyleSheet();
