#include <gtest/gtest.h>

#include "core/orla_common.h"

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Diagnostics of the units under test go to standard error, not to the
    // machine's system log.
    set_daemon_mode(0);
    return RUN_ALL_TESTS();
}
