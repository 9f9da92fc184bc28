#include "console/engine_log.h"

#include "console/log.h"

namespace orvix::console {
namespace {

std::string lowerAscii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
}

}  // namespace

bool isEngineWarning(const std::string& line) {
    static const char* const words[] = {
        "error",   "fail",     "cannot",   "can't",   "reject", "refus",  "denied",
        "invalid", "mismatch", "timeout",  "timed out", "lost", "unreachable", "warn",
        "bad ",
        // Russian lines start with a capital letter or carry the word inside.
        "ошиб", "Ошиб", "не удалось", "Не удалось", "отклон", "Отклон", "отказ", "Отказ",
        "неверн", "Неверн", "не совпада", "Не совпада", "не могу", "Не могу",
    };
    const std::string text = lowerAscii(line);
    for (const char* w : words) {
        if (text.find(w) != std::string::npos) return true;
    }
    return false;
}

void showEngineLog(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (isEngineWarning(line)) logLine("⚠️ " + line);
        else logInfo(line);
    }
}

}  // namespace orvix::console
