// POSIX implementation of ZwLoadKey and ZwUnloadKey: hive files mounted into
// the registry namespace.
#include "platform/posix/registry_tree.h"

namespace nt {

NTSTATUS NTAPI ZwLoadKey(OBJECT_ATTRIBUTES*, OBJECT_ATTRIBUTES*) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS NTAPI ZwUnloadKey(OBJECT_ATTRIBUTES*) {
    return STATUS_NOT_IMPLEMENTED;
}

}  // namespace nt
