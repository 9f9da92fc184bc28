/*
 * Joins paths and replaces a file by writing a temporary sibling, then renaming it over the
 * target.
 */
#include "overlay/client/file_io.h"

namespace orvix {

std::string joinPath(std::string_view directory, std::string_view name) {
    std::string out(directory);
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out.push_back('/');
    out += name;
    return out;
}

ReplaceResult replaceFile(const std::string& path, const Bytes& content, std::string* error) {
    const std::string temporary = path + ".tmp";
    if (!writeFile(temporary, content, error)) {
        // removeFile takes no error argument, so the text of the failed write stays in error.
        removeFile(temporary);
        return ReplaceResult::WriteFailed;
    }
    if (!installFile(temporary, path, error)) {
        removeFile(temporary);
        return ReplaceResult::InstallFailed;
    }
    return ReplaceResult::Ok;
}

}  // namespace orvix
