// A hive of 10^5 keys and 10^6 values walked through NativeRegistry (mount,
// enumerate every key, read every value, unload) against the same walk of a
// bare program over the hive library libhivex (open, children, values and
// their data, close), in one run; and, once, `hivexregedit --export` of the
// same hive. Each side pays for reading the file: our walk includes the
// mount and the unload, as the bare one includes hivex_open and hivex_close;
// MountOnly shows what the mount and unload alone take. The ratios are what
// count (see README).
#include <benchmark/benchmark.h>
#include <hivex.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "framework/class_table.h"
#include "framework/module_heap.h"
#include "platform/nt.h"
#include "qx/registry.h"

namespace {

// 100 parents with 1000 children each make 100000 child keys, and 10 values in each child make
// 1000000. The parents hold no values, so a full walk meets 100100 keys below the mounted root.
constexpr uint32_t PARENTS = 100;
constexpr uint32_t CHILDREN = 1000;  // per parent: 10^5 keys
constexpr uint32_t VALUES = 10;      // per key: 10^6 values

std::filesystem::path scratch;
std::string hivePath;
// The native name of the key that the IRegistry calls reach as QxBench below HKEY_USERS. Both
// spellings must change together.
const char16_t MOUNT[] = u"\\Registry\\User\\QxBench";

// Creates the object on the first call and returns the same pointer afterwards without adding a
// reference, so only main releases it.
qx::IRegistry* Registry() {
    static qx::IRegistry* reg = [] {
        qx::IRegistry* created = nullptr;
        qx::CreateNativeRegistry(nullptr, nullptr, qx::IID_IRegistry,
                                 reinterpret_cast<void**>(&created));
        return created;
    }();
    return reg;
}

// Appends the decimal digits, each widened to one UTF-16 unit: prefix u"child" and 7 give
// u"child7". Callers pass c_str() of the returned temporary, which lives until the end of the full
// expression, so the pointer must not be kept past the call.
std::u16string Number(const char16_t* prefix, uint32_t n) {
    std::u16string text = prefix;
    const std::string digits = std::to_string(n);
    text.append(digits.begin(), digits.end());
    return text;
}

// Keeps the pointer to the name, not a copy, so the UNICODE_STRING must outlive the returned
// structure.
nt::OBJECT_ATTRIBUTES Attributes(nt::UNICODE_STRING* name) {
    return nt::OBJECT_ATTRIBUTES{sizeof(nt::OBJECT_ATTRIBUTES), 0, name, 0x40, nullptr, nullptr};
}

bool Mount() {
    std::u16string native = u"\\??\\unix";
    for (char c : hivePath) native += c == '/' ? u'\\' : static_cast<char16_t>(c);
    nt::UNICODE_STRING target, file;
    nt::RtlInitUnicodeString(&target, MOUNT);
    // The UNICODE_STRING points into the buffer of native, which must therefore stay alive and
    // unchanged until ZwLoadKey returns.
    nt::RtlInitUnicodeString(&file, native.c_str());
    nt::OBJECT_ATTRIBUTES targetAttributes = Attributes(&target),
                          fileAttributes = Attributes(&file);
    return nt::NtSuccess(nt::ZwLoadKey(&targetAttributes, &fileAttributes));
}

// Needs only the mount point, not the file. Its callers close their key handles before they come
// here.
bool Unmount() {
    nt::UNICODE_STRING target;
    nt::RtlInitUnicodeString(&target, MOUNT);
    nt::OBJECT_ATTRIBUTES attributes = Attributes(&target);
    return nt::NtSuccess(nt::ZwUnloadKey(&attributes));
}

// Runs in a new folder where nothing has written the hive yet, so the load in Mount has to bring
// the file into being. The unload at the end leaves the filled hive on disk for the benchmarks to
// read.
bool MakeHive() {
    if (!Mount()) return false;
    qx::IRegistry* reg = Registry();
    uint8_t data[16];
    for (uint32_t p = 0; p < PARENTS; ++p) {
        qx::RegistryKeyHandle parent = 0;
        if (qx::Failed(reg->RegCreateKeyExW(qx::HKEY_USERS, Number(u"QxBench\\p", p).c_str(), 0,
                                            nullptr, 0, qx::KEY_ALL_ACCESS, nullptr, &parent,
                                            nullptr)))
            return false;
        for (uint32_t c = 0; c < CHILDREN; ++c) {
            qx::RegistryKeyHandle child = 0;
            if (qx::Failed(reg->RegCreateKeyExW(parent, Number(u"child", c).c_str(), 0, nullptr, 0,
                                                qx::KEY_ALL_ACCESS, nullptr, &child, nullptr)))
                return false;
            for (uint32_t v = 0; v < VALUES; ++v) {
                // The bytes vary with child, value and position, and the cast keeps the low 8
                // bits: c = 250, v = 5, i = 1 gives 256, stored as 0.
                for (uint32_t i = 0; i < sizeof(data); ++i)
                    data[i] = static_cast<uint8_t>(c + v + i);
                reg->RegSetValueExW(child, Number(u"value", v).c_str(), 0, qx::REG_BINARY, data,
                                    sizeof(data));
            }
            // Closed as soon as its values are set, so that one child and one parent handle at
            // most are open, and none at the unload.
            reg->RegCloseKey(child);
        }
        reg->RegCloseKey(parent);
    }
    return Unmount();
}

// Every key below `key`, and every value's name and data; the values read.
uint64_t Walk(qx::IRegistry* reg, qx::RegistryKeyHandle key) {
    uint64_t values = 0;
    char16_t name[256];
    uint8_t data[256];
    for (uint32_t index = 0;; ++index) {
        // Both lengths go in as the capacity and come back as the length used, so they are set
        // again for each value; otherwise a short name would shrink the room for the next one. The
        // name counts in characters, the data in bytes.
        uint32_t nameLength = 256, dataLength = sizeof(data), type = 0;
        if (qx::Failed(reg->RegEnumValueW(key, index, name, &nameLength, nullptr, &type, data,
                                          &dataLength)))
            break;
        benchmark::DoNotOptimize(data[0]);
        ++values;
    }
    for (uint32_t index = 0;; ++index) {
        uint32_t nameLength = 256;
        // An index past the last subkey makes the call fail, which is how the loop normally ends.
        if (qx::Failed(reg->RegEnumKeyExW(key, index, name, &nameLength, nullptr, nullptr, nullptr,
                                          nullptr)))
            break;
        qx::RegistryKeyHandle child = 0;
        if (qx::Failed(reg->RegOpenKeyExW(key, name, 0, qx::KEY_READ, &child))) break;
        // Recursion goes three levels deep in this hive: root, parent, child. Each level keeps its
        // own name and data buffers on the stack and one open child handle, closed once the
        // subtree is done.
        values += Walk(reg, child);
        reg->RegCloseKey(child);
    }
    return values;
}

void NativeRegistryWalk(benchmark::State& state) {
    uint64_t values = 0;
    for (auto _ : state) {
        if (!Mount()) state.SkipWithError("mount failed");
        qx::RegistryKeyHandle root = 0;
        if (qx::Failed(
                Registry()->RegOpenKeyExW(qx::HKEY_USERS, u"QxBench", 0, qx::KEY_READ, &root)))
            state.SkipWithError("open failed");
        // Assigned, not added up, so the counter shows the values of one walk: 1000000 for the
        // whole hive. The same number from BareHivexWalk shows that both sides did the same work.
        values = Walk(Registry(), root);
        // The root handle is closed before the unload, so no key of the hive is still open then.
        Registry()->RegCloseKey(root);
        if (!Unmount()) state.SkipWithError("unmount failed");
    }
    state.counters["values"] = static_cast<double>(values);
}

void MountOnly(benchmark::State& state) {
    for (auto _ : state) {
        // A failed mount skips the unload, as there is nothing to take down.
        if (!Mount() || !Unmount()) state.SkipWithError("mount failed");
    }
}
// Registered ahead of the other benchmarks, so it runs first.
BENCHMARK(MountOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

// Counts values as Walk does. hivex returns arrays that end in a zero entry and belong to the
// caller, as do the names and data, so each is freed here. The loops also test the array pointer,
// because hivex returns null on failure, and free accepts null.
uint64_t BareWalk(hive_h* hive, hive_node_h node) {
    uint64_t values = 0;
    hive_value_h* valueList = hivex_node_values(hive, node);
    for (hive_value_h* v = valueList; v && *v; ++v) {
        // The name is not used, but fetching it makes this side pay for it as RegEnumValueW does.
        char* name = hivex_value_key(hive, *v);
        hive_type type;
        size_t length = 0;
        char* data = hivex_value_value(hive, *v, &type, &length);
        benchmark::DoNotOptimize(data);
        free(name);
        free(data);
        ++values;
    }
    free(valueList);
    hive_node_h* children = hivex_node_children(hive, node);
    for (hive_node_h* c = children; c && *c; ++c) {
        char* name = hivex_node_name(hive, *c);
        free(name);
        values += BareWalk(hive, *c);
    }
    free(children);
    return values;
}

void BareHivexWalk(benchmark::State& state) {
    uint64_t values = 0;
    for (auto _ : state) {
        // Flags of 0 open the hive for reading only.
        hive_h* hive = hivex_open(hivePath.c_str(), 0);
        if (!hive) state.SkipWithError("hivex_open failed");
        values = BareWalk(hive, hivex_root(hive));
        hivex_close(hive);
    }
    state.counters["values"] = static_cast<double>(values);
}

void HivexregeditExport(benchmark::State& state) {
    // The single quotes keep the shell from treating the lone backslash, which names the root key,
    // as an escape. The time includes starting the shell and the tool.
    const std::string command = "hivexregedit --export '" + hivePath + "' '\\' > '" +
                                (scratch / "export.reg").string() + "'";
    for (auto _ : state)
        if (system(command.c_str()) != 0) state.SkipWithError("hivexregedit failed");
}

BENCHMARK(NativeRegistryWalk)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BareHivexWalk)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(HivexregeditExport)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!qx::ModuleHeap::Attach()) return 3;
    scratch =
        std::filesystem::temp_directory_path() / ("qx-bench-registry-" + std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    // Mount reads this path, so it has to be set before MakeHive.
    hivePath = (scratch / "bench.hive").string();
    if (!MakeHive()) return 4;
    benchmark::RunSpecifiedBenchmarks();
    // Gives back the one reference while the heap is still attached; Registry must not be called
    // for use after this.
    Registry()->Release();
    // Only the presence of the variable counts, so even an empty value keeps the hive and the
    // export.
    if (!getenv("QX_BENCH_KEEP")) std::filesystem::remove_all(scratch);
    qx::ModuleHeap::Detach();
    return 0;
}
