// The extended-attribute command channel of the stand-in filesystem: the
// `trusted.zb.` names the agent uses as commands, plain attributes kept per
// entry, the test hooks under `trusted.zb.test.`, and the ordered log of the
// calls received. Any FUSE thread may call.
#pragma once

#include <string>
#include <vector>

#include "cachefile.h"
#include "tree.h"

namespace zbfs {

// `log_path` null or empty: no command log.
int commands_setup(tree* t, const cachefile_ops_t* cache, const char* cachedir,
                   const char* log_path);

// 0 with the value to answer, or -errno.
int command_getxattr(const char* path, const char* name, std::string* value);
int command_setxattr(const char* path, const char* name, const std::string& value);
int command_removexattr(const char* path, const char* name);
int command_listxattr(const char* path, std::vector<std::string>* names);

}  // namespace zbfs
