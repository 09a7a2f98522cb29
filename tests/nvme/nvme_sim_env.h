// Points the NVMe layer at the stand-in tool kiv-nvme-sim for as long as
// it lives: the tool reads `conf`, writes one JSON line of arguments per
// run to `log` and keeps its controllers in the scratch tree, where the
// layer looks for them. The test binary defines KIV_NVME_SIM_BIN.
#pragma once

#include <cstdlib>
#include <string>

#include "tests/nvme/nvme_test_util.h"

namespace nvmetest {

class sim_env {
public:
    sim_env(const nvme_scratch &s, const std::string &conf, const std::string &log)
    {
        setenv("KIV_NVME_SIM_CONFIG", conf.c_str(), 1);
        setenv("KIV_NVME_SIM_LOG", log.c_str(), 1);
        setenv("KIV_NVME_SIM_SYSFS", s.ctl.c_str(), 1);
        // The host's own hostnqn and hostid files are not the test's.
        setenv("KIV_NVME_SIM_ETC", (s.dir / "etc").c_str(), 1);
        nvme_cfg.tool = KIV_NVME_SIM_BIN;
        nvme_cfg.run = nvme_run_tool;
    }
    ~sim_env()
    {
        nvme_connect_threads_wait();
        unsetenv("KIV_NVME_SIM_CONFIG");
        unsetenv("KIV_NVME_SIM_LOG");
        unsetenv("KIV_NVME_SIM_SYSFS");
        unsetenv("KIV_NVME_SIM_ETC");
    }
    sim_env(const sim_env &) = delete;
    sim_env &operator=(const sim_env &) = delete;
};

}  // namespace nvmetest
