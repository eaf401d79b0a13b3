#pragma once

// Thin helpers over the process, user and system interfaces of Linux: who
// and where we are, who the caller behind a request is, and a few process
// settings.  All may be called from any thread; none throws.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <vector>

namespace velmora {

int32_t GetPid();
// getpid() on the calling thread's first call, the remembered value later
// (one cache per thread).
int32_t GetCachedPid();
// The kernel id of the calling thread (gettid).
int64_t GetThreadId();
// tkill(thread_id, signal); the raw system call result (-1 with errno).
int64_t SendSignalToThread(int32_t thread_id, int32_t signal);

bool IsRoot();
// The login name of the effective uid; empty when the user database has none.
std::string GetEffectiveUserName();
// $HOME when set, else the real uid's home directory from the user
// database, else empty.
std::string GetHomeDirectory();
// The file-creation mask.  Briefly sets the mask to 0: do not call while
// another thread creates files.
uint32_t GetUmask();
// True when "INVOCATION_ID" is set (to anything): we run as a systemd unit.
bool IsRunningUnderSystemd();
bool IsTerminal(FILE* stream);

// The first word of another process's command line (at most 128 bytes, cut
// at the first NUL or blank); empty on any failure.
std::string GetProcessCmdline(int32_t pid);
// GetProcessCmdline without its directory part.
std::string GetProcessName(int32_t pid);

// uname's system name, node name, release, version and machine, joined by
// blanks.
std::string GetUnameDescription();
// The leading numbers of the kernel release ("5.15.0-91-generic" gives
// 5, 15, 0); empty when uname fails.
std::vector<int32_t> GetKernelVersion();

// Lets the calling thread run on every online CPU (result not checked).
void ResetCpuAffinity();
// The CPU on which the socket's packets are processed; -1 on failure.
int32_t GetIncomingCpu(int socket);

// Writes /proc/self/oom_score_adj; the error text on failure.  Values
// outside -1000..1000 are refused without writing.
std::expected<void, std::string> SetOomScoreAdj(int32_t value);

namespace internal {
// The leading numeric components of a kernel release text, as
// GetKernelVersion reads them.
std::vector<int32_t> ParseKernelRelease(const std::string& release);
}  // namespace internal

}  // namespace velmora
