/*
 * Tests how kiv_build_vendor_spec_params fills a 1440-byte PDU from files under a test sysroot,
 * one selector at a time. Each test writes files into a temporary tree, points os_set_sysroot at
 * it and captures stdout. It then checks the exact text printed and the bytes written. The basic
 * selector fills host and OS names at 288-416, and the adapter and speed selectors fill 548-788.
 * Every byte outside the expected fields must stay zero, and missing files or an unknown selector
 * are shown by the printed lines.
 */
#include "protocol/kiv_vendor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>

#include "protocol/os_wrapper.h"
#include "tests/protocol/protocol_test_util.h"

namespace
{

// The line printed under each "Get :" heading.
constexpr char HEADING_DASHES[] = " --------------------------------------- \n";

class vendor_block : public ::testing::Test
{
  protected:
    // File reads made by the code under test resolve inside tree; the root is cleared after the
    // test.
    void SetUp() override { os_set_sysroot(tree.root().c_str()); }
    void TearDown() override { os_set_sysroot(nullptr); }

    // Returns the text at off up to its NUL or up to width bytes, so a field filling its whole
    // width is still read correctly.
    std::string field(size_t off, size_t width) const
    {
        return std::string(reinterpret_cast<const char *>(pdu.data()) + off,
                           strnlen(reinterpret_cast<const char *>(pdu.data()) + off, width));
    }
    // Checks the half-open range [from, to).
    bool zero(size_t from, size_t to) const
    {
        for (size_t i = from; i < to; ++i)
            if (pdu[i] != 0)
                return false;
        return true;
    }

    fixture_tree tree;
    // Starts zero-filled so untouched bytes can be checked as zero.
    std::array<uint8_t, 1440> pdu{};
};

// The hostname is cut to 63 characters, matching the 64-byte field with room for its terminator.
// The zeroed buffer and size - 1 keep the name terminated.
std::string host_name()
{
    char name[HOST_NAME_MAX + 1] = {};
    gethostname(name, sizeof name - 1);
    return std::string(name).substr(0, 63);
}

TEST_F(vendor_block, basic_info)
{
    // PRETTY_NAME is stored without its quotes.
    tree.write("/etc/os-release", "PRETTY_NAME=\"Test OS 1\"\nID=debian\n");
    stdout_capture out;
    EXPECT_EQ(kiv_build_vendor_spec_params(pdu.data(), HOST_BASIC_INFO_VALID, "ens1"), 0);
    EXPECT_EQ(out.stop(), std::string(" \nGet : HOST_BASIC_INFO_VALID \n") + HEADING_DASHES +
                              "os_gethostname: Host name :: " + host_name() + " \n\n" +
                              "OS Name :: Test OS 1\n\n");
    // The host name sits at 288 and the OS name at 352, each 64 bytes wide.
    EXPECT_EQ(field(288, 64), host_name());
    EXPECT_EQ(field(352, 64), "Test OS 1");
    EXPECT_TRUE(zero(0, 288));
    EXPECT_TRUE(zero(416, pdu.size()));
}

TEST_F(vendor_block, basic_info_without_os_release)
{
    stdout_capture out;
    // Without os-release only the OS name is missing; the host name is still written.
    kiv_build_vendor_spec_params(pdu.data(), HOST_BASIC_INFO_VALID, "ens1");
    EXPECT_EQ(out.stop(), std::string(" \nGet : HOST_BASIC_INFO_VALID \n") + HEADING_DASHES +
                              "os_gethostname: Host name :: " + host_name() + " \n\n" +
                              "Unable to fetch the OS name \n");
    EXPECT_EQ(field(288, 64), host_name());
    EXPECT_TRUE(zero(352, 416));
}

TEST_F(vendor_block, adapter_and_speed_info)
{
    // The helper supplies the adapter files; the expected text below shows the values they hold.
    write_adapter_host(tree, "ID=sles\n");
    stdout_capture out;
    kiv_build_vendor_spec_params(pdu.data(), HOST_VENDOR_ADAPTER_INFO_VALID, "ens1");
    kiv_build_vendor_spec_params(pdu.data(), HOST_LINK_SPEED_INFO_VALID, "ens1");
    EXPECT_EQ(
        out.stop(),
        std::string(" \nGet : HOST_VENDOR_ADAPTER_INFO_VALID \n") + HEADING_DASHES +
            "os_get_adapter_manufacturer: Adapter_manufacturer : Mellanox Technologies Ltd.\n\n"
            "\nAdapter Model = ACME 25G NIC\n"
            "\nAdapter SN = SN0042\n\n"
            "os_get_driver_name_version :: driver name &version ::rnic_core:5.8-1.0.1\n\n"
            "os_get_driver_fw_version: Adapter firmware version : 14.32.1010\n\n"
            "os_get_bios_version:Boot BIOS version ::Unknown \n\n"
            "Port Supported speed         :Unknown \n\n"
            "Port curr speed :25 G \n\n");
    // Each adapter string has its own slot: manufacturer at 548, model at 580, serial at 644,
    // driver at 676, firmware at 708 and BIOS at 740.
    EXPECT_EQ(field(548, 32), "Mellanox Technologies Ltd.");
    EXPECT_EQ(field(580, 64), "ACME 25G NIC");
    EXPECT_EQ(field(644, 32), "SN0042");
    EXPECT_EQ(field(676, 32), "rnic_core:5.8-1.0.1");
    EXPECT_EQ(field(708, 32), "14.32.1010");
    EXPECT_EQ(field(740, 32), "Unknown");
    // The supported speed is unknown, so its 12 bytes stay zero.
    EXPECT_TRUE(zero(772, 784));  // supported speed is 0
    // The current speed is a 4-byte value at 784; for the "25 G" reading it holds the bytes shown.
    EXPECT_EQ((std::array<uint8_t, 4>{pdu[784], pdu[785], pdu[786], pdu[787]}),
              (std::array<uint8_t, 4>{0x08, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(zero(0, 548));
    EXPECT_TRUE(zero(788, pdu.size()));
}

// With an empty tree, each reader prints its own failure and the lines appear in the order the
// fields are built.
TEST_F(vendor_block, every_failure_line_in_order)
{
    stdout_capture out;
    kiv_build_vendor_spec_params(pdu.data(), HOST_VENDOR_ADAPTER_INFO_VALID, "ens1");
    kiv_build_vendor_spec_params(pdu.data(), HOST_LINK_SPEED_INFO_VALID, "ens1");
    // The paths printed are the full paths under the test sysroot.
    std::string net = tree.path("/sys/class/net/ens1");
    EXPECT_EQ(out.stop(), std::string(" \nGet : HOST_VENDOR_ADAPTER_INFO_VALID \n") +
                              HEADING_DASHES + "Cannot open fil@ " + net + "/device/vendor \n" +
                              "Failed to get adapter manufacturer info\n"
                              "Failed to get adapter model/serial no\n"
                              "Failed to get adapter driver name and version\n"
                              "os_get_driver_fw_version:Cannot open directory " +
                              net + "/device/infiniband/ \n" +
                              "Failed to get adapter fw version\n"
                              "os_get_bios_version:Boot BIOS version ::Unknown \n\n"
                              "Error open max_link_speed file \n"
                              "Failed to get supported link speed\n"
                              "Error open current_link_speed file " +
                              net + "/speed \n" + "Failed to get Current link speed\n");
    EXPECT_TRUE(zero(0, 740));
    // The BIOS field holds "Unknown" whether or not the other files exist.
    EXPECT_EQ(field(740, 32), "Unknown");
    EXPECT_TRUE(zero(772, pdu.size()));
}

TEST_F(vendor_block, other_vendor_leaves_manufacturer_empty_without_failure)
{
    write_adapter_host(tree, "ID=sles\n");
    // A vendor ID other than the one the helper writes gives neither a manufacturer string nor a
    // failure line, while the model is still filled.
    tree.write("/sys/class/net/ens1/device/vendor", "0x1077\n");
    stdout_capture out;
    kiv_build_vendor_spec_params(pdu.data(), HOST_VENDOR_ADAPTER_INFO_VALID, "ens1");
    std::string text = out.stop();
    EXPECT_EQ(text.find("manufacturer"), std::string::npos);
    EXPECT_TRUE(zero(548, 580));
    EXPECT_EQ(field(580, 64), "ACME 25G NIC");
}

TEST_F(vendor_block, unknown_selector_clears_offset_14)
{
    // Bytes 14 and 15 are set beforehand so their clearing can be seen; byte 12 is a marker that
    // must survive.
    pdu[14] = 0xAB;
    pdu[15] = 0xCD;
    pdu[12] = 0x01;
    stdout_capture out;
    // Selector 3 is unknown, yet the call still returns 0 and only prints an error.
    EXPECT_EQ(kiv_build_vendor_spec_params(pdu.data(), 3, "ens1"), 0);
    EXPECT_EQ(out.stop(), "Error: Unknown Vendor params flag : 0x3\n");
    EXPECT_EQ(pdu[12], 0x01);
    // Everything from offset 13 to the end is zero afterwards, while byte 12 is kept.
    EXPECT_TRUE(zero(13, pdu.size()));
}

}  // namespace
