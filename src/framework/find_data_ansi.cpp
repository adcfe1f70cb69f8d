#include "framework/find_data_ansi.h"

#include <string.h>

#include "platform/nt.h"

namespace qx {

namespace {

// The wide fields need not be terminated when their names fill them, so each
// is converted from a terminated copy.
template <size_t UNITS>
void ConvertName(char (&field)[UNITS], const char16_t (&name)[UNITS]) {
    char16_t terminated[UNITS + 1];
    memcpy(terminated, name, sizeof(name));
    terminated[UNITS] = 0;
    if (nt::QxWcsToMbs(field, terminated, UNITS) == static_cast<size_t>(-1)) field[0] = 0;
}

}  // namespace

void ConvertFindDataToAnsi(const FindData& wide, FindDataA* data) {
    data->attributes = wide.attributes;
    data->creationTime = wide.creationTime;
    data->lastAccessTime = wide.lastAccessTime;
    data->lastWriteTime = wide.lastWriteTime;
    data->sizeHigh = wide.sizeHigh;
    data->sizeLow = wide.sizeLow;
    ConvertName(data->fileName, wide.fileName);
    ConvertName(data->alternateFileName, wide.alternateFileName);
}

}  // namespace qx
