// Shared helpers of the protocol tests: a throw-away fixture tree below the
// test's working directory and a capture of standard output.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

class fixture_tree
{
  public:
    fixture_tree()
    {
        std::string tmpl = (fs::current_path() / "fixture-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            abort();
        root_ = buf.data();
    }
    ~fixture_tree()
    {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fixture_tree(const fixture_tree &) = delete;
    fixture_tree &operator=(const fixture_tree &) = delete;

    const std::string &root() const { return root_; }
    std::string path(const std::string &rel) const { return root_ + rel; }

    void write(const std::string &rel, const std::string &content) const
    {
        fs::path p = root_ + rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    void write(const std::string &rel, const std::vector<uint8_t> &bytes) const
    {
        write(rel, std::string(bytes.begin(), bytes.end()));
    }
    void mkdir(const std::string &rel) const { fs::create_directories(root_ + rel); }

  private:
    std::string root_;
};

// Collects what is written to standard output (fd 1) between start and
// stop, through an anonymous memory file.
class stdout_capture
{
  public:
    stdout_capture()
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        mem_ = memfd_create("stdout-capture", 0);
        dup2(mem_, STDOUT_FILENO);
    }
    ~stdout_capture() { stop(); }
    std::string stop()
    {
        if (saved_ >= 0) {
            fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
            off_t size = lseek(mem_, 0, SEEK_END);
            text_.resize(static_cast<size_t>(size));
            if (size > 0 && pread(mem_, text_.data(), text_.size(), 0) != size)
                text_.clear();
            close(mem_);
        }
        return text_;
    }

  private:
    int saved_ = -1;
    int mem_ = -1;
    std::string text_;
};

// PCI VPD: the identifier string (model), then a read-only resource whose
// keywords are listed as given.
inline std::vector<uint8_t> vpd_bytes(const std::string &model,
                                      const std::vector<std::pair<std::string, std::string>> &kws)
{
    std::vector<uint8_t> v = {0x82, static_cast<uint8_t>(model.size() & 0xFF),
                              static_cast<uint8_t>(model.size() >> 8)};
    v.insert(v.end(), model.begin(), model.end());
    v.insert(v.end(), {0x90, 0x40, 0x00});
    for (const auto &[kw, value] : kws) {
        v.insert(v.end(), kw.begin(), kw.end());
        v.push_back(static_cast<uint8_t>(value.size()));
        v.insert(v.end(), value.begin(), value.end());
    }
    return v;
}

// A host with one RDMA device "rdma0" whose interface is "ens1": link at
// 25 Gb/s, the one named PCI vendor, a VPD with model and serial number.
inline void write_adapter_host(const fixture_tree &t, const std::string &os_release)
{
    t.write("/etc/os-release", os_release);
    t.write("/sys/class/net/ens1/speed", "25000\n");
    t.write("/sys/class/net/ens1/device/vendor", "0x15b3\n");
    t.write("/sys/class/net/ens1/device/vpd",
            vpd_bytes("ACME 25G NIC", {{"PN", "AB-123"}, {"SN", "SN0042"}, {"RV", "\x01"}}));
    t.write("/sys/class/net/ens1/device/infiniband/rdma0/fw_ver", "14.32.1010\n");
    t.mkdir("/sys/class/infiniband/rdma0/device/net/ens1");
    t.mkdir("/sys/class/infiniband/rdma0/device/driver/module/drivers/pci:rnic_core");
    t.write("/sys/module/rnic_core/version", "5.8-1.0.1\n");
}

// A byte image: all zero but for the fields placed.
struct image {
    explicit image(size_t n) : b(n, 0) {}
    image &bytes(size_t off, const std::vector<uint8_t> &v)
    {
        std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(off));
        return *this;
    }
    image &u8(size_t off, uint8_t v) { return bytes(off, {v}); }
    image &u16(size_t off, uint16_t v)
    {
        return bytes(off, {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    }
    image &u32(size_t off, uint32_t v)
    {
        return bytes(off, {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                           static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    }
    image &text(size_t off, const std::string &s) { return bytes(off, {s.begin(), s.end()}); }
    // Version 2, flags 8C 00, sequence 0.
    image &header(uint16_t function_id, uint16_t transaction_id)
    {
        return u16(0, 2)
            .u16(2, function_id)
            .u16(4, static_cast<uint16_t>(b.size() - 12))
            .bytes(6, {0x8C, 0x00})
            .u16(8, transaction_id)
            .u16(10, 0);
    }
    std::vector<uint8_t> b;
};
