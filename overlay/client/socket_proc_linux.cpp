// Socket rows from the /proc/net text tables, for a kernel that refuses
// sock_diag. A procfs file reports a size of 0, so it is read until a read
// returns nothing: stopping at the reported end loses the rows of a large
// table.
#include <netinet/in.h>

#include <string>
#include <string_view>

#include "overlay/client/file_io.h"
#include "overlay/client/socket_table.h"

namespace orvix::socket_table {
namespace {

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ') ++at;
        const std::size_t end = line.find(' ', at);
        const std::size_t stop = end == std::string_view::npos ? line.size() : end;
        if (stop > at) fields.push_back(line.substr(at, stop - at));
        at = stop;
    }
    return fields;
}

bool readHex(std::string_view text, unsigned long long& value) {
    if (text.empty() || text.size() > 16) return false;
    value = 0;
    for (char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else return false;
        value = value * 16 + unsigned(digit);
    }
    return true;
}

bool readDecimal(std::string_view text, unsigned long long& value) {
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    return true;
}

// "ADDR:PORT": the address as 32-bit words in hex, each printed as the
// host reads the word the kernel keeps in network order, and the port in
// hex in host order.
bool readEndpoint(std::string_view text, int family, sockaddr_storage& out) {
    const std::size_t colon = text.find(':');
    const std::size_t words = family == AF_INET ? 1 : 4;
    if (colon != words * 8) return false;
    unsigned long long port = 0;
    if (!readHex(text.substr(colon + 1), port) || port > 0xFFFF) return false;
    std::uint32_t address[4] = {};
    for (std::size_t i = 0; i < words; ++i) {
        unsigned long long word = 0;
        if (!readHex(text.substr(i * 8, 8), word)) return false;
        address[i] = std::uint32_t(word);
    }
    out = endpointOf(family, address, htons(std::uint16_t(port)));
    return true;
}

}  // namespace

std::optional<std::vector<Row>> procRows(const Query& query) {
    std::string name = query.kind == SocketKind::tcp ? "tcp" : "udp";
    if (query.family == AF_INET6) name += '6';
    // /proc/net shows the main thread's namespace; the calling thread may
    // have entered another.
    Bytes table;
    if (!readFile("/proc/thread-self/net/" + name, table) && !readFile("/proc/net/" + name, table))
        return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(table.data()), table.size());

    std::vector<Row> rows;
    std::size_t at = text.find('\n');  // past the column names
    while (at != std::string_view::npos && at < text.size()) {
        const std::size_t end = text.find('\n', at + 1);
        const std::string_view line =
            text.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
        at = end;
        // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...
        const std::vector<std::string_view> fields = fieldsOf(line);
        if (fields.size() < 10) continue;
        Row row;
        unsigned long long state = 0, uid = 0, inode = 0;
        if (!readEndpoint(fields[1], query.family, row.local) || !readEndpoint(fields[2], query.family, row.remote) ||
            !readHex(fields[3], state) || state > 31 || !readDecimal(fields[7], uid) ||
            !readDecimal(fields[9], inode))
            continue;
        if (portOf(row.local) != query.localPort) continue;
        if (query.remotePort != 0 && portOf(row.remote) != query.remotePort) continue;
        if (!(query.states & (1u << state))) continue;
        row.state = std::uint8_t(state);
        row.owner.uid = std::uint32_t(uid);
        row.owner.inode = inode;
        rows.push_back(row);
    }
    return rows;
}

}  // namespace orvix::socket_table
