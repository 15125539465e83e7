// Stand-in for macOS's <sys/acl.h>, for scripts/check-macos only: the types, constants and calls
// of the extended ACLs that this code uses, as Apple's header and acl(3) document them (glibc has
// no such header; libacl's has other types and no extended ACLs).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _acl* acl_t;
typedef struct _acl_entry* acl_entry_t;
typedef struct _acl_permset* acl_permset_t;
typedef struct _acl_flagset* acl_flagset_t;

typedef enum { ACL_UNDEFINED_TAG = 0, ACL_EXTENDED_ALLOW = 1, ACL_EXTENDED_DENY = 2 } acl_tag_t;

typedef enum {
  ACL_TYPE_EXTENDED = 0x00000100,
  ACL_TYPE_ACCESS = 0x00000000,
  ACL_TYPE_DEFAULT = 0x00000001,
  ACL_TYPE_AFS = 0x00000002,
  ACL_TYPE_CODA = 0x00000003,
  ACL_TYPE_NTFS = 0x00000004,
  ACL_TYPE_NWFS = 0x00000005
} acl_type_t;

typedef enum {
  ACL_READ_DATA = (1 << 1),
  ACL_LIST_DIRECTORY = (1 << 1),
  ACL_WRITE_DATA = (1 << 2),
  ACL_ADD_FILE = (1 << 2),
  ACL_EXECUTE = (1 << 3),
  ACL_SEARCH = (1 << 3),
  ACL_DELETE = (1 << 4),
  ACL_APPEND_DATA = (1 << 5),
  ACL_ADD_SUBDIRECTORY = (1 << 5),
  ACL_DELETE_CHILD = (1 << 6),
  ACL_READ_ATTRIBUTES = (1 << 7),
  ACL_WRITE_ATTRIBUTES = (1 << 8),
  ACL_READ_EXTATTRIBUTES = (1 << 9),
  ACL_WRITE_EXTATTRIBUTES = (1 << 10),
  ACL_READ_SECURITY = (1 << 11),
  ACL_WRITE_SECURITY = (1 << 12),
  ACL_CHANGE_OWNER = (1 << 13),
  ACL_SYNCHRONIZE = (1 << 20)
} acl_perm_t;

typedef enum {
  ACL_FLAG_DEFER_INHERIT = (1 << 0),
  ACL_FLAG_NO_INHERIT = (1 << 17),
  ACL_ENTRY_INHERITED = (1 << 4),
  ACL_ENTRY_FILE_INHERIT = (1 << 5),
  ACL_ENTRY_DIRECTORY_INHERIT = (1 << 6),
  ACL_ENTRY_LIMIT_INHERIT = (1 << 7),
  ACL_ENTRY_ONLY_INHERIT = (1 << 8)
} acl_flag_t;

// The entry_id arguments of acl_get_entry().
#define ACL_FIRST_ENTRY 0
#define ACL_NEXT_ENTRY (-1)
#define ACL_LAST_ENTRY (-2)

// acl_t acl_get_fd_np(int fd, acl_type_t type): the ACL of the open file `fd`; NULL with errno
// set (ENOENT: it has none).
acl_t acl_get_fd_np(int fd, acl_type_t type);

// int acl_get_entry(acl_t acl, int entry_id, acl_entry_t *entry_p): the first (ACL_FIRST_ENTRY)
// or next (ACL_NEXT_ENTRY) entry; 0, or -1 with errno set when there is none.
int acl_get_entry(acl_t acl, int entry_id, acl_entry_t* entry_p);

// int acl_get_tag_type(acl_entry_t entry_d, acl_tag_t *tag_type_p): allow or deny; 0 or -1.
int acl_get_tag_type(acl_entry_t entry_d, acl_tag_t* tag_type_p);

// int acl_get_permset(acl_entry_t entry_d, acl_permset_t *permset_p): 0 or -1.
int acl_get_permset(acl_entry_t entry_d, acl_permset_t* permset_p);

// int acl_get_perm_np(acl_permset_t permset_d, acl_perm_t perm): 1 when the set holds `perm`,
// 0 when not, -1 on error.
int acl_get_perm_np(acl_permset_t permset_d, acl_perm_t perm);

// int acl_get_flagset_np(void *obj_p, acl_flagset_t *flagset_p): the flags of an ACL or an
// entry; 0 or -1.
int acl_get_flagset_np(void* obj_p, acl_flagset_t* flagset_p);

// int acl_get_flag_np(acl_flagset_t flagset_d, acl_flag_t flag): 1 when set, 0 when not, -1 on
// error.
int acl_get_flag_np(acl_flagset_t flagset_d, acl_flag_t flag);

// void *acl_get_qualifier(acl_entry_t entry_d): a copy of the entry's grantee, a guid_t (the
// UUID of a user or group), to be freed with acl_free(); NULL with errno set.
void* acl_get_qualifier(acl_entry_t entry_d);

// int acl_free(void *obj_p): frees what an acl_ call allocated; 0 or -1.
int acl_free(void* obj_p);

#ifdef __cplusplus
}
#endif
