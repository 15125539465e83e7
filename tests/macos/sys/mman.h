// Stand-in for macOS's <sys/mman.h>, for scripts/check-macos only: glibc's header minus the
// Linux-only names (using one is an error, as on a Mac).
#pragma once

#include_next <sys/mman.h>

#pragma GCC poison MAP_HUGETLB MAP_POPULATE MADV_HUGEPAGE MADV_DONTDUMP mremap memfd_create
