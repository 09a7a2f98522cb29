/*
 * Turns a host identity and target parameters into the argument lists for the NVMe tool's
 * discover, connect and disconnect commands, joins such a list into a line for the log, and checks
 * port texts before they are passed on.
 */
#include "nvme/nvme_cmd.h"

#include <cstdlib>
#include <cstring>

#include "core/orla_common.h"

nvme_host nvme_host_of(const char *ip, const char *port_nqn)
{
    char id[KIV_HOST_ID_LEN];
    // The host ID is derived from the port NQN into a local buffer; the returned record holds its
    // own copy as a string.
    kiv_port_hostid(id, sizeof id, port_nqn);
    return {ip, port_nqn, id};
}

std::vector<std::string> nvme_discover_args(const nvme_host &h, const std::string &traddr,
                                            const std::string &trsvcid, const std::string &page)
{
    return {"discover", "-w", h.ip, "-t", NVME_TRANSPORT, "-a", traddr, "-s", trsvcid,
            "-q",       h.nqn, "-I", h.id, "-r", page};
}

std::vector<std::string> nvme_connect_args(const nvme_host &h, const std::string &subnqn, const std::string &traddr,
                                           const std::string &trsvcid, unsigned io_queues, int reconnect_delay,
                                           int ctrl_loss_tmo)
{
    return {"connect", "-n", subnqn, "-w", h.ip, "-t", NVME_TRANSPORT, "-a", traddr, "-s", trsvcid,
            "-q", h.nqn, "-I", h.id, "-i", std::to_string(io_queues), "-c", std::to_string(reconnect_delay),
            "-l", std::to_string(ctrl_loss_tmo)};
}

std::vector<std::string> nvme_disconnect_args(int n)
{
    return {"disconnect", "-d", "nvme" + std::to_string(n)};
}

std::string nvme_args_text(const std::vector<std::string> &args)
{
    std::string text = "nvme";
    for (const auto &a : args)
        text += " " + a;
    return text;
}

int nvme_trsvcid_plausible(const char *trsvcid)
{
    size_t len = trsvcid ? strnlen(trsvcid, 6) : 0;
    // strnlen stops after six characters, which is enough to reject any longer text; a leading
    // zero rejects both "0" and "04420", so atoi only sees one to five digits, and "65536" fails
    // the last test.
    if (len == 0 || len > 5 || trsvcid[0] == '0' || strspn(trsvcid, "0123456789") != len)
        return 0;
    return atoi(trsvcid) <= 65535;
}

std::string nvme_port_text(unsigned port)
{
    if (port == 0)
        return NVME_DEFAULT_TRSVCID;
    return port <= 65535 ? std::to_string(port) : std::string();
}
