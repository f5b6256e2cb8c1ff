// Process-level file trust over the file-trust loader (common/kltvt_mod.h): one trust-ready
// flag per process, set and cleared by the process's one-time trust-store start and end.
#pragma once

// Whether the process's trust store is ready.
bool IsFileTrustReady();
// Set by the process's trust-store start once its session opened, cleared by its end.
void SetFileTrustReady(bool ready);
// False when the trust store is not ready (the library is not asked); otherwise a verify
// request for the path through the process's session; true only for the answer 1.
bool VerifyFileTrust(const char* path);
// One-shot check that needs no process session: loads the library from the folder, opens a
// session, verifies the path, ends the session and releases the library. True only for the
// answer 1; false when the library or its store is not available.
bool VerifyFileTrustFromDir(const char* folder, const char* path);
