/*
 * Writes a whole file in two phases: staging creates the parent directory and prepares the content
 * beside the target, then writing commits it and syncs the directory.
 */
#include "install/write_file.h"

#include "install/directory.h"

namespace certpull {

Result<PendingFile> stageFile(const std::string& path, std::string_view content, mode_t perm) {
    if (Status made = createDirectory(directoryOf(path)); !made) return fail(made.error());
    return PendingFile::prepare(path, content, perm);
}

Status writeFile(const std::string& path, std::string_view content, mode_t perm) {
    Result<PendingFile> file = stageFile(path, content, perm);
    if (!file) return fail(file.error());
    if (Status done = file->commit(); !done) return done;
    return file->syncDirectory();
}

}  // namespace certpull
