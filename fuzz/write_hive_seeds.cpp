// Writes small valid hives made by the registry layer into the seed folder
// given as the argument: an empty hive, one with nested keys, classes and
// values of every common type, and one with big values in segments, and one with
// a key whose subkeys need an index of lists.
#include <stdio.h>

#include <string>

#include "framework/module_heap.h"
#include "platform/posix/hive_image.h"
#include "platform/posix/layer_heap.h"

using namespace qx;
using namespace qx::posix;

namespace {

// The image buffer is filled in by WriteHiveImage and belongs to this function, so LayerFree runs
// whether or not the output file could be opened. A null file makes ok false before fwrite is
// reached.
bool Save(const std::string& path, const RegistryKey* root) {
    uint8_t* image = nullptr;
    size_t size = 0;
    if (WriteHiveImage(root, &image, &size) != nt::STATUS_SUCCESS) return false;
    FILE* out = fopen(path.c_str(), "wb");
    const bool ok = out && fwrite(image, 1, size, out) == size;
    if (out) fclose(out);
    LayerFree(image);
    return ok;
}

// The lookup is made for its slot, the position that AddSubKey then takes, and its result is
// ignored; callers therefore pass names the parent does not hold yet. A null className gives a
// class of zero units.
RegistryKey* Child(RegistryKey* parent, const std::u16string& name, const char16_t* className) {
    uint32_t slot;
    FindSubKey(parent, name.data(), static_cast<uint32_t>(name.size()), &slot);
    uint32_t classUnits = 0;
    while (className && className[classUnits]) ++classUnits;
    return AddSubKey(parent, slot, name.data(), static_cast<uint32_t>(name.size()), className,
                     classUnits);
}

// The data goes in as raw bytes with its exact length. Nothing is appended, so a text has to bring
// its own two-byte terminator.
void Value(RegistryKey* key, const std::u16string& name, uint32_t type, const std::string& data) {
    SetValue(key, name.data(), static_cast<uint32_t>(name.size()), type, data.data(),
             static_cast<uint32_t>(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !ModuleHeap::Attach()) return 2;
    const std::string folder = argv[1];
    RegistryKey* empty = NewDetachedKey(u"ROOT", 4);
    RegistryKey* rich = NewDetachedKey(u"ROOT", 4);
    RegistryKey* big = NewDetachedKey(u"ROOT", 4);
    if (!empty || !rich || !big) return 1;

    RegistryKey* software = Child(rich, u"Software", nullptr);
    RegistryKey* vendor = Child(software, u"Vend\u00F6r", u"VendorClass");
    Child(vendor, u"\u0416\u0436 wide name", nullptr);
    // The explicit length keeps the embedded zeros: built from the literal alone, the string would
    // end after the first byte. The six bytes are two UTF-16 units and a terminator.
    Value(vendor, u"text", 1, std::string("h\0i\0\0\0", 6));
    Value(vendor, u"", 1, std::string("d\0\0\0", 4));
    Value(vendor, u"dword", 4, std::string("\x2a\0\0\0", 4));
    Value(vendor, u"qword", 11, std::string("\1\2\3\4\5\6\7\x08", 8));
    // Two one-letter texts, each with its terminator, then one more zero unit that closes the
    // list: 4 + 4 + 2 = 10 bytes.
    Value(vendor, u"multi", 7, std::string("a\0\0\0b\0\0\0\0\0", 10));
    Value(vendor, u"none", 0, std::string());
    Value(software, u"bin", 3, std::string(300, '\x5a'));

    // The remainder gives each value its own name: 16344 % 7 is 6 and 16352 % 7 is 0, so they
    // become "big6" and "big0".
    for (uint32_t size : {16344u, 16352u})
        Value(big, u"big" + std::u16string(1, u'0' + size % 7), 3,
              std::string(size, static_cast<char>(size)));
    RegistryKey* index = NewDetachedKey(u"ROOT", 4);
    if (!index) return 1;
    RegistryKey* many = Child(index, u"many", nullptr);
    for (int i = 0; i < 1100; ++i) {
        std::u16string name = u"k";
        // Digits are added lowest first, so 120 becomes "k021" and 0 stays "k". The names remain
        // distinct but do not arrive in sorted order.
        for (int n = i; n; n /= 10) name += static_cast<char16_t>(u'0' + n % 10);
        Child(many, name, nullptr);
    }
    // The first failed save skips the later ones, but all four trees are still freed below.
    const bool ok = Save(folder + "/empty.hive", empty) && Save(folder + "/rich.hive", rich) &&
                    Save(folder + "/big.hive", big) && Save(folder + "/index.hive", index);
    FreeTree(index);
    FreeTree(empty);
    FreeTree(rich);
    FreeTree(big);
    return ok ? 0 : 1;
}
