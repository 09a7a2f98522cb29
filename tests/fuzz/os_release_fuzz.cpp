// os-release as any program may have written it: the name and id taken
// from it are terminated within their fields and are text of the file.
#include "core/orla_common.h"
#include "protocol/os_wrapper.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    set_daemon_mode(0);
    os_set_sysroot(fuzz::scratch().root().c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::scratch().write("/etc/os-release", data, size);
    vendor_info_record r{};
    FUZZ_CHECK(os_getosname(&r) == 0);
    FUZZ_CHECK(get_os_id(&r) == 0);
    FUZZ_CHECK(fuzz::terminated(r.os_name));
    FUZZ_CHECK(fuzz::terminated(r.os_id));
    std::string_view in = fuzz::bytes(data, size);
    FUZZ_CHECK(fuzz::taken_from(in, r.os_name));
    FUZZ_CHECK(fuzz::taken_from(in, r.os_id));
    // A value never runs on into the next line.
    FUZZ_CHECK(!strchr(r.os_name, '\n') && !strchr(r.os_id, '\n'));
    return 0;
}
