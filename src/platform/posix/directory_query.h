// The state a directory handle keeps between directory queries.
#pragma once

namespace qx::posix {

struct DirectoryListing;
void FreeDirectoryListing(DirectoryListing* listing);

}  // namespace qx::posix
