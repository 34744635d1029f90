/*
 * Handles message 2011 by running a privileged reboot and logging success.
 */
#include "maintenance/reboot.h"

#include "core/command_runner.h"
#include "core/mylog.h"

void message_2011_reboot(const cJSON* /*body*/) {
    if (run_command({"sudo", "reboot"}).status == 0) my_zlog_info("重启成功");
}
