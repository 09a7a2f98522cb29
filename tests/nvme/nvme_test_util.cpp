#include "tests/nvme/nvme_test_util.h"

#include <dirent.h>

#include <algorithm>
#include <thread>

namespace nvmetest {

// nvme_scratch sets this to its own tool and clears it on destruction; fake_run dereferences it on
// every call.
fake_tool *fake = nullptr;

void add_ctrl(const std::string &ctl, int n, const std::string &subnqn, const std::string &traddr,
              const std::string &host, const std::string &trsvcid, const std::string &transport,
              const std::string &hostnqn)
{
    std::string d = ctl + "/nvme" + std::to_string(n);
    // fake_run creates the directory first to claim the number, so a failure here is ignored.
    mkdir(d.c_str(), 0755);
    write_file(d + "/address", "traddr=" + traddr + ",trsvcid=" + trsvcid + ",host_traddr=" + host + "\n");
    write_file(d + "/subsysnqn", subnqn + "\n");
    write_file(d + "/transport", transport + "\n");
    if (!hostnqn.empty())
        write_file(d + "/hostnqn", hostnqn + "\n");
    write_file(d + "/state", "live\n");
}

std::vector<std::string> ctrl_lines(const std::string &ctl)
{
    std::vector<std::pair<int, std::string>> found;
    for (const auto &e : std::filesystem::directory_iterator(ctl)) {
        std::string name = e.path().filename();
        nvme_ctrl c;
        // Entries whose address file does not parse are left out.
        if (nvme_parse_ctrl_address(read_file(e.path() / "address").c_str(), &c) != 0)
            continue;
        std::string nqn = read_file(e.path() / "subsysnqn");
        nqn = nqn.substr(0, nqn.find('\n'));
        // The number after "nvme" is the sort key, so nvme2 comes before nvme10 whatever order the
        // directory listing gives.
        found.emplace_back(std::stoi(name.substr(4)), nqn + " " + c.traddr + " " + c.host_traddr);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto &f : found)
        out.push_back(f.second);
    return out;
}

namespace {
std::string opt(const std::vector<std::string> &a, const char *flag)
{
    // Returns the word after the first occurrence of flag, or an empty string if the flag is
    // absent or last.
    for (size_t i = 0; i + 1 < a.size(); ++i)
        if (a[i] == flag)
            return a[i + 1];
    return {};
}
}  // namespace

int fake_run(const char *const *argv, int)
{
    std::vector<std::string> a;
    for (size_t i = 1; argv[i]; ++i)
        a.emplace_back(argv[i]);
    int delay = 0;
    {
        std::lock_guard<std::mutex> g(fake->m);
        fake->calls.push_back(a);
        delay = fake->delay_us;
    }
    // Sleeps without the lock, so concurrent discoveries and connects overlap.
    if (delay && (a[0] == "discover" || a[0] == "connect"))
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
    {
        std::lock_guard<std::mutex> g(fake->m);
        if (a[0] == "discover") {
            // A page set for this host address (-w) takes precedence over the shared page. An
            // empty page writes no file, but the status is still returned.
            auto own = fake->page_for.find(opt(a, "-w"));
            const std::string &page = own != fake->page_for.end() ? own->second : fake->page;
            if (!page.empty())
                write_file(opt(a, "-r"), page);
            return fake->discover_status;
        }
        if (a[0] == "disconnect") {
            std::string d = fake->ctl + "/" + opt(a, "-d");
            std::filesystem::remove_all(d);
        }
    }
    if (a[0] == "disconnect") {
        // Runs without the lock held, so the callback may call take() or of().
        if (fake->after_disconnect)
            fake->after_disconnect();
        return 0;
    }
    if (a[0] != "connect")
        return 1;
    // The controller appears at the end of the connect.
    std::lock_guard<std::mutex> g(fake->m);
    if (fake->connect_status != 0)
        return fake->connect_status;
    // mkdir under the lock claims the lowest free number. With nvme1 present and nvme0 removed,
    // the next connect gets nvme0.
    for (int n = 0;; ++n) {
        std::string d = fake->ctl + "/nvme" + std::to_string(n);
        if (mkdir(d.c_str(), 0755) == 0) {
            add_ctrl(fake->ctl, n, opt(a, "-n"), opt(a, "-a"), opt(a, "-w"), opt(a, "-s"), opt(a, "-t"), opt(a, "-q"));
            return 0;
        }
    }
}

}  // namespace nvmetest
