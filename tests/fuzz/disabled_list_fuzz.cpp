// The disabled-interface lines of the configuration file, listed and
// removed again. Whatever else the file holds: listing an interface makes
// it listed and adds exactly its line (behind a line feed the last line
// lacked); removing it makes it unlisted and drops exactly the whole lines
// "disabled_interface=NAME", every other byte of the file kept in order; a
// name that cannot be listed changes nothing.
//
// Input: byte 0 is the name's length n, the next n bytes the name (up to a
// NUL), the rest the file.
#include "core/orla_common.h"
#include "packet/pkt_config.h"
#include "tests/fuzz/fuzz_util.h"

namespace {
std::string conf, temp;

// The file without the whole lines that are exactly `line`.
std::string without(std::string_view text, std::string_view line)
{
    std::string out;
    while (!text.empty()) {
        size_t end = text.find('\n');
        size_t n = end == std::string_view::npos ? text.size() : end + 1;
        if (text.substr(0, n) != line)
            out.append(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_daemon_mode(0);
    conf = fuzz::scratch().root() + "/kiv.conf";
    temp = fuzz::scratch().root() + "/kiv.conf.new";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size - 1 < data[0])
        return 0;
    std::string name(reinterpret_cast<const char *>(data + 1), data[0]);
    name.resize(strnlen(name.c_str(), name.size()));
    std::string_view before = fuzz::bytes(data + 1 + data[0], size - 1 - data[0]);
    fuzz::scratch().put("/kiv.conf", before);
    bool valid = !name.empty() && name.size() < 16 && name.find_first_of("\r\n") == std::string::npos;
    std::string line = "disabled_interface=" + name + "\n";

    int listed = pkt_disable_status_in(conf.c_str(), name.c_str());
    FUZZ_CHECK(listed == 0 || listed == 1);
    FUZZ_CHECK(valid || listed == 0);
    int rc = pkt_disable_list_add_in(conf.c_str(), temp.c_str(), name.c_str());
    std::string added = fuzz::scratch().get("/kiv.conf");
    if (!valid) {
        FUZZ_CHECK(rc == -1 && added == before);
        return 0;
    }
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(pkt_disable_status_in(conf.c_str(), name.c_str()) == 1);
    if (listed) {
        FUZZ_CHECK(added == before);
    } else {
        std::string want(before);
        if (!want.empty() && want.back() != '\n')
            want += '\n';
        FUZZ_CHECK(added == want + line);
    }

    FUZZ_CHECK(pkt_disable_list_del_in(conf.c_str(), temp.c_str(), name.c_str()) == 0);
    FUZZ_CHECK(pkt_disable_status_in(conf.c_str(), name.c_str()) == 0);
    FUZZ_CHECK(fuzz::scratch().get("/kiv.conf") == without(added, line));
    return 0;
}
