// What a worker process may still do once it has confined itself, before it
// reads its first photo.
#pragma once

#include <cstdint>
#include <string>

enum class Confinement {
  kNone,    // --no-sandbox: a process of its own, nothing more
  kFiles,   // faceprobe-batch: the caller's own files, but no program, socket or other process
  kStrict,  // faceprobe-serve: its channel only; no file is opened, no socket, no program
};

// Confines the calling process, which must have one thread: the channel
// moves to descriptor 3 and every descriptor above it is closed (standard
// error stays: the service's log), every capability is dropped (a worker
// started as root), new privileges are refused for good, the address space
// is held to `address_space` bytes beyond what it has now (0: no limit), and
// a system-call filter is loaded: an allow-list (the policy in
// confinement.cpp) under which any other call kills the process with SIGSYS.
// Signals go to the calling process only (its pid now: call it in the
// worker), priorities only down, memory is never made executable. kFiles
// adds the calls that open, read and write files. `channel` is updated to
// its new descriptor; false with `error` when a step failed.
bool confine_worker(int& channel, Confinement confinement, int64_t address_space,
                    std::string& error);
