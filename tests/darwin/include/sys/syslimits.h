// Darwin's <sys/syslimits.h>: the one limit the Darwin sources use, with Apple's value.
#pragma once

#define OPEN_MAX 10240
