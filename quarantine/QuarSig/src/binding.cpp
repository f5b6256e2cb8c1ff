// Binding of PolicyParse.dll from the install folder.
#include "binding.h"

#include "install_settings.h"

#include "quarsig/quarsig.h"

#include <string>

namespace quarsig {

namespace {

// A missing export leaves nullptr in the slot, so the result tells the same as testing the slot
// afterwards.
template <class F> bool Resolve(HMODULE module, const char* name, F& slot) {
    slot = reinterpret_cast<F>(GetProcAddress(module, name));
    return slot != nullptr;
}

} // namespace

// The reference points into the binding itself, so it must not be kept after the Use goes: the
// next Bind or Unbind may clear the table.
const ParserApi& ParserBinding::Use::Api() const {
    if (!binding_.complete_)
        throw NotBound();
    return binding_.api_;
}

uint32_t ParserBinding::Bind() {
    std::lock_guard<std::mutex> guard(lock_);
    if (complete_)
        return 0;
    // An earlier attempt that missed an export left its module loaded, and it is freed here before
    // module_ is overwritten.
    UnbindLocked();
    std::string folder;
    if (!ReadInstallDir(folder))
        return QUARSIG_ERROR_NO_INSTALL_DIR;
    const std::string path = folder + "PolicyParse.dll";
    module_ = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module_)
        return QUARSIG_ERROR_NOT_BOUND;
    ParserApi a;
    bool all = Resolve(module_, "PolicyParse_ParseFile", a.ParseFile);
    // Resolve stands left of && so that it runs even after an earlier miss.
    all = Resolve(module_, "PolicyParse_GetFileDate", a.GetFileDate) && all;
    all = Resolve(module_, "PolicyParse_GetExclusionList", a.GetExclusionList) && all;
    all = Resolve(module_, "PolicyParse_Finalize", a.Finalize) && all;
    all = Resolve(module_, "PolicyParse_GetLocalConfiguration", a.GetLocalConfiguration) && all;
    all = Resolve(module_, "PolicyParse_ParseMappedFile", a.ParseMappedFile) && all;
    all = Resolve(module_, "PolicyParse_GetMappedFileDate", a.GetMappedFileDate) && all;
    all = Resolve(module_, "PolicyParse_ReleaseExclusionList", a.ReleaseExclusionList) && all;
    if (!all)
        return QUARSIG_ERROR_MISSING_EXPORT;
    // The table is published only when complete, and complete_ is what Api tests.
    api_ = a;
    complete_ = true;
    return 0;
}

void ParserBinding::Unbind() {
    std::lock_guard<std::mutex> guard(lock_);
    UnbindLocked();
}

// The caller must hold lock_, which is not recursive; Bind therefore calls this and not Unbind.
void ParserBinding::UnbindLocked() {
    complete_ = false;
    api_ = ParserApi{};
    if (module_)
        FreeLibrary(module_);
    module_ = nullptr;
}

ParserBinding& Binding() {
    static ParserBinding binding;
    return binding;
}

} // namespace quarsig
