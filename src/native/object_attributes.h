// The one way the library names an object to a native call, for files and
// registry keys alike.
#pragma once

#include "platform/nt.h"
#include "qx/filesystem.h"

namespace qx {

// Relative to `root` (0 for an absolute name), case-insensitively,
// inheritable and with the caller's descriptor when a security record asks
// for it.
inline nt::OBJECT_ATTRIBUTES ObjectAttributes(nt::HANDLE root, nt::UNICODE_STRING* name,
                                              const SecurityAttributes* security = nullptr) {
    nt::OBJECT_ATTRIBUTES attributes;
    attributes.Length = sizeof(nt::OBJECT_ATTRIBUTES);
    attributes.RootDirectory = root;
    attributes.ObjectName = name;
    attributes.Attributes = nt::OBJ_CASE_INSENSITIVE;
    if (security && security->inheritHandle) attributes.Attributes |= nt::OBJ_INHERIT;
    attributes.SecurityDescriptor = security ? security->securityDescriptor : nullptr;
    attributes.SecurityQualityOfService = nullptr;
    return attributes;
}

}  // namespace qx
