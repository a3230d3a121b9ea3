// Darwin's <fcntl.h> is POSIX's with Apple's extensions; this adds the one the Darwin sources use.
#pragma once
#include_next <fcntl.h>

#define F_FULLFSYNC 51
