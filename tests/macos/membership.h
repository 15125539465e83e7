// Stand-in for macOS's <membership.h>, for scripts/check-macos only: the one call this code uses,
// as Apple's mbr_uuid_to_id(3) documents it, with uuid_t as <uuid/uuid.h> defines it there.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char uuid_t[16];

#define ID_TYPE_UID 0
#define ID_TYPE_GID 1

// int mbr_uuid_to_id(const uuid_t uu, id_t *id, int *id_type): the user or group id of the UUID
// `uu`, with ID_TYPE_UID or ID_TYPE_GID in *id_type; 0, or an error number.
int mbr_uuid_to_id(const uuid_t uu, id_t* id, int* id_type);

#ifdef __cplusplus
}
#endif
