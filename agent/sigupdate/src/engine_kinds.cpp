// Main and extended signature files: information, patch generation and installation through
// the engine access layer's update channels. Nothing is handed to the layer before it passed
// the engine's own check (header, part table, SHA-256 of the content) and, with a verification
// key configured, its detached signature.
#include "engine_kinds.h"

#include "context.h"

#include "common/dll_loaders.h"
#include "common/trace.h"

namespace sigupdate {

namespace {

// Reads, patches and installs the two engine signature files of the install folder. Information
// requests open an EngineContext and let ReadDefinitionFile fill the record. An installation first
// settles which complete file to use, the caller's own or one generated from a patch, has it
// checked by the same reader, and only then hands it to engine.Update. Failures of the engine
// work, exceptions included, come back as result codes, and a file generated from a patch lives no
// longer than the installation call that asked for it.
const char* FileName(EngineKind kind) {
    return kind == EngineKind::Main ? kMainFile : kExtendedFile;
}

// Generates the successor of the installed main file from a patch into Klt_Sig.Bak of the
// install folder; 0 or the result code (3002 for a patch that is damaged, foreign or made for
// another base).
int GeneratePatched(const std::string& patchAnsi, std::string& output) {
    traza(kTraceLevelBeginEnd, "Begin of %s", "GenerarKltSigATravesParche");
    int result = 0;
    try {
        const std::string folder = InstallFolder();
        const std::string installed = folder + kMainFile;
        // Set before the checks below, so UpdateEngineFile knows which file to delete whatever
        // result comes back.
        output = folder + kPatchOutputFile;
        if (patchAnsi.empty()) {
            result = 3;
        } else if (!FileExists(patchAnsi)) {
            result = 8;
        } else if (!FileExists(installed)) {
            result = kSigInstalledMissing;
        } else {
            EngineContext engine(folder, true, 1);
            if (!engine.context()) {
                traza(kTraceLevelDetail, "Error iniciando AS");
                result = 2;
            } else {
                MdfsBinding mdfs(folder);
                // The binding takes its file names as integers holding the address of UTF-8 text,
                // so the converted names are kept in named strings that outlive the calls.
                std::string base = AnsiToUtf8(installed);
                if (mdfs.initialize(engine.context(), reinterpret_cast<intptr_t>(base.c_str()),
                                    1) != 0) {
                    result = 2;
                } else {
                    std::string patch = AnsiToUtf8(patchAnsi), out = AnsiToUtf8(output);
                    // Clears a leftover of an earlier run, which could otherwise be taken for the
                    // result of this one.
                    DeleteFileA(output.c_str());
                    if (mdfs.updateSignatureFile(engine.context(), 3,
                                                 reinterpret_cast<intptr_t>(patch.c_str()),
                                                 reinterpret_cast<intptr_t>(out.c_str())) != 0)
                        result = kSigInvalidFile;
                    // The base is released, after a failed update too, before the same binding is
                    // initialized again on the generated file.
                    mdfs.free(engine.context());
                    if (result == 0) {
                        // The output must open, answer the query and report a nonzero value.
                        // Starting at 0 means that an answer which leaves the variable untouched
                        // counts as invalid.
                        int valid = 0;
                        if (mdfs.initialize(engine.context(),
                                            reinterpret_cast<intptr_t>(out.c_str()), 1) != 0 ||
                            mdfs.getInfoInt(engine.context(), 3,
                                            reinterpret_cast<intptr_t>(&valid)) != 0 ||
                            valid == 0)
                            result = kSigInvalidFile;
                        mdfs.free(engine.context());
                    }
                    // Covers both passes: an output that was not generated or not confirmed does
                    // not stay in the install folder.
                    if (result != 0)
                        DeleteFileA(output.c_str());
                }
            }
        }
    } catch (const DllException&) {
        traza(kTraceLevelDetail, "Error iniciando subsistema MDFS");
        result = 2;
    } catch (...) {
        traza(kTraceLevelDetail, "Excepcion capturada");
        result = 10;
    }
    traza(kTraceLevelBeginEnd, "End of %s with error %d", "GenerarKltSigATravesParche", result);
    return result;
}

} // namespace

std::string InstalledEnginePath(EngineKind kind) {
    return InstallFolder() + FileName(kind);
}

// With installed set, the path comes from the kind and info->path is not read. The two cases also
// differ in their code for an absent file: kSigInstalledMissing for the installed one, 8 for one
// named by the caller.
int GetEngineFileInfo(EngineKind kind, SignatureFileInfo* info, bool check, bool installed) {
    const char* name = kind == EngineKind::Main ? "GetKltSigInfo" : "GetKltExpSigInfo";
    traza(kTraceLevelBeginEnd, "Begin of %s()", name);
    int result = 0;
    try {
        std::string path;
        if (installed) {
            path = InstalledEnginePath(kind);
            if (!FileExists(path))
                result = kSigInstalledMissing;
        } else {
            // strnlen keeps the read inside the field even when the text fills it without a
            // terminator.
            path = Utf8ToAnsi(std::string(info->path, strnlen(info->path, sizeof info->path)));
            if (!FileExists(path))
                result = 8;
        }
        if (result == 0) {
            EngineContext engine(InstallFolder(), false, 1);
            if (!engine.context()) {
                result = 2;
            } else {
                result =
                    ReadDefinitionFile(engine, path, check, kind == EngineKind::Main ? 1 : 2, info);
                // An installed file that fails the reader is reported like an absent one;
                // kSigInvalidFile is left for files the caller named.
                if (installed && result == kSigInvalidFile)
                    result = kSigInstalledMissing;
                // The year 1900 marks a record without a real date, which must not reach the
                // registry from here; nor may a date that was read without the check.
                if (installed && check && result == 0 && info->date.wYear != 1900)
                    RefreshRegistryDate(info->date, true);
            }
        }
    } catch (const DllException&) {
        result = 1;
    } catch (...) {
        result = -1;
    }
    traza(kTraceLevelBeginEnd, "End of %s with error %d", name, result);
    return result;
}

int UpdateEngineFile(EngineKind kind, SignatureFileInfo* info, const std::string& pathAnsi,
                     bool patch) {
    const char* name = kind == EngineKind::Main ? "UpdateKltSig" : "UpdateKltExpSig";
    traza(kTraceLevelBeginEnd, "Begin of %s(%d)", name, patch ? 1 : 0);
    int result = 0;
    std::string file = pathAnsi, generated;
    // The patch flag has no effect for the extended kind, whose file is treated as a complete one.
    bool fromPatch = kind == EngineKind::Main && patch;
    try {
        if (fromPatch) {
            // The patch itself is what the agent downloaded: its signature is checked first.
            if (!DownloadSignatureAccepted(pathAnsi))
                result = kSigInvalidFile;
            else
                result = GeneratePatched(pathAnsi, generated);
            file = generated;
        }
        if (result == 0) {
            const std::string folder = InstallFolder();
            // GeneratePatched has already destroyed its own context when this one is created.
            EngineContext engine(folder, true, 1);
            if (!engine.context()) {
                traza(kTraceLevelDetail, "Error iniciando AS");
                result = 2;
            } else {
                // The check is requested for generated files as well. The call also fills info,
                // whose date is used once the update has succeeded.
                result =
                    ReadDefinitionFile(engine, file, true, kind == EngineKind::Main ? 1 : 2, info);
                // A generated file skips this test, since the signature that counted was that of
                // the patch it came from.
                if (result == 0 && !fromPatch && !DownloadSignatureAccepted(file))
                    result = kSigInvalidFile;
                if (result == 0) {
                    // Each list goes with its length and its channel: five entries on channel 1
                    // for the main file, one entry on channel 2 for the extended file. The length
                    // is written by hand and has to follow a change of the list.
                    static const uint32_t kMain[] = {1, 2, 4, 5, 3};
                    static const uint32_t kExtended[] = {2};
                    int rc = kind == EngineKind::Main ? engine.Update(file, kMain, 5, 1)
                                                      : engine.Update(file, kExtended, 1, 2);
                    if (rc != 0) {
                        result = kSigUpdateRefused;
                    } else {
                        // Reached only after the engine took the file, so a refused update does
                        // not move the registry date.
                        RefreshRegistryDate(info->date, false);
                        std::snprintf(info->path, sizeof info->path, "%s",
                                      InstalledEnginePath(kind).c_str());
                    }
                }
            }
        }
    } catch (const DllException&) {
        traza(kTraceLevelDetail, "Error cargando AS");
        result = -1;
    } catch (...) {
        result = -1;
    }
    // Runs after exceptions too. The name is still empty when the patch was refused before
    // generation began, and then there is nothing to delete.
    if (fromPatch && !generated.empty())
        DeleteFileA(generated.c_str());
    traza(kTraceLevelBeginEnd, "End of %s with error %d", name, result);
    return result;
}

} // namespace sigupdate
