#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>

#include "common/durable_file.hpp"
#include "common/error.hpp"

// The few process calls that differ between the host platforms; each platform has its own
// implementation file, chosen by the build.
namespace tarnel::common::platform {

struct Pipe {
  File read_end;
  File write_end;
};

// A pipe whose ends are not inherited by programs we start.
Result<Pipe> open_pipe();

// A descriptor that becomes readable once our child `pid` has exited (it is not reaped).
Result<File> open_exit_watch(pid_t pid);

// Makes the program started with `actions` inherit no descriptor beyond its standard three
// (sockets and pipes we open are not all marked close-on-exec); returns the spawn flags that
// this needs beside the caller's own.
short close_other_descriptors(posix_spawn_file_actions_t& actions);

// Makes the program started with `actions` begin in `directory`.
void start_in_directory(posix_spawn_file_actions_t& actions,
                        const std::filesystem::path& directory);

}  // namespace tarnel::common::platform
