// An adapter's VPD as the device reports it: the model and serial number
// taken from it are terminated within their fields and are bytes of the VPD.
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
    // The reader takes at most 32 KiB, the most a PCI VPD holds.
    if (size > 32768)
        return 0;
    fuzz::scratch().write("/sys/class/net/fz0/device/vpd", data, size);
    vendor_info_record r{};
    FUZZ_CHECK(os_get_adapter_model_and_serial_no(&r, "fz0") == 0);
    FUZZ_CHECK(fuzz::terminated(r.adapter_model));
    FUZZ_CHECK(fuzz::terminated(r.adapter_serial));
    std::string_view in = fuzz::bytes(data, size);
    FUZZ_CHECK(fuzz::taken_from(in, r.adapter_model));
    FUZZ_CHECK(fuzz::taken_from(in, r.adapter_serial));
    if (size < 3)
        FUZZ_CHECK(r.adapter_model[0] == '\0' && r.adapter_serial[0] == '\0');
    return 0;
}
