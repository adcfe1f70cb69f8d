/*
 * Builds native names and object attributes for a mount point and a host file and passes them to
 * the load and unload calls; the names point at the strings, which must last until the call
 * returns.
 */
#include "posixlayer/hive_calls.h"

#include <string>

#include "native/object_attributes.h"

namespace qxtest {

nt::NTSTATUS LoadHive(const char16_t* mount, const std::filesystem::path& file) {
    std::u16string native = u"\\??\\unix" + file.u16string();
    for (char16_t& c : native)
        if (c == u'/') c = u'\\';
    nt::UNICODE_STRING target, path;
    nt::RtlInitUnicodeString(&target, mount);
    nt::RtlInitUnicodeString(&path, native.c_str());
    nt::OBJECT_ATTRIBUTES targetAttributes = qx::ObjectAttributes(0, &target);
    nt::OBJECT_ATTRIBUTES pathAttributes = qx::ObjectAttributes(0, &path);
    return nt::ZwLoadKey(&targetAttributes, &pathAttributes);
}

nt::NTSTATUS UnloadHive(const char16_t* mount) {
    nt::UNICODE_STRING target;
    nt::RtlInitUnicodeString(&target, mount);
    nt::OBJECT_ATTRIBUTES attributes = qx::ObjectAttributes(0, &target);
    return nt::ZwUnloadKey(&attributes);
}

}  // namespace qxtest
