// Public header. The few file operations the layers above need, with the failure texts a user
// reads: private folders and files written whole with the access they must have.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

enum class TFileAccess { Public, OwnerOnly };

// Makes Path (and its parent) as folders only their owner may enter; an existing folder is
// left as it is. Raises Exception "Cannot create folder <path>: <reason>".
void MakePrivateFolder(const std::string& Path);
// Makes Path (and every missing folder above it) as folders with the access their parent gives; an
// existing folder is left as it is. Raises Exception "Cannot create folder <path>: <reason>".
void MakeFolder(const std::string& Path);
// Writes Bytes as the whole of Path with the given access (also when the file existed with
// another), atomically: the file is the old one or the new one, never a part of either, also
// when the machine stops meanwhile. Raises Exception "Cannot create file <path>".
void WriteWholeFile(const std::string& Path, const std::string& Bytes, TFileAccess Access);
// True when Path exists and can be read.
bool FileReadable(const std::string& Path);
// True when users other than its owner (its group or everybody) may read Path.
bool ReadableByOthers(const std::string& Path);
// The command that keeps the other users out of Path, for a user to run ("chmod 600 <path>").
std::string MakePrivateCommand(const std::string& Path);
// Reads the whole of Path into Bytes; false, with the system's reason in Why (when given), when
// it cannot be read.
bool ReadWholeFile(const std::string& Path, std::string& Bytes, std::string* Why = nullptr);
// Why Path cannot be opened for reading ("" when it can).
std::string UnreadableReason(const std::string& Path);
// Removes Path; a missing file is no failure.
void RemoveFile(const std::string& Path);
// Path from the root, for a name that must still hold where another folder is current (a
// service's settings file); Path itself when the system cannot say.
std::string AbsolutePath(const std::string& Path);
// True when something (a file, a folder) is at Path.
bool PathExists(const std::string& Path);
// When Path was last written, in nanoseconds of the system's own epoch (only for comparing two
// files); -1 when nothing is there.
int64_t LastWriteTime(const std::string& Path);
// The user's folder for data ($XDG_DATA_HOME or ~/.local/share).
std::string UserDataDir();
// The user's folder for state that outlives a run but is no setting, such as logs
// ($XDG_STATE_HOME or ~/.local/state).
std::string UserStateDir();
// A folder for the user's rendezvous points of this session (sockets, locks): $XDG_RUNTIME_DIR,
// else the system's temporary folder; Private is then "-" + the user's number, for names in it
// to carry (empty otherwise).
std::string UserRuntimeDir(std::string& Private);
// The program's own folders, for what is no setting of the user's settings file:
//   ProgramConfigDir: files that belong with the settings (the known servers, the certificate):
//     ~/.config/quorvel; %APPDATA%\Quorvel on Windows (the settings folder itself there);
//   ProgramDataDir: data kept for the user (the OAuth tokens): ~/.local/share/quorvel;
//     %LOCALAPPDATA%\Quorvel on Windows (it does not roam with the profile);
//   ProgramStateDir: state such as logs: ~/.local/state/quorvel; %LOCALAPPDATA%\Quorvel.
std::string ProgramConfigDir();
std::string ProgramDataDir();
std::string ProgramStateDir();
// An environment variable's value, or "" when it is not set.
std::string EnvironmentValue(const char* Name);

}  // namespace qv
