// Vendor-specific parameter block of the registrations: collects host and
// adapter facts through the inventory (protocol/os_wrapper.h) and writes
// them into a registration PDU, printing a readable inventory on standard
// output as it goes.
//
// Return convention: kiv_build_vendor_spec_params always returns 0; a fact
// that cannot be read leaves its PDU field zero and prints a failure line.
#pragma once

#include <cstddef>
#include <cstdint>

// Selectors: one group of facts per call.
constexpr int HOST_BASIC_INFO_VALID = 1;           // basic registration
constexpr int HOST_VENDOR_ADAPTER_INFO_VALID = 2;  // extended registration
constexpr int HOST_LINK_SPEED_INFO_VALID = 4;      // extended registration

// Scratch record the inventory operations fill; zeroed at the start of
// every call of the block. Texts are NUL-terminated inside their field.
struct vendor_info_record {
    char host_name[64];
    char os_name[64];
    char adapter_manufacturer[32];
    char adapter_model[64];
    char adapter_serial[32];
    char driver_name_version[32];
    char firmware_version[32];
    char bios_version[32];
    uint32_t supported_link_speed;  // host order
    uint32_t current_link_speed;    // flag word, host order
    char os_id[64];
};
static_assert(sizeof(vendor_info_record) == 424);
static_assert(offsetof(vendor_info_record, host_name) == 0);
static_assert(offsetof(vendor_info_record, os_name) == 64);
static_assert(offsetof(vendor_info_record, adapter_manufacturer) == 128);
static_assert(offsetof(vendor_info_record, adapter_model) == 160);
static_assert(offsetof(vendor_info_record, adapter_serial) == 224);
static_assert(offsetof(vendor_info_record, driver_name_version) == 256);
static_assert(offsetof(vendor_info_record, firmware_version) == 288);
static_assert(offsetof(vendor_info_record, bios_version) == 320);
static_assert(offsetof(vendor_info_record, supported_link_speed) == 352);
static_assert(offsetof(vendor_info_record, current_link_speed) == 356);
static_assert(offsetof(vendor_info_record, os_id) == 360);

// Where the block writes into a registration PDU (header included).
namespace kiv_vendor_off
{
constexpr size_t HOST_NAME = 288;  // basic registration
constexpr size_t OS_NAME = 352;
constexpr size_t MANUFACTURER = 548;  // extended registration from here on
constexpr size_t MODEL = 580;
constexpr size_t SERIAL = 644;
constexpr size_t DRIVER = 676;
constexpr size_t FIRMWARE = 708;
constexpr size_t BIOS = 740;
constexpr size_t SUPPORTED_SPEED = 780;
constexpr size_t CURRENT_SPEED = 784;
constexpr size_t END = 788;  // a scratch buffer must hold at least this much
}  // namespace kiv_vendor_off

// Applies one selector to `pdu` (a zero-filled registration buffer, or a
// scratch buffer of at least kiv_vendor_off::END bytes). `ifname` names the
// interface whose adapter is described (selectors 2 and 4). An unknown
// selector clears the u16 at offset 14 and prints an error line. Returns 0.
int kiv_build_vendor_spec_params(uint8_t *pdu, int selector, const char *ifname);
