// Darwin's <spawn.h> is POSIX's with Apple's extensions; this adds the two the Darwin sources use.
#pragma once
#include_next <spawn.h>

#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000

extern "C" int posix_spawn_file_actions_addinherit_np(posix_spawn_file_actions_t* file_actions,
                                                      int filedes);
