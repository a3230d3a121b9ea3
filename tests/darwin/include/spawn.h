// Darwin's <spawn.h> is POSIX's with Apple's extensions; this adds the one the Darwin sources use.
#pragma once
#include_next <spawn.h>

#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
