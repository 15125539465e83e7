// Stand-in for macOS's <sys/proc_info.h>, for scripts/check-macos only: the short process record
// that proc_pidinfo() fills for PROC_PIDT_SHORTBSDINFO, laid out as Apple's header lays it out.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#define MAXCOMLEN 16

struct proc_bsdshortinfo {
  uint32_t pbsi_pid;          // process id
  uint32_t pbsi_ppid;         // its parent's id
  uint32_t pbsi_pgid;         // its process group's id
  uint32_t pbsi_status;       // SIDL, SRUN, SSLEEP, SSTOP or SZOMB
  char pbsi_comm[MAXCOMLEN];  // up to 16 characters of its name
  uint32_t pbsi_flags;        // 64-bit, emulated and so on
  uid_t pbsi_uid;             // its user
  gid_t pbsi_gid;             // its group
  uid_t pbsi_ruid;            // its real user
  gid_t pbsi_rgid;            // its real group
  uid_t pbsi_svuid;           // its saved user
  gid_t pbsi_svgid;           // its saved group
  uint32_t pbsi_rfu;          // reserved
};

#define PROC_PIDT_SHORTBSDINFO 13
