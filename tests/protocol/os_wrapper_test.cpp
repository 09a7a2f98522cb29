/*
 * Tests the host inventory readers against a fixture file tree instead of the real host. Each test
 * points os_set_sysroot at a fresh fixture_tree in SetUp and resets it in TearDown. In between it
 * writes files that imitate /etc/os-release and /sys entries, calls a reader into a
 * vendor_info_record, and checks both the stored field and the captured stdout, since the readers
 * print what they find. The cases cover os-release parsing, link speed flags, PCI vendor names,
 * VPD model and serial, driver and firmware lookup through the RDMA class, and the RDMA interface
 * list.
 */
#include "protocol/os_wrapper.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/protocol/protocol_test_util.h"

namespace
{

class inventory : public ::testing::Test
{
  protected:
    void SetUp() override { os_set_sysroot(tree.root().c_str()); }
    void TearDown() override { os_set_sysroot(nullptr); }
    fixture_tree tree;
    // Shared by every case in a test. Tests reset it before each case so fields do not carry over.
    vendor_info_record rec{};
};

struct os_release_case {
    const char *what;
    const char *content;
    const char *os_name;
    const char *os_id;
};

TEST_F(inventory, os_release_name_and_id)
{
    // The 63rd character of an overlong line starts "ID=": still the same
    // line, so it must not pass for the id.
    std::string overlong = "COMMENT=" + std::string(55, 'x') + "ID=\"bogus\"\nID=fedora\n";
    // Inner quotes in PRETTY_NAME survive and only the outer pair is stripped. ID_LIKE is not
    // taken for ID. Unquoted and single-quoted values read the same. An empty file still returns 0
    // with both fields empty.
    const os_release_case cases[] = {
        {"quotes inside the name",
         "NAME=\"Acme\"\nPRETTY_NAME=\"Acme \"Server\" 9\"\nID=\"sles\"\n", "Acme \"Server\" 9",
         "sles"},
        {"ID_LIKE before ID", "ID_LIKE=\"rhel fedora\"\nID=\"centos\"\nPRETTY_NAME=\"CentOS\"\n",
         "CentOS", "centos"},
        {"no PRETTY_NAME, unquoted id", "NAME=Debian\nID=debian\n", "", "debian"},
        {"single-quoted value", "PRETTY_NAME='Alpine 3'\nID='alpine'\n", "Alpine 3", "alpine"},
        {"overlong line", overlong.c_str(), "", "fedora"},
        {"empty file", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tree.write("/etc/os-release", c.content);
        rec = {};
        stdout_capture out;
        EXPECT_EQ(os_getosname(&rec), 0);
        EXPECT_EQ(get_os_id(&rec), 0);
        EXPECT_STREQ(rec.os_name, c.os_name);
        EXPECT_STREQ(rec.os_id, c.os_id);
        // Both readers print. The name line is followed by a blank line, and the ID comes right
        // after "OS ID ::" with no space.
        EXPECT_EQ(out.stop(),
                  std::string("OS Name :: ") + c.os_name + "\n\nOS ID ::" + c.os_id + "\n");
    }
}

TEST_F(inventory, os_release_missing_and_overlong_name)
{
    stdout_capture out;
    // Without os-release, both readers return -1 and print nothing.
    EXPECT_EQ(os_getosname(&rec), -1);
    EXPECT_EQ(get_os_id(&rec), -1);
    EXPECT_EQ(out.stop(), "");
    EXPECT_STREQ(rec.os_name, "");

    // A name longer than its field is cut to 63 characters, terminated.
    tree.write("/etc/os-release", "PRETTY_NAME=\"" + std::string(100, 'n') + "\"\n");
    stdout_capture out2;
    EXPECT_EQ(os_getosname(&rec), 0);
    out2.stop();
    EXPECT_EQ(std::string(rec.os_name), std::string(63, 'n'));
}

TEST_F(inventory, current_link_speed_flags)
{
    // Speeds are read in Mb/s. Mapped values give a flag and others give 0. The printed figure is
    // the value divided by 1000 in integers, so 2500 prints as 2 G, and -1 read as 4294967295
    // prints as 4294967 G.
    struct {
        const char *file;
        uint32_t flag;
        const char *shown;
    } cases[] = {
        {"25000\n", 0x08000000, "25 G"},
        {"100000\n", 0x10000000, "100 G"},
        {"1000\n", 0x80000000, "1 G"},
        {"400000\n", 0x02000000, "400 G"},
        {"2500\n", 0, "2 G"},
        {"-1\n", 0, "4294967 G"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        tree.write("/sys/class/net/eth9/speed", c.file);
        rec = {};
        // Presetting 0xDEAD proves the field is overwritten with 0 for unmapped speeds.
        rec.current_link_speed = 0xDEAD;
        stdout_capture out;
        EXPECT_EQ(os_get_current_link_speed(&rec, "eth9"), 0);
        EXPECT_EQ(rec.current_link_speed, c.flag);
        EXPECT_EQ(out.stop(), std::string("Port curr speed :") + c.shown + " \n\n");
    }
    tree.write("/sys/class/net/eth9/speed", "");
    // An empty speed file is an error.
    EXPECT_EQ(os_get_current_link_speed(&rec, "eth9"), -1);
}

TEST_F(inventory, link_speed_failures_and_bad_names)
{
    tree.write("/sys/class/net/eth9/speed", "10000\n");
    rec.supported_link_speed = 7;
    {
        stdout_capture out;
        // The supported speed does not come from the speed file: 10000 there still gives Unknown
        // and 0, overwriting the preset 7.
        EXPECT_EQ(os_get_supported_link_speed(&rec, "eth9"), 0);
        EXPECT_EQ(out.stop(), "Port Supported speed         :Unknown \n\n");
        EXPECT_EQ(rec.supported_link_speed, 0u);
    }
    {
        stdout_capture out;
        // An interface without files makes both calls return -1. Only the current-speed message
        // names the path.
        EXPECT_EQ(os_get_supported_link_speed(&rec, "eth8"), -1);
        EXPECT_EQ(os_get_current_link_speed(&rec, "eth8"), -1);
        EXPECT_EQ(out.stop(),
                  "Error open max_link_speed file \nError open current_link_speed file " +
                      tree.path("/sys/class/net/eth8/speed") + " \n");
    }
    // Names that could lead a path elsewhere are refused before any open.
    tree.write("/sys/class/speed", "10000\n");
    for (const char *bad :
         {static_cast<const char *>(nullptr), "", "..", "a/b", "0123456789abcdef"}) {
        EXPECT_EQ(os_get_current_link_speed(&rec, bad), -1);
        EXPECT_EQ(os_get_supported_link_speed(&rec, bad), -1);
        EXPECT_EQ(os_get_adapter_manufacturer(&rec, bad), -1);
    }
}

TEST_F(inventory, manufacturer_by_pci_vendor)
{
    // 0x15b3 maps to a manufacturer name and 0x8086 does not. The unmapped vendor still returns 0
    // with an empty name, while a missing vendor file returns -1.
    tree.write("/sys/class/net/ens1/device/vendor", "0x15b3\n");
    tree.write("/sys/class/net/ens2/device/vendor", "0x8086\n");
    stdout_capture out;
    EXPECT_EQ(os_get_adapter_manufacturer(&rec, "ens1"), 0);
    EXPECT_STREQ(rec.adapter_manufacturer, "Mellanox Technologies Ltd.");
    vendor_info_record other{};
    EXPECT_EQ(os_get_adapter_manufacturer(&other, "ens2"), 0);
    EXPECT_STREQ(other.adapter_manufacturer, "");
    EXPECT_EQ(os_get_adapter_manufacturer(&other, "ens3"), -1);
    EXPECT_EQ(out.stop(),
              "os_get_adapter_manufacturer: Adapter_manufacturer : Mellanox Technologies Ltd.\n\n"
              "Cannot open fil@ " +
                  tree.path("/sys/class/net/ens3/device/vendor") + " \n");
}

TEST_F(inventory, vpd_model_and_serial)
{
    using kws = std::vector<std::pair<std::string, std::string>>;
    // vpd_bytes builds a VPD image from an identifier string and a list of keyword records.
    std::vector<uint8_t> with_sn =
        vpd_bytes("ACME NIC", {{"PN", "P-1"}, {"EC", "A2"}, {"SN", "SN77"}});
    std::vector<uint8_t> rv_first =
        vpd_bytes("ACME NIC", kws{{"PN", "P-1"}, {"RV", "x"}, {"SN", "SN77"}});
    std::vector<uint8_t> cut_serial = with_sn;
    cut_serial.resize(cut_serial.size() - 2);  // SN says 4 bytes, 2 are left
    std::vector<uint8_t> cut_keywords = vpd_bytes("ACME NIC", {});
    std::vector<uint8_t> long_model = vpd_bytes(std::string(100, 'M'), {{"SN", "S1"}});
    // Reading stops at an RV keyword, so an SN after it is not found and no error is printed. A
    // keyword whose length runs past the data, or an empty keyword section, prints the error but
    // keeps the model. The model is printed up to 80 characters but stored cut to 63.
    struct {
        const char *what;
        std::vector<uint8_t> vpd;
        std::string model, serial, printed;
    } cases[] = {
        {"SN present", with_sn, "ACME NIC", "SN77",
         "\nAdapter Model = ACME NIC\n\nAdapter SN = SN77\n\n"},
        {"RV before SN", rv_first, "ACME NIC", "", "\nAdapter Model = ACME NIC\n"},
        {"serial cut by the end", cut_serial, "ACME NIC", "",
         "\nAdapter Model = ACME NIC\nunable to read VPD parameters\n"},
        {"no keywords", cut_keywords, "ACME NIC", "",
         "\nAdapter Model = ACME NIC\nunable to read VPD parameters\n"},
        {"model longer than 80", long_model, std::string(63, 'M'), "S1",
         "\nAdapter Model = " + std::string(80, 'M') + "\n\nAdapter SN = S1\n\n"},
        {"header only", {0x82}, "", "", "unable to read VPD parameters\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tree.write("/sys/class/net/ens1/device/vpd", c.vpd);
        rec = {};
        stdout_capture out;
        // Every case returns 0, including those that print the error. Only a missing VPD file, as
        // for ens2 below, gives -1.
        EXPECT_EQ(os_get_adapter_model_and_serial_no(&rec, "ens1"), 0);
        EXPECT_EQ(out.stop(), c.printed);
        EXPECT_EQ(std::string(rec.adapter_model), c.model);
        EXPECT_EQ(std::string(rec.adapter_serial), c.serial);
    }
    EXPECT_EQ(os_get_adapter_model_and_serial_no(&rec, "ens2"), -1);
}

TEST_F(inventory, driver_and_firmware)
{
    // After write_adapter_host, the readers find the driver name and version and the firmware
    // version shown below.
    write_adapter_host(tree, "ID=sles\n");
    stdout_capture out;
    EXPECT_EQ(os_get_driver_name_version(&rec), 0);
    EXPECT_EQ(os_get_driver_fw_version(&rec, "ens1"), 0);
    EXPECT_EQ(out.stop(),
              "os_get_driver_name_version :: driver name &version ::rnic_core:5.8-1.0.1\n\n"
              "os_get_driver_fw_version: Adapter firmware version : 14.32.1010\n\n");
    EXPECT_STREQ(rec.driver_name_version, "rnic_core:5.8-1.0.1");
    EXPECT_STREQ(rec.firmware_version, "14.32.1010");

    // A driver bound through the mediated-device bus.
    fs::remove_all(tree.path("/sys/class/infiniband/rdma0/device/driver/module/drivers"));
    tree.mkdir("/sys/class/infiniband/rdma0/device/driver/module/drivers/mdev:rnic_core");
    rec = {};
    EXPECT_EQ(os_get_driver_name_version(&rec), 0);
    EXPECT_STREQ(rec.driver_name_version, "rnic_core:5.8-1.0.1");
}

TEST_F(inventory, driver_and_firmware_failures)
{
    {
        stdout_capture out;
        // Each missing piece fails in turn: no RDMA class directory, then no device under it, then
        // an entry prefixed neither pci: nor mdev:, and last a pci: entry whose module has no
        // version file.
        EXPECT_EQ(os_get_driver_name_version(&rec), -1);  // no RDMA class
        EXPECT_EQ(os_get_driver_fw_version(&rec, "ens1"), -1);
        EXPECT_EQ(out.stop(), "os_get_driver_fw_version:Cannot open directory " +
                                  tree.path("/sys/class/net/ens1/device/infiniband/") + " \n");
    }
    tree.mkdir("/sys/class/infiniband");
    EXPECT_EQ(os_get_driver_name_version(&rec), -1);  // no device
    tree.mkdir("/sys/class/infiniband/rdma0/device/driver/module/drivers/usb:thing");
    {
        stdout_capture out;
        EXPECT_EQ(os_get_driver_name_version(&rec), -1);
        EXPECT_EQ(out.stop(), "Unable to read pci/mdev device \n");
    }
    fs::remove_all(tree.path("/sys/class/infiniband/rdma0/device/driver/module/drivers/usb:thing"));
    tree.mkdir("/sys/class/infiniband/rdma0/device/driver/module/drivers/pci:gone");
    EXPECT_EQ(os_get_driver_name_version(&rec), -1);  // no module version file

    // With the device's RDMA directory present but no fw_ver file, the firmware reader fails and
    // leaves the field empty.
    tree.mkdir("/sys/class/net/ens1/device/infiniband/rdma0");
    stdout_capture out;
    EXPECT_EQ(os_get_driver_fw_version(&rec, "ens1"), -1);
    EXPECT_EQ(out.stop(), "Cannot open fil@ " +
                              tree.path("/sys/class/net/ens1/device/infiniband/rdma0/fw_ver") +
                              " \n");
    EXPECT_STREQ(rec.firmware_version, "");
}

TEST_F(inventory, bios_and_host_name)
{
    char expect[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(expect, sizeof expect - 1), 0);
    stdout_capture out;
    // Under the fixture the BIOS version reads as Unknown and the call still returns 0. The host
    // name is gethostname's, cut to 63 characters.
    EXPECT_EQ(os_get_bios_version(&rec), 0);
    EXPECT_EQ(os_gethostname(&rec), 0);
    EXPECT_EQ(out.stop(), std::string("os_get_bios_version:Boot BIOS version ::Unknown \n\n") +
                              "os_gethostname: Host name :: " + std::string(expect).substr(0, 63) +
                              " \n\n");
    EXPECT_STREQ(rec.bios_version, "Unknown");
}

// Directory order is the file system's: read it the same way to know what
// the list must hold.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened yields an empty list.
    while (dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    return names;
}

// Slots are fixed OS_IFLIST_SLOT_LEN-byte cells laid end to end. Empty slots are skipped, and
// strnlen copes with a name that fills its slot without a NUL.
std::vector<std::string> slot_names(const char *slots, int max)
{
    std::vector<std::string> names;
    for (int i = 0; i < max; ++i) {
        const char *s = slots + i * OS_IFLIST_SLOT_LEN;
        if (*s)
            names.emplace_back(s, strnlen(s, OS_IFLIST_SLOT_LEN));
    }
    return names;
}

TEST_F(inventory, rdma_interface_list)
{
    tree.mkdir("/sys/class/infiniband/rdma0/device/net/ens1");
    tree.mkdir("/sys/class/infiniband/rdma1/device/net/ens2");
    std::vector<std::string> expect;
    // Each device's net directory holds one interface. The list follows the readdir order of the
    // class directory, so the expectation maps each device to its interface in that order.
    for (const auto &dev : entries(tree.path("/sys/class/infiniband")))
        expect.push_back(dev == "rdma0" ? "ens1" : "ens2");

    EXPECT_EQ(os_get_nvme_interface_count(), 2);
    char slots[4][OS_IFLIST_SLOT_LEN] = {};
    EXPECT_EQ(os_get_nvme_interface_list(2, &slots[0][0]), 0);
    EXPECT_EQ(slot_names(&slots[0][0], 4), expect);

    char one[2][OS_IFLIST_SLOT_LEN] = {};
    // The count argument caps how many slots are written. With 1, only the first device's
    // interface is filled.
    EXPECT_EQ(os_get_nvme_interface_list(1, &one[0][0]), 0);
    EXPECT_EQ(slot_names(&one[0][0], 2), std::vector<std::string>{expect[0]});
}

TEST_F(inventory, rdma_interface_list_leaves_out_long_names)
{
    // 15 characters are legal for an interface but cannot fit a slot; a
    // cut name would name another (or no) interface.
    tree.mkdir("/sys/class/infiniband/rdma0/device/net/enp65s0f0np0");
    tree.mkdir("/sys/class/infiniband/rdma1/device/net/ens123456");  // 9: fits
    char slots[3][OS_IFLIST_SLOT_LEN];
    memset(slots, 0, sizeof slots);
    EXPECT_EQ(os_get_nvme_interface_list(3, &slots[0][0]), 0);
    EXPECT_EQ(slot_names(&slots[0][0], 3), std::vector<std::string>{"ens123456"});
    // Slot 1 staying zero shows the name that does not fit left no cut entry behind.
    EXPECT_EQ(slots[1][0], 0);
}

TEST_F(inventory, rdma_list_failures)
{
    char slots[2][OS_IFLIST_SLOT_LEN] = {};
    {
        stdout_capture out;
        // With no infiniband directory, the count is 0 and the list returns -1, and each prints
        // the same message.
        EXPECT_EQ(os_get_nvme_interface_count(), 0);
        EXPECT_EQ(os_get_nvme_interface_list(2, &slots[0][0]), -1);
        std::string line =
            "1. Cannot open directory @ " + tree.path("/sys/class/infiniband") + "\n";
        EXPECT_EQ(out.stop(), line + line);
    }
    tree.mkdir("/sys/class/infiniband");
    // An empty class directory is an error too. A device lacking a net directory prints the path
    // that was tried.
    EXPECT_EQ(os_get_nvme_interface_list(2, &slots[0][0]), -1);  // no device
    tree.mkdir("/sys/class/infiniband/rdma0/device");
    stdout_capture out;
    EXPECT_EQ(os_get_nvme_interface_list(2, &slots[0][0]), -1);
    EXPECT_EQ(out.stop(), "2.Cannot open directory @ :" +
                              tree.path("/sys/class/infiniband/rdma0/device/net/") + "\n");
}

}  // namespace
