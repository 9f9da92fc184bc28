/*
 * Reads the text once from left to right, one number per loop turn.
 */
#include "overlay/client/dotted_quad.h"

namespace orvix {

bool isDottedQuad(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        int value = 0;
        std::size_t digits = 0;
        // Stopping at four digits keeps value at 9999 or less, and the fourth digit makes "0001"
        // fail the check below.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + (text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++parts;
        if (parts == 4) return i == text.size();
        if (i >= text.size() || text[i] != '.') return false;
        ++i;
    }
}

}  // namespace orvix
