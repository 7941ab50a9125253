// Files written whole or not at all: every output goes to a temporary file
// beside its target, created exclusively, and is renamed into place once it
// is complete and on the disk. Images, movies and the farm's files share these
// steps, and the farm's survey recognises what a killed writer left behind.
#pragma once

#include <filesystem>
#include <string>

namespace vcli {

// A new file beside `target`, created exclusively (never through a link
// planted at its name), hidden by a leading dot, with mode 0644 less the
// umask. Its descriptor, or -1 with errno set when none can be made.
int CreateTempBeside(const std::filesystem::path& target, std::filesystem::path* temp);

// The name of the file a temporary of ours stands for ("f.png" for a
// temporary of "f.png"), or "" when `file_name` is not one. Names longer than
// a temporary keeps come back cut short.
std::string TargetOfTemp(const std::string& file_name);

// Renames the finished temporary onto `target`. With `existed` given, only
// where nothing is yet (a no-replace rename, or a hard link where the file
// system lacks it); a file already there is kept, the temporary removed and
// *existed set. False with the system's message.
bool PlaceFile(const std::filesystem::path& temp, const std::filesystem::path& target,
               bool* existed, std::string* error);

// The folder's entry for a renamed file reaches the disk too. False with the
// system's message.
bool SyncFolder(const std::filesystem::path& folder, std::string* error);

}  // namespace vcli
