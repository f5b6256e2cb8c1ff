// Shared recorder of the engine access tests: every function of the recording libraries ends
// here, so that a test reads back each call (library, function, handle and words) and sets the
// answers. Disk virtual files ("DIS", and "SIG" parts over them) are real files of the root.
#pragma once

#include <cstdint>

extern "C" {
// Records the call and answers it (nine argument words).
intptr_t ea_rec_call(const char* lib, const char* name, const intptr_t* args);
void ea_rec_reset();
// Makes `name` answer `value` from now on without doing its work; ea_rec_reset clears it.
void ea_rec_answer(const char* name, intptr_t value);
// As ea_rec_answer, once `name` has worked `calls` more times.
void ea_rec_answer_after(const char* name, int calls, intptr_t value);
int ea_rec_count(const char* name);
// Copies the nine words of the last call of `name`; false when it was not called.
bool ea_rec_last(const char* name, intptr_t* args);
// The handle that `lib`'s initialise function hands out.
intptr_t ea_rec_handle(const char* lib);
// Names of every call so far, each followed by ';'.
const char* ea_rec_names();
}
