// Public header. The few file operations the layers above need, with the failure texts a user
// reads: private folders and files written whole with the access they must have.
#pragma once

#include <string>

namespace qv {

enum class TFileAccess { Public, OwnerOnly };

// Makes Path (and its parent) as folders only their owner may enter; an existing folder is
// left as it is. Raises Exception "Cannot create folder <path>: <reason>".
void MakePrivateFolder(const std::string& Path);
// Writes Bytes as the whole of Path with the given access (also when the file existed with
// another). Raises Exception "Cannot create file <path>".
void WriteWholeFile(const std::string& Path, const std::string& Bytes, TFileAccess Access);
// True when Path exists and can be read.
bool FileReadable(const std::string& Path);
// True when users other than its owner (its group or everybody) may read Path.
bool ReadableByOthers(const std::string& Path);

}  // namespace qv
