// Stand-in for macOS's <sys/sysctl.h>, for scripts/check-macos only (glibc has no such header
// any more): sysctl() and, of the process table it reads, what this project reads, declared as
// Apple's headers do.
#pragma once

#include <stddef.h>
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CTL_KERN 1
#define KERN_PROC 14
#define KERN_PROC_PID 1

// struct extern_proc: a process as the kernel's table shows it; here only its start time, which
// Apple's header keeps in a union and names through a macro.
struct extern_proc {
  union {
    struct {
      struct proc* __p_forw;
      struct proc* __p_back;
    } p_st1;
    struct timeval __p_starttime;
  } p_un;
#define p_starttime p_un.__p_starttime
  pid_t p_pid;
};

struct eproc {
  pid_t e_ppid;
  pid_t e_pgid;
};

struct kinfo_proc {
  struct extern_proc kp_proc;
  struct eproc kp_eproc;
};

// int sysctl(int *name, u_int namelen, void *oldp, size_t *oldlenp, void *newp, size_t newlen):
// reads (and may set) the kernel state that `name` names; 0 or -1 with errno.
int sysctl(int* name, u_int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

#ifdef __cplusplus
}
#endif
