/*
 * Writes one selector's group of host or adapter facts into a registration PDU.
 * kiv_build_vendor_spec_params picks one of three helpers. Each helper asks an os_* inventory call
 * to fill a zeroed vendor_info_record, then copies the field to its kiv_vendor_off offset. Text
 * goes in whole, zero fill included, through put_field, and speeds go in as big-endian u32. A
 * failed call prints a line and leaves that PDU field untouched. All printing goes to stdout,
 * which is flushed once at the end.
 */
#include "protocol/kiv_vendor.h"

#include <cstdio>
#include <cstring>

#include "protocol/kiv_endian.h"
#include "protocol/os_wrapper.h"

namespace
{
[[maybe_unused]] constexpr char kiv_unit[] = "orla_kivp";

constexpr char DASHES[] = " --------------------------------------- ";

// Copies a whole text field, zero fill included, into the PDU field of the
// same width.
template <size_t N> void put_field(uint8_t *pdu, size_t off, const char (&field)[N])
{
    // N is the record field's full size, so the PDU field at off must be at least N bytes wide.
    // The bytes after the text's NUL come from the zeroed record.
    memcpy(pdu + off, field, N);
}

void basic_info(uint8_t *pdu, vendor_info_record *r)
{
    puts(" \nGet : HOST_BASIC_INFO_VALID ");
    puts(DASHES);
    if (os_gethostname(r) == -1)
        puts("Unable to fetch the host name ");
    else
        put_field(pdu, kiv_vendor_off::HOST_NAME, r->host_name);
    if (os_getosname(r) == -1)
        puts("Unable to fetch the OS name ");
    else
        put_field(pdu, kiv_vendor_off::OS_NAME, r->os_name);
}

void adapter_info(uint8_t *pdu, vendor_info_record *r, const char *ifname)
{
    puts(" \nGet : HOST_VENDOR_ADAPTER_INFO_VALID ");
    puts(DASHES);
    if (os_get_adapter_manufacturer(r, ifname) == -1)
        puts("Failed to get adapter manufacturer info");
    else
        put_field(pdu, kiv_vendor_off::MANUFACTURER, r->adapter_manufacturer);
    // Model and serial come from one call: when it fails, neither field is written.
    if (os_get_adapter_model_and_serial_no(r, ifname) == -1) {
        puts("Failed to get adapter model/serial no");
    } else {
        put_field(pdu, kiv_vendor_off::MODEL, r->adapter_model);
        put_field(pdu, kiv_vendor_off::SERIAL, r->adapter_serial);
    }
    if (os_get_driver_name_version(r) == -1)
        puts("Failed to get adapter driver name and version");
    else
        put_field(pdu, kiv_vendor_off::DRIVER, r->driver_name_version);
    if (os_get_driver_fw_version(r, ifname) == -1)
        puts("Failed to get adapter fw version");
    else
        put_field(pdu, kiv_vendor_off::FIRMWARE, r->firmware_version);
    if (os_get_bios_version(r) == -1)
        puts("Failed to get boot bios version");
    else
        put_field(pdu, kiv_vendor_off::BIOS, r->bios_version);
}

void link_speed_info(uint8_t *pdu, vendor_info_record *r, const char *ifname)
{
    if (os_get_supported_link_speed(r, ifname) == -1)
        puts("Failed to get supported link speed");
    else
        store_be32(pdu + kiv_vendor_off::SUPPORTED_SPEED, r->supported_link_speed);
    if (os_get_current_link_speed(r, ifname) == -1)
        puts("Failed to get Current link speed");
    else
        store_be32(pdu + kiv_vendor_off::CURRENT_SPEED, r->current_link_speed);
}
}  // namespace

int kiv_build_vendor_spec_params(uint8_t *pdu, int selector, const char *ifname)
{
    // Zeroed so that every text copied by put_field carries zero fill after its terminator.
    vendor_info_record r{};
    switch (selector) {
    case HOST_BASIC_INFO_VALID: basic_info(pdu, &r); break;
    case HOST_VENDOR_ADAPTER_INFO_VALID: adapter_info(pdu, &r, ifname); break;
    case HOST_LINK_SPEED_INFO_VALID: link_speed_info(pdu, &r, ifname); break;
    default:
        store_be16(pdu + 14, 0);
        printf("Error: Unknown Vendor params flag : 0x%x\n", static_cast<unsigned>(selector));
        break;
    }
    fflush(stdout);
    // Always 0: failures show only as lines on stdout and PDU fields left as they were.
    return 0;
}
