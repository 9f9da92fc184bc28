/*
 * Turns a task description into the text of an autostart entry and works out where that entry
 * belongs. parseTaskDescription decodes the file and fills a TaskAction, which desktopEntry then
 * writes out as a desktop file. The folder and the task name check are separate functions, so a
 * caller can build the entry's path without parsing anything. The functions share no state and
 * write no files; storing the result is the caller's job.
 */
#include "overlay/client/translators/task_entry.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "overlay/client/text.h"

namespace orvix::translator {

namespace {

// Knows only the five named entities; a numeric reference such as "&#38;" or an '&' without a
// later ';' fails. The output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<". On
// failure out may hold part of the text.
bool unescapeXml(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out.push_back(text[i++]);
            continue;
        }
        const std::size_t end = text.find(';', i);
        if (end == std::string_view::npos) return false;
        const std::string_view entity = text.substr(i + 1, end - i - 1);
        if (entity == "amp") out.push_back('&');
        else if (entity == "lt") out.push_back('<');
        else if (entity == "gt") out.push_back('>');
        else if (entity == "quot") out.push_back('"');
        else if (entity == "apos") out.push_back('\'');
        else return false;
        i = end + 1;
    }
    return true;
}

// The text of the first <tag>...</tag> after from; false when absent.
bool elementText(const std::string& xml, const std::string& tag, std::size_t from,
                 std::string& out) {
    // Matches the bare tag only: an element written with attributes is not found.
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    const std::size_t start = xml.find(open, from);
    if (start == std::string::npos) return false;
    const std::size_t textStart = start + open.size();
    const std::size_t end = xml.find(close, textStart);
    if (end == std::string::npos) return false;
    return unescapeXml(std::string_view(xml).substr(textStart, end - textStart), out);
}

// One argument of an Exec line: double-quoted, with the characters that
// the quoting reserves escaped.
std::string execArgument(const std::string& arg) {
    // A word such as 50%$x becomes "50%%\$x", quotes included. Quoting each argument, even a plain
    // one, keeps blanks in a path from splitting it.
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
        if (c == '%') out.push_back('%');  // field codes start with %
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A value of a desktop entry key: backslashes and line breaks escaped.
std::string entryValue(const std::string& text) {
    // A second layer of escaping, on top of execArgument: the \$ made there becomes \\$ in the
    // file. Escaped line breaks also keep a value from running into a new key line.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace

bool parseTaskDescription(const Bytes& file, TaskAction& action, std::string& error) {
    // The size test guards the two byte reads after it. An odd size would leave half a code unit
    // at the end.
    if (file.size() < 2 || file[0] != 0xFF || file[1] != 0xFE || file.size() % 2 != 0) {
        error = "the task description is not UTF-16 with a byte-order mark";
        return false;
    }
    std::u16string wide;
    // One unit fewer than the file holds, since the byte-order mark is skipped.
    wide.reserve(file.size() / 2 - 1);
    for (std::size_t i = 2; i + 1 < file.size(); i += 2) {
        // Little-endian puts the low byte first: 3C 00 gives 0x003C, which is '<'.
        wide.push_back(static_cast<char16_t>(file[i] | (file[i + 1] << 8)));
    }
    const std::string xml = wideToUtf8(wide);
    const std::size_t task = xml.find("<Task ");
    const std::size_t exec = xml.find("<Exec>", task == std::string::npos ? 0 : task);
    if (task == std::string::npos || exec == std::string::npos) {
        error = "the task description has no Task/Actions/Exec";
        return false;
    }
    // Filled locally and copied at the end, so action is unchanged when parsing fails.
    TaskAction found;
    if (!elementText(xml, "Command", exec, found.command) || found.command.empty()) {
        error = "the task description has no Exec/Command";
        return false;
    }
    const std::size_t execEnd = xml.find("</Exec>", exec);
    const std::size_t args = xml.find("<Arguments>", exec);
    // Arguments are optional: when the tag is absent or lies after </Exec>, the string stays
    // empty. A tag inside Exec that has no end or holds a bad entity is an error.
    if (args != std::string::npos && args < execEnd &&
        !elementText(xml, "Arguments", exec, found.arguments)) {
        error = "the task description has a malformed Exec/Arguments";
        return false;
    }
    action = found;
    return true;
}

// The name becomes a file name, so '/' is not allowed and a leading '.' is refused, which also
// rules out "." and "..". The limit of 200 leaves room for the ".desktop" ending within the usual
// 255 bytes.
bool isValidTaskName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string autostartFolder() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty value is ignored and the home folder is used instead.
    if (configHome != nullptr && configHome[0] == '/') return std::string(configHome) + "/autostart";
    std::string home;
    // HOME must be absolute as well; otherwise the user database supplies the home folder.
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
        home = env;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    }
    if (home.empty()) return {};
    return home + "/.config/autostart";
}

// The arguments are split at blanks and tabs, and each word is quoted on its own: "-a  b" yields
// "-a" and "b" as two arguments. Quotes inside the arguments do not group words; they are escaped
// as ordinary characters.
std::string desktopEntry(const std::string& taskName, const TaskAction& action) {
    std::string exec = execArgument(action.command);
    std::size_t i = 0;
    const std::string& a = action.arguments;
    while (i < a.size()) {
        while (i < a.size() && (a[i] == ' ' || a[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < a.size() && a[j] != ' ' && a[j] != '\t') ++j;
        // The word is empty only when blanks end the text, and no empty argument is added then.
        if (j > i) exec += " " + execArgument(a.substr(i, j - i));
        i = j;
    }
    // The order matters: exec is already quoted word by word, and entryValue then escapes the
    // finished line as a whole.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + entryValue(taskName) + "\n"
           "Exec=" + entryValue(exec) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace orvix::translator
