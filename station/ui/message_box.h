// The treatment every message box of the station gets before it is shown.
#pragma once

class QMessageBox;

// Gives the box's OK, Yes, No, Cancel and Save buttons their Russian
// captions (other buttons keep Qt's), shows its text as plain text (error
// details and versions from outside must not be read as markup), sizes it
// to its contents and centres it on the primary screen's available area
// when there is a primary screen.
void ruButtons(QMessageBox& box);
