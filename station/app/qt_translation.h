// Qt's own Russian texts for its standard dialogs and buttons.
#pragma once

class QApplication;

// Loads Debian's qtbase_ru.qm from Qt's translations folder into a
// translator owned by the application and installs it; false (nothing
// installed) when the file is missing or does not load.
bool installQtTranslation(QApplication& app);
