// The install-folder digest handed to the analysis-system initialisation.
#include "common/version_info.h"
#include "mailstorescan/bindings.h"

void InstallFolderDigest(const char* folder, char output[33]) {
    HashShortPath(folder, output);
}
