// The one place where each component's commands join the table.
#include "lib/startup.h"

namespace ob {

void register_all_commands(CommandTable& table) { (void)table; }

}  // namespace ob
