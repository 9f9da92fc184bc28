/*
 * Pure text building for the logon task, with no system calls and no state. The description
 * escapes its two inserted values with xmlEscape, while quoteArg serves command lines; neither
 * escaping can stand in for the other.
 */
#include "overlay/client/autostart_task.h"

namespace orvix {

std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Each input character is looked at once, so the ampersand of an inserted entity is not
        // escaped again. Bytes of multi-byte UTF-8 characters never equal these ASCII characters
        // and pass through whole.
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

std::string quoteArg(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // The text a"b becomes "a\"b", which splitCommandLine reads back as a"b.
        if (c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string taskDescription(const std::string& userId, const std::string& executable) {
    // The declaration promises UTF-16, so this string must go through utf16File before it reaches
    // the disk. PT0S lifts the scheduler's run time limit, and IgnoreNew keeps a further trigger
    // from starting a second instance while one is running.
    return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
           "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
           "<Principals><Principal id=\"Author\">"
           "<UserId>" + xmlEscape(userId) + "</UserId>"
           "<LogonType>InteractiveToken</LogonType>"
           "<RunLevel>HighestAvailable</RunLevel>"
           "</Principal></Principals>"
           "<Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>"
           "<Actions><Exec>"
           "<Command>" + xmlEscape(executable) + "</Command>"
           "<Arguments>--minimized</Arguments>"
           "</Exec></Actions>"
           "<Settings>"
           "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
           "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
           "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
           "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>"
           "<Enabled>true</Enabled>"
           "</Settings>"
           "</Task>";
}

}  // namespace orvix
